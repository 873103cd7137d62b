// Directories read by their descriptor where the system has no getdents64 (and in the
// readdir build on Linux): readdir on a stream of a second descriptor, for the searches
// of held directories and for reading a directory ahead of the walk.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/posix/posix_impl.h"

PosixCalls posix_calls = {name_openat, name_fstatat, system_fstat, system_read, system_pread, nullptr};

struct HeldReading {
    DIR *dir;
};

// Read through a second descriptor: closing the stream closes that one, and the first
// stays open for the search and the workers.
HeldReading *held_reading_begin(PosixSearch *ps, bool rewind) {
    HeldReading *r = static_cast<HeldReading *>(std::malloc(sizeof(HeldReading)));
    if (!r) return nullptr;
    int reader = fcntl(ps->held_fd, F_DUPFD_CLOEXEC, 0);
    r->dir = reader >= 0 && (!rewind || lseek(reader, 0, SEEK_SET) == 0) ? fdopendir(reader) : nullptr;
    if (!r->dir) {
        if (reader >= 0) close(reader);
        std::free(r);
        return nullptr;
    }
    return r;
}

bool held_reading_next(HeldReading *r, const char **name, RecordedKind *type, ino_t *ino, bool *failed) {
    errno = 0;
    struct dirent *d = readdir(r->dir);
    // The end of the directory leaves errno alone; a failure sets it.
    if (!d) {
        *failed = errno != 0;
        return false;
    }
    *name = d->d_name;
    *type = recorded_kind(d);
    *ino = d->d_ino;
    return true;
}

void held_reading_end(HeldReading *r) {
    closedir(r->dir);
    std::free(r);
}

// Reads the entries of the directory fd into buffer (size bytes) as records of
// ahead_head and the name. true: all of them are there, *used bytes. false: reading
// failed, or *too_many: they don't all fit.
bool read_entries(int fd, unsigned char *buffer, size_t size, size_t *used_out, bool *too_many) {
    *too_many = false;
    size_t used = 0;
    // Read through a second descriptor: closing the stream closes that one, and the
    // first stays open for the search and the workers.
    int reader = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR *dir = reader >= 0 ? fdopendir(reader) : nullptr;
    if (!dir) {
        if (reader >= 0) close(reader);
        return false;
    }
    bool whole;
    for (;;) {
        errno = 0;
        struct dirent *d = readdir(dir);
        if (!d) {
            whole = errno == 0;
            break;
        }
        size_t n = std::strlen(d->d_name) + 1;
        if (ahead_head + n > size - used) {
            whole = false;
            *too_many = true;
            break;
        }
        const ino_t ino = d->d_ino;
        std::memcpy(buffer + used, &ino, sizeof ino);
        buffer[used + sizeof ino] = static_cast<unsigned char>(recorded_kind(d));
        std::memcpy(buffer + used + ahead_head, d->d_name, n);
        used += ahead_head + n;
    }
    closedir(dir);
    if (!whole) return false;
    *used_out = used;
    return true;
}
