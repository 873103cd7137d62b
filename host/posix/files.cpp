// The POSIX backend's checksummed files and read handles: the one open of a file by
// name, the search's own open, and reads by descriptor that tell data, end and failure
// apart.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "host/host_impl.h"
#include "host/posix/posix_impl.h"

// ---- Files ---------------------------------------------------------------------------

namespace {

// A checksummed file is read by the host itself, one system read per chunk, straight
// into the caller's buffer: no stream, no buffer of the C library's, and no read after a
// short one that already reached the size the file had when it was opened.
struct RawFile {
    int fd;
    uint64_t size;      // at the open
    uint64_t position;  // bytes read so far
    bool ended;
    bool ended_at_position;  // by a short read with data: the file ended right there
    bool failed;
};
// More than the program holds at once: one checked file for the main work and one for
// each worker. A slot is claimed and given back with one atomic step, on any thread.
constexpr unsigned raw_slots = 96;
RawFile raw_files[raw_slots];
SlotTable<bool, raw_slots> raw_used;

}  // namespace

int wrap_raw(int fd, uint64_t size, ReadHandle *h) {
    const int i = raw_used.claim(true);
    if (i < 0) {
        close(fd);
        return 1;
    }
    raw_files[i] = RawFile{fd, size, 0, false, false, false};
    h->impl = &raw_files[i];
    return 0;
}

