// The Win32 backend's directory search: the real search, device names reached by their
// literal path, and whether an entry is the file standard output writes to.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "host/host.h"
#include "host/host_impl.h"
#include "host/win32/win32_impl.h"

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

// Names a search of the ANSI code page met that the code page can't spell.
uint32_t names_outside = 0;

// True for a search whose entries a run acts on once each: a walk's or --new's reading
// of a whole directory, not a look-up of one name nor a second pass for directories.
bool counts_names(unsigned mask) {
    return (mask & attr_directory) && !(mask & (search_exact_name | search_directories_only));
}

bool take(DirSearch *s, const WIN32_FIND_DATAA &fd) {
    size_t len = std::strlen(fd.cFileName);
    if (len >= sizeof s->entry.name) return false;
    std::memcpy(s->entry.name, fd.cFileName, len + 1);
    s->entry.size = fd.nFileSizeLow;
    s->entry.large = fd.nFileSizeHigh != 0;
    s->entry.time = file_time_of(fd.ftLastWriteTime);
    s->entry.attrib = fd.dwFileAttributes & 0xFF;
    if (!admitted(s->entry.attrib, s->mask)) return false;
    // No Windows name holds a "?": the search put it for a character the code page lacks.
    if (counts_names(s->mask) && std::strchr(fd.cFileName, '?')) ++names_outside;
    return true;
}

// A UTF-8 mode entry. A name whose UTF-8 form does not fit the entry comes cut at a
// character, ending in a control byte, so that no list takes it and the message shows
// where it begins: a file is never left out without a word.
bool take_wide(DirSearch *s, const WIN32_FIND_DATAW &fd) {
    DirEntry &e = s->entry;
    if (wide_to_utf8(fd.cFileName, e.name, sizeof e.name) != 0) {
        char whole[4 * MAX_PATH];
        if (wide_to_utf8(fd.cFileName, whole, sizeof whole) != 0) return false;
        size_t cut = sizeof e.name - 8;
        while (cut > 0 && (static_cast<unsigned char>(whole[cut]) & 0xC0) == 0x80) --cut;
        std::memcpy(e.name, whole, cut);
        std::memcpy(e.name + cut, "...\x01", 5);
    }
    e.size = fd.nFileSizeLow;
    e.large = fd.nFileSizeHigh != 0;
    e.time = file_time_of(fd.ftLastWriteTime);
    e.attrib = fd.dwFileAttributes & 0xFF;
    return admitted(e.attrib, s->mask);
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

namespace {

int wide_search_begin(DirSearch *s, const char *pattern) {
    WidePath full;
    // A name without wildcards resolves as any name the system is given; a pattern's
    // final component is the pattern itself.
    if (wide_full_path(pattern, &full, std::strpbrk(pattern, "*?") ? wide_pattern : wide_resolved) != 0)
        return search_none;
    wchar_t *last = std::wcsrchr(full.text, L'\\');
    // "*.*" matches every name, with or without a dot: what "*" is to the system.
    if (last && std::wcscmp(last + 1, L"*.*") == 0) {
        last[2] = L'\0';
        full.length = static_cast<size_t>(last + 2 - full.text);
    }
    WideSearch *w = static_cast<WideSearch *>(std::malloc(sizeof(WideSearch)));
    const size_t folder_length = last ? static_cast<size_t>(last + 1 - full.text) : 0;
    wchar_t *folder = static_cast<wchar_t *>(std::malloc((folder_length + 1) * sizeof(wchar_t)));
    if (!w || !folder) {
        std::free(w);
        std::free(folder);
        wide_free(&full);
        return search_failed;
    }
    std::memcpy(folder, full.text, folder_length * sizeof(wchar_t));
    folder[folder_length] = L'\0';
    w->folder = folder;
    w->folder_length = folder_length;
    w->find = FindFirstFileW(full.text, &w->data);
    wide_free(&full);
    if (w->find == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        std::free(folder);
        std::free(w);
        return means_absent(err) ? search_none : search_failed;
    }
    s->handle = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(w) | 1);
    if (take_wide(s, w->data)) return 0;
    return dir_search_next(s);
}

}  // namespace

WideSearch *wide_search_of(const DirSearch *s) {
    const uintptr_t h = reinterpret_cast<uintptr_t>(s->handle);
    return (h & 1) ? reinterpret_cast<WideSearch *>(h & ~static_cast<uintptr_t>(1)) : nullptr;
}

int wide_entry_path(const WideSearch *w, WidePath *out) {
    const size_t name_length = std::wcslen(w->data.cFileName);
    const size_t n = w->folder_length + name_length;
    out->text = out->small;
    if (n + 1 > sizeof out->small / sizeof out->small[0]) {
        out->text = static_cast<wchar_t *>(std::malloc((n + 1) * sizeof(wchar_t)));
        if (!out->text) {
            out->text = out->small;
            return 1;
        }
    }
    std::memcpy(out->text, w->folder, w->folder_length * sizeof(wchar_t));
    std::memcpy(out->text + w->folder_length, w->data.cFileName, (name_length + 1) * sizeof(wchar_t));
    out->length = n;
    return 0;
}

