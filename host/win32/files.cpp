// The Win32 backend's checksummed files, read handles and directory handles: files opened
// by their full path, a directory handle being the directory's full path.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "host/host_impl.h"
#include "host/win32/win32_impl.h"

// ---- Files ---------------------------------------------------------------------------

FILE *wide_open_read(const wchar_t *full, bool text) {
    // Shared as the C runtime's fopen shares a file it reads.
    HANDLE h = CreateFileW(full, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        errno = err == ERROR_TOO_MANY_OPEN_FILES ? EMFILE : err == ERROR_NOT_ENOUGH_MEMORY ? ENOMEM : ENOENT;
        return nullptr;
    }
    // Whatever the name led to, only a file on a disk is read.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        errno = ENOENT;
        return nullptr;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    FILE *f = _fdopen(fd, "rb");
    if (!f) {
        _close(fd);
        return nullptr;
    }
    if (!text) std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

FILE *backend_open_read(const char *name, bool text) {
    if (wide_names()) {
        WidePath full;
        if (wide_full_path(name, &full, wide_resolved) != 0) {
            errno = ENOENT;
            return nullptr;
        }
        FILE *f = wide_open_read(full.text, text);
        wide_free(&full);
        return f;
    }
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
SlotTable<bool, read_slots> read_used;

int wrap_stream(FILE *f, ReadHandle *h) {
    h->impl = nullptr;
    if (!f) return 1;
    __int64 size = _filelengthi64(_fileno(f));
    const int i = read_used.claim(true);
    if (i < 0) {
        std::fclose(f);
        return 1;
    }
    win_reads[i] = WinRead{f, size > 0 ? static_cast<uint64_t>(size) : 0, false, false};
    h->impl = &win_reads[i];
    return 0;
}

void release_read(WinRead *r) { read_used.release(static_cast<unsigned>(r - win_reads)); }

WinRead *win_read_of(const ReadHandle *h) { return h ? static_cast<WinRead *>(h->impl) : nullptr; }

}  // namespace

int open_entry(DirSearch *s, ReadHandle *h) {
    h->impl = nullptr;
    if (!s || !s->handle || (s->entry.attrib & (attr_directory | attr_volume))) return 1;
    if (const WideSearch *w = wide_search_of(s)) {
        // By the name as the system spelled it: its UTF-8 form may be cut.
        WidePath path;
        if (wide_entry_path(w, &path) != 0) return 1;
        FILE *f = wide_open_read(path.text, false);
        wide_free(&path);
        return wrap_stream(f, h);
    }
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

// Only a file the network redirector serves has a remote protocol to tell; Windows has
// no FUSE of its own.
FileSystemKind read_file_system(const ReadHandle *h) {
    WinRead *r = win_read_of(h);
    if (!r) return fs_local;
    HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(r->stream)));
    FILE_REMOTE_PROTOCOL_INFO info{};
    return GetFileInformationByHandleEx(file, FileRemoteProtocolInfo, &info, sizeof info) ? fs_network : fs_local;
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
// In UTF-8 mode a path holds up to three bytes a character and may pass MAX_PATH: a
// directory deeper than this is read the serial way.
constexpr unsigned dir_slots = dir_handle_limit;
constexpr unsigned dir_path_room = 4096;
char dir_paths[dir_slots][dir_path_room];
SlotTable<bool, dir_slots> dir_used;

}  // namespace

int dir_search_begin_in(DirSearch *s, const DirHandle *d, unsigned mask) {
    const char *path = d ? static_cast<const char *>(d->impl) : nullptr;
    if (!path) return dir_search_begin(s, "*.*", mask);
    char pattern[2 * MAX_PATH];
    std::snprintf(pattern, sizeof pattern, "%s*.*", path);
    return dir_search_begin(s, pattern, mask);
}

int dir_handle_open(DirHandle *d, const DirSearch *) {
    d->impl = nullptr;
    char full[dir_path_room];
    DWORD n;
    if (wide_names()) {
        full[0] = '\0';
        current_directory(full, sizeof full - 1);
        n = static_cast<DWORD>(std::strlen(full));
        if (n == 0) return 1;
    } else {
        n = GetFullPathNameA(".", sizeof full, full, nullptr);
        if (n == 0 || n >= MAX_PATH - 1) return 1;
    }
    const int i = dir_used.claim(true);
    if (i < 0) return 1;
    std::snprintf(dir_paths[i], sizeof dir_paths[i], "%s%s", full, full[n - 1] == '\\' ? "" : "\\");
    d->impl = dir_paths[i];
    return 0;
}

