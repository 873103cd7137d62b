// The Win32 backend's directory search, paths, drives and working directory: the real
// search, device names reached by their literal path, full paths.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "host/host_impl.h"
#include "host/win32_impl.h"

// The literal path of a file whose name Windows takes for a device (aux.txt, con.zzz):
// its full path behind "\\?\", which names the file of that name, never the device.
// The name's trailing dots and blanks go, as Windows drops them from any other name.
// 0: out holds it. 1: it can't be formed; the file is then neither found nor opened.
int literal_file_path(const char *name, char *out, unsigned size) {
    PathParts parts;
    split_path(name, &parts);
    // split_path cuts a part to 255 characters: a cut directory would name another one.
    if (std::strlen(parts.dir) >= path_part_limit) return 1;
    char dir[path_buffer_size];
    merge_path(dir, parts.drive, parts.dir, "", "");
    if (dir[0] == '\0') std::strcpy(dir, ".");
    char full[2 * MAX_PATH];
    DWORD n = GetFullPathNameA(dir, sizeof full, full, nullptr);
    if (n == 0 || n >= sizeof full) return 1;
    // A device path, or one that is literal already, is never a way to such a file.
    if (full[0] == '\\' && full[1] == '\\' && (full[2] == '?' || full[2] == '.')) return 1;
    char file[path_buffer_size];
    merge_path(file, "", "", parts.name, parts.ext);
    size_t len = std::strlen(file);
    while (len > 0 && (file[len - 1] == '.' || file[len - 1] == ' ')) file[--len] = '\0';
    if (len == 0) return 1;
    const char *sep = full[n - 1] == '\\' ? "" : "\\";
    // A network path \\srv\share takes the form \\?\UNC\srv\share.
    int m = full[0] == '\\' && full[1] == '\\'
                ? std::snprintf(out, size, "\\\\?\\UNC\\%s%s%s", full + 2, sep, file)
                : std::snprintf(out, size, "\\\\?\\%s%s%s", full, sep, file);
    return m < 0 || static_cast<unsigned>(m) >= size ? 1 : 0;
}

// Room for a literal path: the prefix, a full path and a name.

// The final component of a path, as Windows judges it for a device name.
bool names_device(const char *path) {
    PathParts parts;
    split_path(path, &parts);
    char file[path_buffer_size];
    merge_path(file, "", "", parts.name, parts.ext);
    return is_device_name(file);
}

// ---- Directory search ----------------------------------------------------------------

namespace {

bool take(DirSearch *s, const WIN32_FIND_DATAA &fd) {
    size_t len = std::strlen(fd.cFileName);
    if (len >= sizeof s->entry.name) return false;
    std::memcpy(s->entry.name, fd.cFileName, len + 1);
    s->entry.size = fd.nFileSizeLow;
    s->entry.large = fd.nFileSizeHigh != 0;
    s->entry.attrib = fd.dwFileAttributes & 0xFF;
    return admitted(s->entry.attrib, s->mask);
}

// The failures that only say nothing matches: the name or its folder isn't there, or
// can't be there. Anything else (access denied, no memory or handles) is a search that
// failed.
bool means_absent(DWORD err) {
    switch (err) {
    case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: case ERROR_NO_MORE_FILES:
    case ERROR_INVALID_NAME: case ERROR_BAD_PATHNAME: case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
        return true;
    default:
        return false;
    }
}

int ended(DirSearch *s, DWORD err) {
    dir_search_end(s);
    return means_absent(err) ? search_none : search_failed;
}

// Keeps the pattern with its folder as a full path, so that open_entry opens an entry
// where the search looked, whatever the working directory is by then. A folder whose
// full path does not fit keeps the pattern as given.
void anchor_pattern(DirSearch *s) {
    PathParts parts;
    split_path(s->pattern, &parts);
    char folder[path_buffer_size];
    int n = std::snprintf(folder, sizeof folder, "%s%s", parts.drive, parts.dir);
    if (n < 0 || static_cast<size_t>(n) >= sizeof folder) return;
    if (!folder[0]) std::strcpy(folder, ".");
    char full[2 * MAX_PATH];
    DWORD len = GetFullPathNameA(folder, sizeof full, full, nullptr);
    if (len == 0 || len >= sizeof full) return;
    const char *sep = full[len - 1] == '\\' ? "" : "\\";
    char anchored[2 * MAX_PATH];
    n = std::snprintf(anchored, sizeof anchored, "%s%s%s%s", full, sep, parts.name, parts.ext);
    if (n < 0 || static_cast<size_t>(n) >= sizeof s->pattern) return;
    std::memcpy(s->pattern, anchored, static_cast<size_t>(n) + 1);
}

}  // namespace