namespace {

void release_raw(RawFile *r) {
    raw_used.release(static_cast<unsigned>(r - raw_files));
}

RawFile *raw_of(const ReadHandle *h) { return h ? static_cast<RawFile *>(h->impl) : nullptr; }

// Opens name relative to dir, following links, when it is still the regular file that
// a status call (dev, ino) described.
int open_described(int dir, const char *name, const DirIdentity &id, ReadHandle *h) {
    int fd = posix_calls.open_at(dir, name, read_open_flags);
    if (fd < 0) return 1;
    struct stat st;
    if (posix_calls.status(fd, &st) != 0 || !S_ISREG(st.st_mode) || !is_identity(st, id)) {
        close(fd);
        return 1;
    }
    return wrap_raw(fd, static_cast<uint64_t>(st.st_size), h);
}

// True when fd, just opened by a name that was a regular file a moment before, still is
// one; else it is closed.
bool still_regular(int fd) {
    struct stat st;
    if (posix_calls.status(fd, &st) == 0 && S_ISREG(st.st_mode)) return true;
    close(fd);
    return false;
}

// A name of dir nothing is known of: anything but a regular file is refused, and refused
// before it is opened (the kind is looked at first). As on Windows, MAKEFILE. opens the
// file MAKEFILE when there is no MAKEFILE.: lists name files without an extension that
// way, and a name one byte too long for the file system may still find the name without
// its dot. The descriptor, or -1 with errno set.
int open_named(int dir, const char *name, uint64_t *size) {
    char use[PATH_MAX];
    const size_t len = std::strlen(name);
    if (len >= sizeof use) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(use, name, len + 1);
    struct stat st;
    bool link;
    // A link to nothing or a name not there is refused with the error its status gave.
    if (look_up_exact(dir, use, &st, &link) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    int fd = posix_calls.open_at(dir, use, read_open_flags);
    if (fd < 0) return -1;
    // Still a regular file now that it is open, whatever took its name in between.
    if (posix_calls.status(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return fd;
}

}  // namespace

int open_entry(DirSearch *s, ReadHandle *h) {
    h->impl = nullptr;
    PosixSearch *ps = s ? static_cast<PosixSearch *>(s->handle) : nullptr;
    if (!ps) return 1;
    if (ps->ready_fd >= 0) {
        int fd = ps->ready_fd;
        ps->ready_fd = -1;
        return wrap_raw(fd, ps->ready_size, h);
    }
    // Only a regular file whose status the search read, and only that very file: opened
    // where the search looked, which the working directory need no longer be.
    if (!(s->entry.attrib & attr_archive) || !ps->id_known) return 1;
    if (searched_fd(ps) >= 0) return open_described(searched_fd(ps), s->entry.name, ps->id, h);
    char path[PATH_MAX];
    if (!join(path, ps->folder, ps->name_pattern)) return 1;
    if (ps->through_link) return open_described(AT_FDCWD, path, ps->id, h);
    // A name that was no link is opened without following one: it is the regular file
    // just looked at, or a file put in its place since, which must be a regular file too:
    // a FIFO opened without blocking gives no data, and would pass for an empty file.
    int fd = posix_calls.open_at(AT_FDCWD, path, read_open_flags | O_NOFOLLOW);
    if (fd < 0) return 1;
    if (!still_regular(fd)) return 1;
    return wrap_raw(fd, ps->looked_up_size, h);
}

ReadResult read_chunk(ReadHandle *h, void *buf, size_t size, size_t *got) {
    *got = 0;
    RawFile *r = raw_of(h);
    if (!r || r->failed) return read_failed;
    if (r->ended) return read_end;
    ssize_t n;
    do {
        n = posix_calls.read(r->fd, buf, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        r->failed = true;
        return read_failed;
    }
    if (n == 0) {
        r->ended = true;  // the end is not beyond; the file may have been cut below
        return read_end;
    }
    r->position += static_cast<uint64_t>(n);
    // A short read that reaches the size the file had at the open is its end: the file
    // ended right there at that moment, and the read that yields nothing would only say
    // so again. A short read before it, as a shrinking file gives, is asked once more.
    if (static_cast<size_t>(n) < size && r->position >= r->size) {
        r->ended = true;
        r->ended_at_position = true;
    }
    *got = static_cast<size_t>(n);
    return read_data;
}

int read_end_position(ReadHandle *h, uint64_t *end) {
    // Where reading stopped short it found the end; otherwise one fstat.
    RawFile *r = raw_of(h);
    if (!r) return 1;
    if (r->ended_at_position) {
        *end = r->position;
        return 0;
    }
    struct stat st;
    if (posix_calls.status(r->fd, &st) != 0 || !S_ISREG(st.st_mode)) return 1;
    *end = static_cast<uint64_t>(st.st_size);
    return 0;
}

void close_read(ReadHandle *h) {
    RawFile *r = raw_of(h);
    if (!r) return;
    // Only read: a failed close loses nothing.
    (void)close(r->fd);
    h->impl = nullptr;
    release_raw(r);
}

ReadResult read_chunk_at(ReadHandle *h, uint64_t offset, void *buf, size_t size, size_t *got) {
    *got = 0;
    RawFile *r = raw_of(h);
    if (!r) return read_failed;
    ssize_t n;
    do {
        n = posix_calls.read_at(r->fd, buf, size, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return read_failed;
    if (n == 0) return read_end;
    *got = static_cast<size_t>(n);
    return read_data;
}

FileSystemKind read_file_system(const ReadHandle *h) {
    const RawFile *r = raw_of(h);
    return r ? file_system_of_fd(r->fd) : fs_local;
}

uint64_t read_open_size(const ReadHandle *h) {
    const RawFile *r = raw_of(h);
    return r ? r->size : 0;
}

int read_rewind(ReadHandle *h) {
    RawFile *r = raw_of(h);
    if (!r || lseek(r->fd, 0, SEEK_SET) != 0) return 1;
    r->position = 0;
    r->ended = r->ended_at_position = r->failed = false;
    return 0;
}

namespace {

// What a search would show of name in dir, described by its status the way describe
// does: open_done with the size for a regular file, open_gone for a name it would not
// show as one, else what the failure means.
OpenResult status_of(int dir, const char *name, struct stat *st, uint64_t *size) {
    if (posix_calls.status_at(dir, name, st, 0) == 0) {
        if (!S_ISREG(st->st_mode)) return open_gone;
        *size = static_cast<uint64_t>(st->st_size);
        return open_done;
    }
    int err = errno;
    if (means_absent(err)) return open_gone;
    if (short_of_resources(err)) return open_short;
    // A link to nothing, or a loop of links: never a file of the list. Any other name
    // whose status can't be read is shown as the search shows it.
    struct stat link;
    if (posix_calls.status_at(dir, name, &link, AT_SYMLINK_NOFOLLOW) == 0 && leads_nowhere(err, link)) return open_gone;
    return open_unknown;
}

}  // namespace

namespace {

// Opens name in dir, following links as the search that described it did, when it is
// still a regular file, and the very file id describes when given.
OpenResult open_described_in(int dir, const char *name, const DirIdentity *id, ReadHandle *h) {
    int fd = posix_calls.open_at(dir, name, read_open_flags);
    if (fd < 0) return short_of_resources(errno) ? open_short : open_refused;
    struct stat st;
    if (posix_calls.status(fd, &st) != 0 || !S_ISREG(st.st_mode) || (id && !is_identity(st, *id))) {
        close(fd);
        return open_refused;
    }
    return wrap_raw(fd, static_cast<uint64_t>(st.st_size), h) == 0 ? open_done : open_short;
}

// Opens a name the directory records as a regular file, as the search opens a file it
// describes: without following a final link, so what the directory shows as a regular
// file can't turn into a device here; a name that is a link is described by its status.
OpenResult open_recorded_in(int dir, const char *name, ReadHandle *h, uint64_t *size, FileTime *time) {
    struct stat st;
    int fd = posix_calls.open_at(dir, name, read_open_flags | O_NOFOLLOW);
    if (fd >= 0) {
        if (posix_calls.status(fd, &st) == 0) {
            if (!S_ISREG(st.st_mode)) {
                close(fd);
                return open_gone;
            }
            *size = static_cast<uint64_t>(st.st_size);
            *time = status_time(st);
            return wrap_raw(fd, *size, h) == 0 ? open_done : open_short;
        }
        close(fd);
    } else if (short_of_resources(errno)) {
        OpenResult r = status_of(dir, name, &st, size);
        return r == open_gone ? open_gone : open_short;
    }
    // Described by name, links followed, and opened only as the regular file described.
    OpenResult r = status_of(dir, name, &st, size);
    if (r != open_done) return r;
    *time = status_time(st);
    const DirIdentity id = identity_of(st);
    return open_described_in(dir, name, &id, h);
}

}  // namespace

OpenResult open_in_directory(const DirHandle *d, const char *name, const FileKnown &known, ReadHandle *h,
                             uint64_t *size, FileTime *time) {
    h->impl = nullptr;
    uint64_t ignored = 0;
    if (!size) size = &ignored;
    *size = 0;
    FileTime unused;
    if (!time) time = &unused;
    *time = FileTime{};
    const int *dir_fd = d ? static_cast<const int *>(d->impl) : nullptr;
    const int dir = dir_fd ? *dir_fd : AT_FDCWD;
    switch (known.what) {
    case known_plain: {
        // The plain file just looked at, or one put in its place since, which must be a
        // regular file too: a FIFO opened without blocking gives no data, and would pass
        // for an empty file.
        int fd = posix_calls.open_at(dir, name, read_open_flags | O_NOFOLLOW);
        if (fd < 0) return short_of_resources(errno) ? open_short : open_refused;
        if (!still_regular(fd)) return open_refused;
        *size = known.size;
        return wrap_raw(fd, known.size, h) == 0 ? open_done : open_short;
    }
    case known_described:
        return open_described_in(dir, name, known.id_known ? &known.id : nullptr, h);
    case known_recorded:
        return open_recorded_in(dir, name, h, size, time);
    case known_name:
        break;
    }
    int fd = open_named(dir, name, size);
    if (fd < 0) return short_of_resources(errno) ? open_short : open_refused;
    return wrap_raw(fd, *size, h) == 0 ? open_done : open_short;
}

void backend_close_reads() {
    for (unsigned i = 0; i < raw_slots; ++i) {
        if (!raw_used[i].load()) continue;
        (void)close(raw_files[i].fd);
        raw_used[i].store(false);
    }
    close_dir_handles();
}

FILE *backend_open_read(const char *name, bool) {
    uint64_t size = 0;
    int fd = open_named(AT_FDCWD, name, &size);
    if (fd < 0) return nullptr;
    // A list is read byte by byte through the stream's buffer.
    FILE *f = fdopen(fd, "rb");
    if (!f) close(fd);
    return f;
}

FILE *backend_open_write(const char *name) { return std::fopen(name, "wb"); }

unsigned backend_text_line(FILE *f, char *buf, unsigned size, bool *ended) {
    return take_text_line([f] { return getc_unlocked(f); }, buf, size, ended);
}

const char *null_device_name() { return "/dev/null"; }

FILE *backend_create(const char *name) { return std::fopen(name, "wb"); }

int flush_to_disk(FILE *f) {
    if (std::fflush(f) != 0 || std::ferror(f)) return 1;
    return fsync(fileno(f)) == 0 ? 0 : 1;
}

int replace_file(const char *from, const char *to) {
    if (std::rename(from, to) != 0) return 1;
    // The rename itself is on the disk only once its directory is.
    char dir[path_buffer_size * 4];
    const char *slash = std::strrchr(to, '/');
    if (!slash) {
        std::memcpy(dir, ".", 2);
    } else {
        size_t n = static_cast<size_t>(slash - to);
        if (n == 0) n = 1;
        if (n >= sizeof dir) return 0;
        std::memcpy(dir, to, n);
        dir[n] = '\0';
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    // A file system that can't sync a directory has the rename where it can: done.
    (void)fsync(fd);
    (void)close(fd);
    return 0;
}

int remove_file(const char *name) { return std::remove(name) == 0 ? 0 : 1; }

int write_all(int fd, const char *text, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 1;
        text += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}
