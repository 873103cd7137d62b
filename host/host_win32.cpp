// The Win32 backend: the real directory search, drives, working directory, console,
// code pages and console control events. Registry and process creation live in
// registry_win32.cpp and process_win32.cpp.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "host/host_impl.h"

const HostTraits host_traits = {true, true, '\\', 65535};

// ---- Process start -------------------------------------------------------------------

namespace {

// The list stream's blocks are this buffer's size, whatever the C runtime would choose.
char list_buffer[512];

bool handle_open(DWORD which) {
    HANDLE h = GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE;
}

}  // namespace

unsigned host_start_streams() {
    unsigned closed = 0;
    if (!handle_open(STD_OUTPUT_HANDLE) || _fileno(stdout) < 0) closed |= stream_out_closed;
    if (!handle_open(STD_ERROR_HANDLE) || _fileno(stderr) < 0) closed |= stream_err_closed;
    // The standard streams are text streams already ("\n" goes out as CR LF).
    DWORD type = GetFileType(GetStdHandle(STD_OUTPUT_HANDLE));
    if (type == FILE_TYPE_CHAR)
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    else
        std::setvbuf(stdout, list_buffer, _IOFBF, sizeof list_buffer);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    return closed;
}

int host_cut_stream(FILE *stream) {
    int fd = _fileno(stream);
    if (fd < 0) return 1;
    int null = _open("nul", _O_WRONLY | _O_BINARY);
    if (null < 0) return 1;
    int rc = _dup2(null, fd) == 0 ? 0 : 1;
    _close(null);
    return rc;
}

const char *host_command_line() { return GetCommandLineA(); }

bool host_stream_is_terminal(int stream) {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE), &mode) != 0;
}

unsigned host_terminal_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) && info.dwSize.X > 0)
        return static_cast<unsigned>(info.dwSize.X);
    return 80;
}

uint64_t host_milliseconds() { return GetTickCount64(); }

bool host_is_lead_byte(unsigned char c) { return IsDBCSLeadByte(c) != 0; }

int program_path(char *buf, unsigned size) {
    char tmp[MAX_PATH + 1];
    DWORD n = GetModuleFileNameA(nullptr, tmp, sizeof tmp);
    if (n == 0 || n > path_part_limit || n >= size) {
        buf[0] = '\0';
        return 1;
    }
    std::memcpy(buf, tmp, n + 1);
    return 0;
}

bool host_slash_is_path(const char *) { return false; }

void host_exit(int status) { std::exit(status); }

void host_abort_run() {
    // Unlike exit, this writes nothing that is still buffered.
    TerminateProcess(GetCurrentProcess(), 3);
    for (;;) Sleep(INFINITE);
}

// ---- Directory search ----------------------------------------------------------------

namespace {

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
constexpr unsigned literal_path_size = 2 * MAX_PATH + 16;

// The final component of a path, as Windows judges it for a device name.
bool names_device(const char *path) {
    PathParts parts;
    split_path(path, &parts);
    char file[path_buffer_size];
    merge_path(file, "", "", parts.name, parts.ext);
    return is_device_name(file);
}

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

// ---- Files ---------------------------------------------------------------------------

FILE *backend_open_read(const char *name, bool text) {
    // A file named like a device is opened by its literal path, so the device never is.
    char literal[literal_path_size];
    const char *path = name;
    if (names_device(name)) {
        if (literal_file_path(name, literal, sizeof literal) != 0) return nullptr;
        path = literal;
    }
    FILE *f = std::fopen(path, "rb");
    // Whatever the name led to, only a file on a disk is read.
    if (f && GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)))) != FILE_TYPE_DISK) {
        (void)std::fclose(f);  // opened for reading only
        return nullptr;
    }
    // Files are read in large chunks: a stream buffer would only add a copy. A list is
    // read byte by byte and keeps its buffer.
    if (f && !text) std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

namespace {

// A checksummed file: the C runtime's unbuffered stream, each chunk one ReadFile, with
// the end and a failure remembered so that the caller is told each once, apart.
struct WinRead {
    FILE *stream;
    uint64_t size;  // at the open
    bool ended;
    bool failed;
};
// More than the program holds at once: one checked file for the main work and one for
// each worker. A slot is claimed and given back with one atomic step, on any thread.
constexpr unsigned read_slots = 96;
WinRead win_reads[read_slots];
std::atomic<bool> read_used[read_slots];

int wrap_stream(FILE *f, ReadHandle *h) {
    h->impl = nullptr;
    if (!f) return 1;
    __int64 size = _filelengthi64(_fileno(f));
    for (unsigned i = 0; i < read_slots; ++i) {
        bool expected = false;
        if (read_used[i].load(std::memory_order_relaxed) ||
            !read_used[i].compare_exchange_strong(expected, true, std::memory_order_acquire))
            continue;
        win_reads[i] = WinRead{f, size > 0 ? static_cast<uint64_t>(size) : 0, false, false};
        h->impl = &win_reads[i];
        return 0;
    }
    std::fclose(f);
    return 1;
}

void release_read(WinRead *r) { read_used[r - win_reads].store(false, std::memory_order_release); }

WinRead *win_read_of(const ReadHandle *h) { return h ? static_cast<WinRead *>(h->impl) : nullptr; }

}  // namespace