// A handle is a full path: a UNC one (\\server\share, or \\?\UNC\) is on the
// network, and so is a drive letter that maps a share.
FileSystemKind dir_file_system(const DirHandle *d) {
    const char *path = static_cast<const char *>(d->impl);
    if (!path) return fs_local;
    if (std::strncmp(path, "\\\\?\\", 4) == 0) {
        path += 4;
        if (std::strncmp(path, "UNC\\", 4) == 0) return fs_network;
    } else if (std::strncmp(path, "\\\\", 2) == 0) {
        return fs_network;
    }
    if (!path[0] || path[1] != ':') return fs_local;
    const char root[] = {path[0], ':', '\\', 0};
    return GetDriveTypeA(root) == DRIVE_REMOTE ? fs_network : fs_local;
}

int dir_handle_share(const DirHandle *d, DirHandle *to) {
    to->impl = nullptr;
    const char *path = static_cast<const char *>(d->impl);
    if (!path) return 1;
    const int i = dir_used.claim(true);
    if (i < 0) return 1;
    std::memcpy(dir_paths[i], path, sizeof dir_paths[i]);
    to->impl = dir_paths[i];
    return 0;
}

void dir_handle_close(DirHandle *d) {
    char *path = static_cast<char *>(d->impl);
    if (!path) return;
    d->impl = nullptr;
    dir_used.release(static_cast<unsigned>((path - dir_paths[0]) / sizeof dir_paths[0]));
}

bool dir_handle_reaches(const DirHandle *d, const char *name) {
    const char *path = static_cast<const char *>(d->impl);
    return path && std::strlen(path) + std::strlen(name) < (wide_names() ? dir_path_room : path_buffer_size);
}

// Whatever is known, Windows opens by the name's full path (the working directory's
// names as they are), which tells the kind, resolves a final dot as the search does and
// follows no link a search would not: nothing to check beyond the kind.
OpenResult open_in_directory(const DirHandle *d, const char *name, const FileKnown &, ReadHandle *h,
                             uint64_t *size, FileTime *time) {
    h->impl = nullptr;
    if (size) *size = 0;
    // Every search here describes its files, times included: nothing is opened recorded.
    if (time) *time = FileTime{};
    char path[dir_path_room];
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

// The search itself, by the name's full path in the directory: Windows resolves a final
// dot as it does for the working directory's search, and tells no identity.
int look_up_in_directory(const DirHandle *d, const char *name, unsigned mask, DirEntry *e, DirIdentity *,
                         bool *id_known, bool *plain, uint64_t *) {
    *id_known = false;
    if (plain) *plain = false;
    if (!dir_handle_reaches(d, name)) return search_failed;
    char path[dir_path_room];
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
unsigned backend_text_line(FILE *f, char *buf, unsigned size, bool *ended) {
    return take_text_line([f] { return std::getc(f); }, buf, size, ended);
}
const char *null_device_name() { return "nul:"; }

FILE *backend_create(const char *name) {
    if (wide_names()) {
        WidePath full;
        if (wide_full_path(name, &full, wide_resolved) != 0) {
            errno = ENOENT;
            return nullptr;
        }
        FILE *f = _wfopen(full.text, L"wb");
        wide_free(&full);
        return f;
    }
    return std::fopen(name, "wb");
}

int flush_to_disk(FILE *f) {
    if (std::fflush(f) != 0 || std::ferror(f)) return 1;
    if (FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f))))) return 0;
    errno = EIO;
    return 1;
}

int replace_file(const char *from, const char *to) {
    BOOL ok;
    if (wide_names()) {
        WidePath a, b;
        if (wide_full_path(from, &a, wide_resolved) != 0) return 1;
        if (wide_full_path(to, &b, wide_resolved) != 0) {
            wide_free(&a);
            return 1;
        }
        ok = MoveFileExW(a.text, b.text, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        wide_free(&a);
        wide_free(&b);
    } else {
        ok = MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    }
    if (ok) return 0;
    const DWORD err = GetLastError();
    errno = err == ERROR_ACCESS_DENIED || err == ERROR_WRITE_PROTECT ? EACCES : err == ERROR_DISK_FULL ? ENOSPC : EIO;
    return 1;
}

int remove_file(const char *name) {
    if (wide_names()) {
        WidePath full;
        if (wide_full_path(name, &full, wide_resolved) != 0) return 1;
        const BOOL ok = DeleteFileW(full.text);
        wide_free(&full);
        return ok ? 0 : 1;
    }
    return DeleteFileA(name) ? 0 : 1;
}
