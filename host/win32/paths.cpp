// The Win32 backend's paths, drives and working directory: full paths by the system's
// own resolution, the current drive's directory remembered, identities of files.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "host/host.h"
#include "host/host_impl.h"
#include "host/win32/win32_impl.h"

// Resolves paths, moves between drives and directories, and tells whether two names reach the same
// file. Nearly every function branches on wide_names(): UTF-8 mode goes through the wide_ helpers,
// the other mode calls the ANSI functions directly. The state they share is the process's own
// working directory, plus the per-drive "=X:" variables that the ANSI branches of change_directory
// and set_current_drive keep up to date. Failures come back as 1, -1 or an untouched buffer.
int resolve_full_path(const char *path, char *out, unsigned size) {
    if (wide_names()) {
        WidePath full;
        if (wide_full_path(path, &full, wide_resolved) != 0) return 1;
        int r = wide_shown_utf8(full.text, out, size);
        if (r == 0 && std::strlen(out) > host_path_limit()) r = 1;
        if (r == 0 && out[0] && out[1] == ':') {
            char root[4] = {out[0], ':', '\\', '\0'};
            if (GetDriveTypeA(root) == DRIVE_NO_ROOT_DIR) r = 1;
        }
        // Failures after the resolve only set r, so each of them still passes here and releases
        // full.
        wide_free(&full);
        return r;
    }
    DWORD n = GetFullPathNameA(path, size, out, nullptr);
    // On success n leaves out the terminator; when out is too small it is the size needed, so n >=
    // size means out holds no usable path.
    if (n == 0 || n >= size) return 1;
    // Resolving is textual and succeeds for a drive that doesn't exist, so the root is asked about
    // separately.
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
    // A network directory such as \\srv\share has no drive letter to file it under.
    if (n == 0 || n >= sizeof cwd || cwd[1] != ':') return;
    char name[4] = {'=', ascii_upper(cwd[0]), ':', '\0'};
    // It only lets a later change of drive come back to this directory; without it
    // that change lands in the drive's root, as set_current_drive's fallback does.
    (void)SetEnvironmentVariableA(name, cwd);
}

}  // namespace

int current_drive() {
    if (wide_names()) return wide_current_drive();
    char cwd[MAX_PATH + 1];
    DWORD n = GetCurrentDirectoryA(sizeof cwd, cwd);
    if (n == 0 || n >= sizeof cwd || cwd[1] != ':') return -1;
    // Drives count from zero: C:\work gives 2.
    return ascii_upper(cwd[0]) - 'A';
}

void set_current_drive(int n) {
    if (n < 0 || n > 25) return;
    if (wide_names()) {
        wide_set_current_drive(n);
        return;
    }
    // This must come before the move, while the old drive's directory is still the current one.
    remember_drive_directory();
    char name[4] = {'=', static_cast<char>('A' + n), ':', '\0'};
    char dir[MAX_PATH + 1];
    DWORD len = GetEnvironmentVariableA(name, dir, sizeof dir);
    // A length of 0 means nothing was remembered, and a stored directory may since have been
    // deleted; both fall through to the root.
    if (len > 0 && len < sizeof dir && SetCurrentDirectoryA(dir)) return;
    char root[4] = {static_cast<char>('A' + n), ':', '\\', '\0'};
    // Callers read the drive back to see whether it took.
    (void)SetCurrentDirectoryA(root);
}

void change_directory(const char *path) {
    if (wide_names()) {
        // Callers read the directory back to see whether it took.
        (void)wide_change_directory(path);
        return;
    }
    if (SetCurrentDirectoryA(path)) remember_drive_directory();
}

void current_directory(char *buf, unsigned size) {
    if (wide_names()) {
        char *tmp = static_cast<char *>(std::malloc(long_path_size));
        if (tmp && wide_current_directory(tmp, long_path_size) == 0) {
            size_t n = std::strlen(tmp);
            // n + 1 counts the terminator. A directory that doesn't fit leaves buf as it was,
            // never cut.
            if (n <= host_directory_limit() && n + 1 <= size) std::memcpy(buf, tmp, n + 1);
        }
        std::free(tmp);
        return;
    }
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
    HANDLE h;
    if (wide_names()) {
        WidePath full;
        if (wide_full_path(path, &full, wide_resolved) != 0) return 1;
        // Access 0 asks for attributes only, and the backup flag is what lets a directory be
        // opened.
        h = CreateFileW(full.text, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        wide_free(&full);
    } else {
        h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    }
    if (h == INVALID_HANDLE_VALUE) return 1;
    BY_HANDLE_FILE_INFORMATION info;
    BOOL ok = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!ok) return 1;
    id->volume = info.dwVolumeSerialNumber;
    // Widened before the shift, which a 32-bit value couldn't take: high 1 and low 2 give
    // 0x100000002.
    id->index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return 0;
}

int current_directory_identity(DirIdentity *id) { return path_identity(".", id); }