int dir_search_begin(DirSearch *s, const char *pattern, unsigned mask) {
    if (!search_take_pattern(s, pattern, mask)) return search_none;
    // No file name holds a wildcard here, so a name that must not be a pattern finds none.
    if ((mask & search_exact_name) && std::strpbrk(pattern, "*?")) return search_none;
    // Windows answers a device name with the device, found whether or not such a file
    // exists: only the literal path looks for the file.
    char literal[literal_path_size];
    const char *host_pattern = pattern;
    if (names_device(pattern)) {
        if (literal_file_path(pattern, literal, sizeof literal) != 0) return search_none;
        host_pattern = literal;
    }
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA(host_pattern, &fd);
    if (h == INVALID_HANDLE_VALUE) return ended(s, GetLastError());
    s->handle = h;
    anchor_pattern(s);
    if (take(s, fd)) return 0;
    return dir_search_next(s);
}

int dir_search_next(DirSearch *s) {
    if (!s->handle) return search_none;
    WIN32_FIND_DATAA fd;
    while (FindNextFileA(static_cast<HANDLE>(s->handle), &fd)) {
        if (take(s, fd)) return 0;
    }
    return ended(s, GetLastError());
}

void dir_search_end(DirSearch *s) {
    if (!s->handle) return;
    FindClose(static_cast<HANDLE>(s->handle));
    s->handle = nullptr;
}

namespace {

// The full path of the file standard output writes to, read once, without the "\\?\"
// that GetFinalPathNameByHandleA puts before a drive letter; empty when standard output
// is no disk file or the host can't name it. Looked up by name, since Windows before
// Vista has no such call.
struct OutputPath {
    bool read = false;
    char full[MAX_PATH + 8] = "";
    const char *name = "";  // its last component
};
OutputPath output_path;

typedef DWORD(WINAPI *FinalPathName)(HANDLE, LPSTR, DWORD, DWORD);

void read_output_path(OutputPath *out) {
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    if (h == INVALID_HANDLE_VALUE || !h || GetFileType(h) != FILE_TYPE_DISK) return;
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    FinalPathName final_path =
        kernel ? reinterpret_cast<FinalPathName>(
                     reinterpret_cast<void (*)()>(GetProcAddress(kernel, "GetFinalPathNameByHandleA")))
               : nullptr;
    if (!final_path) return;
    char buf[sizeof out->full];
    DWORD n = final_path(h, buf, sizeof buf, 0);  // FILE_NAME_NORMALIZED | VOLUME_NAME_DOS
    if (n == 0 || n >= sizeof buf) return;
    const char *p = buf;
    if (std::strncmp(p, "\\\\?\\UNC\\", 8) == 0) {
        // \\?\UNC\server\share stands for \\server\share.
        out->full[0] = '\\';
        std::strcpy(out->full + 1, p + 7);
    } else {
        if (std::strncmp(p, "\\\\?\\", 4) == 0) p += 4;
        std::strcpy(out->full, p);
    }
    const char *last = std::strrchr(out->full, '\\');
    out->name = last ? last + 1 : out->full;
}

// As the file system compares names: without regard to case, in the ANSI code page.
bool same_text(const char *a, const char *b) { return lstrcmpiA(a, b) == 0; }

}  // namespace

bool name_exists_as_spelled(const char *name) { return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES; }