int open_entry(DirSearch *s, ReadHandle *h) {
    h->impl = nullptr;
    if (!s || !s->handle || (s->entry.attrib & (attr_directory | attr_volume))) return 1;
    // By its name in the folder where the search looked, a full path since the search
    // began.
    PathParts parts;
    split_path(s->pattern, &parts);
    char path[2 * MAX_PATH];
    int n = std::snprintf(path, sizeof path, "%s%s%s", parts.drive, parts.dir, s->entry.name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return 1;
    return wrap_stream(backend_open_read(path, false), h);
}

ReadResult read_chunk(ReadHandle *h, void *buf, size_t size, size_t *got) {
    *got = 0;
    WinRead *r = win_read_of(h);
    if (!r || r->failed) return read_failed;
    if (r->ended) return read_end;
    size_t n = std::fread(buf, 1, size, r->stream);
    if (n < size) {
        // A short count is the end or a failure, and only the stream tells which. Part of
        // a chunk before a failure is no data: the file can't be read whole.
        if (std::ferror(r->stream)) {
            r->failed = true;
            return read_failed;
        }
        r->ended = true;
        if (n == 0) return read_end;
    }
    *got = n;
    return read_data;
}

int read_end_position(ReadHandle *h, uint64_t *end) {
    WinRead *r = win_read_of(h);
    if (!r || _fseeki64(r->stream, 0, SEEK_END) != 0) return 1;
    __int64 pos = _ftelli64(r->stream);
    if (pos < 0) return 1;
    *end = static_cast<uint64_t>(pos);
    return 0;
}

void close_read(ReadHandle *h) {
    WinRead *r = win_read_of(h);
    if (!r) return;
    // Only read: a failed close loses nothing.
    (void)std::fclose(r->stream);
    h->impl = nullptr;
    release_read(r);
}

ReadResult read_chunk_at(ReadHandle *h, uint64_t offset, void *buf, size_t size, size_t *got) {
    *got = 0;
    WinRead *r = win_read_of(h);
    if (!r) return read_failed;
    HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(r->stream)));
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    if (!ReadFile(file, buf, static_cast<DWORD>(size), &n, &at))
        return GetLastError() == ERROR_HANDLE_EOF ? read_end : read_failed;
    if (n == 0) return read_end;
    *got = n;
    return read_data;
}

uint64_t read_open_size(const ReadHandle *h) {
    const WinRead *r = win_read_of(h);
    return r ? r->size : 0;
}

int read_rewind(ReadHandle *h) {
    WinRead *r = win_read_of(h);
    if (!r || _fseeki64(r->stream, 0, SEEK_SET) != 0) return 1;
    r->ended = r->failed = false;
    return 0;
}

// ---- Directories for the workers ----------------------------------------------------

namespace {

// A directory's full path with its separator; the workers open its files by full path.
constexpr unsigned dir_slots = dir_handle_limit;
char dir_paths[dir_slots][MAX_PATH + 1];
std::atomic<bool> dir_used[dir_slots];

}  // namespace

bool host_spare_descriptors(unsigned) { return true; }

// A path-based handle gains nothing from a listing taken early: the search reads it.
int dir_read_ahead(const DirHandle *, const char *, unsigned char *, size_t, DirAhead *a) {
    a->dir.impl = nullptr;
    a->length = 0;
    return 1;
}

void dir_ahead_close(DirAhead *a) { a->dir.impl = nullptr; }

int dir_search_begin_ahead(DirSearch *s, unsigned mask, DirAhead *a) {
    dir_ahead_close(a);
    return dir_search_begin(s, "*.*", mask);
}

int dir_handle_open(DirHandle *d, const DirSearch *) {
    d->impl = nullptr;
    char full[2 * MAX_PATH];
    DWORD n = GetFullPathNameA(".", sizeof full, full, nullptr);
    if (n == 0 || n >= MAX_PATH - 1) return 1;
    for (unsigned i = 0; i < dir_slots; ++i) {
        bool expected = false;
        if (dir_used[i].load(std::memory_order_relaxed) ||
            !dir_used[i].compare_exchange_strong(expected, true, std::memory_order_acquire))
            continue;
        std::snprintf(dir_paths[i], sizeof dir_paths[i], "%s%s", full, full[n - 1] == '\\' ? "" : "\\");
        d->impl = dir_paths[i];
        return 0;
    }
    return 1;
}