uint32_t host_names_outside_code_page() { return names_outside; }

int dir_search_begin(DirSearch *s, const char *pattern, unsigned mask) {
    if (wide_names() && std::strlen(pattern) >= sizeof s->pattern) {
        // The search keeps its folder itself: the pattern need not fit s->pattern.
        dir_search_end(s);
        s->pattern[0] = '\0';
        s->mask = mask;
    } else if (!search_take_pattern(s, pattern, mask)) {
        return search_none;
    }
    // No file name holds a wildcard here, so a name that must not be a pattern finds none.
    if ((mask & search_exact_name) && std::strpbrk(pattern, "*?")) return search_none;
    if (wide_names()) return wide_search_begin(s, pattern);
    // A listed file's name: its folder's reading may hold it, and save the system a search.
    if ((mask & search_exact_name) && !(mask & attr_directory) && listed_look_up(s, pattern) == 0) return 0;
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
    // A name answered from its folder's reading is that one name: nothing follows it.
    if (s->handle == &listed_search_mark) {
        s->handle = nullptr;
        return search_none;
    }
    if (WideSearch *w = wide_search_of(s)) {
        while (FindNextFileW(w->find, &w->data)) {
            if (take_wide(s, w->data)) return 0;
        }
        return ended(s, GetLastError());
    }
    WIN32_FIND_DATAA fd;
    while (FindNextFileA(static_cast<HANDLE>(s->handle), &fd)) {
        if (take(s, fd)) return 0;
    }
    return ended(s, GetLastError());
}

void dir_search_end(DirSearch *s) {
    if (!s->handle) return;
    if (s->handle == &listed_search_mark) {
        s->handle = nullptr;
        return;
    }
    if (WideSearch *w = wide_search_of(s)) {
        FindClose(w->find);
        std::free(w->folder);
        std::free(w);
        s->handle = nullptr;
        return;
    }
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
typedef DWORD(WINAPI *FinalPathNameW)(HANDLE, LPWSTR, DWORD, DWORD);

// Standard output's handle when it writes to a file on a disk, else nullptr; and the
// function of kernel32 that names its path (A or W), nullptr where there is none.
HANDLE output_file(const char *function, void (**found)()) {
    *found = nullptr;
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    if (h == INVALID_HANDLE_VALUE || !h || GetFileType(h) != FILE_TYPE_DISK) return nullptr;
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    if (kernel) *found = reinterpret_cast<void (*)()>(GetProcAddress(kernel, function));
    return *found ? h : nullptr;
}

void read_output_path(OutputPath *out) {
    void (*function)();
    HANDLE h = output_file("GetFinalPathNameByHandleA", &function);
    if (!h) return;
    FinalPathName final_path = reinterpret_cast<FinalPathName>(function);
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

bool name_exists_as_spelled(const char *name) {
    if (!wide_names()) return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES;
    WidePath full;
    if (wide_full_path(name, &full, wide_spelled) != 0) return false;
    const bool there = GetFileAttributesW(full.text) != INVALID_FILE_ATTRIBUTES;
    wide_free(&full);
    return there;
}

namespace {

// UTF-8 mode's look at standard output: its final path, literal as the search's paths.
struct OutputWide {
    bool read = false;
    wchar_t full[4 * MAX_PATH] = L"";
};
OutputWide output_wide;

void read_output_wide(OutputWide *out) {
    void (*function)();
    HANDLE h = output_file("GetFinalPathNameByHandleW", &function);
    if (!h) return;
    FinalPathNameW final_path = reinterpret_cast<FinalPathNameW>(function);
    DWORD n = final_path(h, out->full, sizeof out->full / sizeof out->full[0], 0);
    if (n == 0 || n >= sizeof out->full / sizeof out->full[0]) out->full[0] = L'\0';
}

bool wide_entry_is_output(const WideSearch *w) {
    OutputWide &out = output_wide;
    if (!out.read) {
        out.read = true;
        read_output_wide(&out);
    }
    if (!out.full[0]) return false;
    const wchar_t *last = std::wcsrchr(out.full, L'\\');
    if (!last || lstrcmpiW(last + 1, w->data.cFileName) != 0) return false;
    WidePath path;
    if (wide_entry_path(w, &path) != 0) return false;
    const bool same = lstrcmpiW(path.text, out.full) == 0;
    wide_free(&path);
    return same;
}

}  // namespace

// Windows searches only the working directory's names this way.
bool search_holds_name(const DirSearch *, const char *name) { return name_exists_as_spelled(name); }

bool search_entry_is_standard_output(const DirSearch *s) {
    if (const WideSearch *w = wide_search_of(s)) return wide_entry_is_output(w);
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