// Windows searches only the working directory's names this way.
bool search_holds_name(const DirSearch *, const char *name) { return name_exists_as_spelled(name); }

bool search_entry_is_standard_output(const DirSearch *s) {
    OutputPath &out = output_path;
    if (!out.read) {
        out.read = true;
        read_output_path(&out);
    }
    // Most names differ in their last part already, and that costs no call to the system.
    if (!out.full[0] || !s->handle || !same_text(out.name, s->entry.name)) return false;
    char full[2 * MAX_PATH];
    PathParts parts;
    split_path(s->pattern, &parts);
    char path[2 * MAX_PATH];
    std::snprintf(path, sizeof path, "%s%s%s", parts.drive, parts.dir, s->entry.name);
    DWORD n = GetFullPathNameA(path, sizeof full, full, nullptr);
    return n != 0 && n < sizeof full && same_text(out.full, full);
}

// ---- Paths, drives and the working directory -----------------------------------------

int resolve_full_path(const char *path, char *out, unsigned size) {
    DWORD n = GetFullPathNameA(path, size, out, nullptr);
    if (n == 0 || n >= size) return 1;
    if (out[0] && out[1] == ':') {
        char root[4] = {out[0], ':', '\\', '\0'};
        if (GetDriveTypeA(root) == DRIVE_NO_ROOT_DIR) return 1;
    }
    return 0;
}

namespace {

// Windows keeps each drive's current directory in a hidden variable named "=X:".
void remember_drive_directory() {
    char cwd[MAX_PATH + 1];
    DWORD n = GetCurrentDirectoryA(sizeof cwd, cwd);
    if (n == 0 || n >= sizeof cwd || cwd[1] != ':') return;
    char name[4] = {'=', ascii_upper(cwd[0]), ':', '\0'};
    // It only lets a later change of drive come back to this directory; without it
    // that change lands in the drive's root, as set_current_drive's fallback does.
    (void)SetEnvironmentVariableA(name, cwd);
}

}  // namespace

int current_drive() {
    char cwd[MAX_PATH + 1];
    DWORD n = GetCurrentDirectoryA(sizeof cwd, cwd);
    if (n == 0 || n >= sizeof cwd || cwd[1] != ':') return -1;
    return ascii_upper(cwd[0]) - 'A';
}

void set_current_drive(int n) {
    if (n < 0 || n > 25) return;
    remember_drive_directory();
    char name[4] = {'=', static_cast<char>('A' + n), ':', '\0'};
    char dir[MAX_PATH + 1];
    DWORD len = GetEnvironmentVariableA(name, dir, sizeof dir);
    if (len > 0 && len < sizeof dir && SetCurrentDirectoryA(dir)) return;
    char root[4] = {static_cast<char>('A' + n), ':', '\\', '\0'};
    // Callers read the drive back to see whether it took.
    (void)SetCurrentDirectoryA(root);
}

void change_directory(const char *path) {
    if (SetCurrentDirectoryA(path)) remember_drive_directory();
}

void current_directory(char *buf, unsigned size) {
    char tmp[2 * MAX_PATH];
    DWORD n = GetCurrentDirectoryA(sizeof tmp, tmp);
    if (n == 0 || n >= sizeof tmp || n > directory_length_limit || n + 1 > size) return;
    std::memcpy(buf, tmp, n + 1);
}

bool host_same_directory(const char *wanted, const char *got) {
    size_t a = std::strlen(wanted), b = std::strlen(got);
    if (a != b) return false;
    for (size_t i = 0; i < a; ++i)
        if (ascii_upper(wanted[i]) != ascii_upper(got[i])) return false;
    return true;
}

int path_identity(const char *path, DirIdentity *id) {
    HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 1;
    BY_HANDLE_FILE_INFORMATION info;
    BOOL ok = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!ok) return 1;
    id->volume = info.dwVolumeSerialNumber;
    id->index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return 0;
}

int current_directory_identity(DirIdentity *id) { return path_identity(".", id); }