void dir_handle_close(DirHandle *d) {
    char *path = static_cast<char *>(d->impl);
    if (!path) return;
    d->impl = nullptr;
    dir_used[(path - dir_paths[0]) / sizeof dir_paths[0]].store(false, std::memory_order_release);
}

bool dir_handle_reaches(const DirHandle *d, const char *name) {
    const char *path = static_cast<const char *>(d->impl);
    return path && std::strlen(path) + std::strlen(name) < path_buffer_size;
}

// Windows opens by full path, where the search looked: nothing to check beyond the kind.
int search_entry_identity(const DirSearch *, DirIdentity *) { return 1; }

// Whatever is known, Windows opens by the name's full path (the working directory's
// names as they are), which tells the kind, resolves a final dot as the search does and
// follows no link a search would not: nothing to check beyond the kind.
OpenResult open_in_directory(const DirHandle *d, const char *name, const FileKnown &, ReadHandle *h,
                             uint64_t *size) {
    h->impl = nullptr;
    if (size) *size = 0;
    char path[2 * MAX_PATH];
    const char *use = name;
    if (d && d->impl) {
        if (!dir_handle_reaches(d, name)) return open_refused;
        std::snprintf(path, sizeof path, "%s%s", static_cast<const char *>(d->impl), name);
        use = path;
    }
    errno = 0;
    FILE *f = backend_open_read(use, false);
    if (!f) return errno == EMFILE || errno == ENOMEM ? open_short : open_refused;
    if (wrap_stream(f, h) != 0) return open_short;
    if (size) *size = read_open_size(h);
    return open_done;
}

// Every entry of its searches comes described: nothing is undescribed.
bool search_entry_undescribed(const DirSearch *) { return false; }

// The search itself, by the name's full path in the directory: Windows resolves a final
// dot as it does for the working directory's search, and tells no identity.
int look_up_in_directory(const DirHandle *d, const char *name, unsigned mask, DirEntry *e, DirIdentity *,
                         bool *id_known, bool *plain, uint64_t *) {
    *id_known = false;
    if (plain) *plain = false;
    if (!dir_handle_reaches(d, name)) return search_failed;
    char path[2 * MAX_PATH];
    std::snprintf(path, sizeof path, "%s%s", static_cast<const char *>(d->impl), name);
    DirSearch s{};
    int r = dir_search_begin(&s, path, mask | search_exact_name);
    if (r == 0) *e = s.entry;
    dir_search_end(&s);
    return r;
}

void backend_close_reads() {
    for (unsigned i = 0; i < read_slots; ++i) {
        if (!read_used[i].load()) continue;
        (void)std::fclose(win_reads[i].stream);
        read_used[i].store(false);
    }
    for (unsigned i = 0; i < dir_slots; ++i) dir_used[i].store(false);
}

FILE *backend_open_write(const char *name) { return std::fopen(name, "wb"); }
int backend_stream_byte(FILE *f) { return std::getc(f); }
const char *null_device_name() { return "nul:"; }

// ---- Code pages ----------------------------------------------------------------------

void ansi_to_oem(const char *src, char *dst) { CharToOemA(src, dst); }
void oem_to_ansi(const char *src, char *dst) { OemToCharA(src, dst); }

// ---- Console -------------------------------------------------------------------------

namespace {

bool ends_wait(const KEY_EVENT_RECORD &k) {
    if (!k.bKeyDown) return false;
    if (k.uChar.AsciiChar != 0) return true;
    switch (k.wVirtualKeyCode) {
    case VK_SHIFT: case VK_CONTROL: case VK_MENU: case VK_CAPITAL: case VK_NUMLOCK:
    case VK_SCROLL: case VK_LSHIFT: case VK_RSHIFT: case VK_LCONTROL: case VK_RCONTROL:
    case VK_LMENU: case VK_RMENU: case VK_LWIN: case VK_RWIN:
        return false;
    default:
        return true;  // an extended key such as an arrow or a function key
    }
}

}  // namespace

int read_key() {
    HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) return 0;
    DWORD saved;
    if (!GetConsoleMode(in, &saved)) {
        CloseHandle(in);
        return 0;
    }
    // A console that keeps its mode still gives a key, only with echo: no reason to skip
    // the wait.
    (void)SetConsoleMode(in, 0);
    int key = 0;
    for (;;) {
        INPUT_RECORD rec;
        DWORD n = 0;
        if (!ReadConsoleInputA(in, &rec, 1, &n) || n == 0) break;
        if (rec.EventType == KEY_EVENT && ends_wait(rec.Event.KeyEvent)) {
            key = static_cast<unsigned char>(rec.Event.KeyEvent.uChar.AsciiChar);
            if (key == 0) key = 0x100 | rec.Event.KeyEvent.wVirtualKeyCode;
            break;
        }
    }
    // Nothing more can be done for a console that refuses its old mode back.
    (void)SetConsoleMode(in, saved);
    (void)CloseHandle(in);  // opened for the wait only
    return key;
}

// ---- Break events --------------------------------------------------------------------

namespace {

std::atomic<bool> routine_installed{false};
SRWLOCK work_mutex = SRWLOCK_INIT;

// Windows calls this on a new thread for each console event.
BOOL WINAPI console_event(DWORD type) {
    int route = type == CTRL_C_EVENT ? route_ctrl_c : route_ctrl_break;
    if (BreakHandler h = take_break(route)) h(route);
    return TRUE;
}

}  // namespace

bool backend_watch_breaks() {
    if (routine_installed.exchange(true)) return true;
    if (SetConsoleCtrlHandler(console_event, TRUE)) return true;
    routine_installed = false;
    return false;
}

// A search here gives each name with its status, and a test's faults are the POSIX
// backend's: never asked.
int (*name_call_fault)(const char *name, NameCall call) = nullptr;

void backend_lock() { AcquireSRWLockExclusive(&work_mutex); }
void backend_unlock() { ReleaseSRWLockExclusive(&work_mutex); }

bool backend_lock_within(unsigned ms) {
    const ULONGLONG until = GetTickCount64() + ms;
    for (;;) {
        if (TryAcquireSRWLockExclusive(&work_mutex)) return true;
        if (GetTickCount64() >= until) return false;
        Sleep(1);
    }
}

// A console write waits for nobody here, and a redirected one is a file's or a pipe's
// that Windows lets go on: the main work is left to yield by itself.
void backend_interrupt_holder() {}

int host_write_within(FILE *stream, const char *text, size_t length, unsigned) {
    bool ok = std::fwrite(text, 1, length, stream) == length;
    if (std::fflush(stream) != 0 || std::ferror(stream)) ok = false;
    return ok ? 0 : 1;
}

void park_thread() {
    for (;;) Sleep(INFINITE);
}

// ---- Worker threads ------------------------------------------------------------------

namespace {

SRWLOCK queue_mutex = SRWLOCK_INIT;
CONDITION_VARIABLE queue_conds[2] = {CONDITION_VARIABLE_INIT, CONDITION_VARIABLE_INIT};

struct WorkerStart {
    void (*fn)(void *);
    void *arg;
};

DWORD WINAPI run_worker(void *p) {
    WorkerStart w = *static_cast<WorkerStart *>(p);
    std::free(p);
    w.fn(w.arg);
    return 0;
}

}  // namespace

unsigned host_processors() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    unsigned n = info.dwNumberOfProcessors ? info.dwNumberOfProcessors : 1u;
    // The processors this process may run on (start /affinity, a job's limit): the
    // others are there but not ours.
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process) {
        unsigned allowed = 0;
        for (DWORD_PTR m = process; m; m &= m - 1) ++allowed;
        if (allowed < n) n = allowed;
    }
    return n;
}

int start_worker(void (*fn)(void *), void *arg) {
    WorkerStart *w = static_cast<WorkerStart *>(std::malloc(sizeof(WorkerStart)));
    if (!w) return 1;
    w->fn = fn;
    w->arg = arg;
    // A small stack: a worker holds a chunk buffer of its own on the heap and little else.
    HANDLE t = CreateThread(nullptr, 256 * 1024, run_worker, w, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!t) {
        std::free(w);
        return 1;
    }
    CloseHandle(t);
    return 0;
}

void queue_lock() { AcquireSRWLockExclusive(&queue_mutex); }
void queue_unlock() { ReleaseSRWLockExclusive(&queue_mutex); }
bool queue_wait(int channel, unsigned ms) {
    return !SleepConditionVariableSRW(&queue_conds[channel ? 1 : 0], &queue_mutex, ms, 0) &&
           GetLastError() == ERROR_TIMEOUT;
}
void queue_signal(int channel, bool all) {
    if (all)
        WakeAllConditionVariable(&queue_conds[channel ? 1 : 0]);
    else
        WakeConditionVariable(&queue_conds[channel ? 1 : 0]);
}
