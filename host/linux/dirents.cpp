// Directories read by their descriptor on Linux: getdents64's raw records, which need no
// stream and no second descriptor, for the searches of held directories and for reading
// a directory ahead of the walk.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "host/posix/posix_impl.h"

namespace {

// The longest record the system gives for one entry: its head, a name of 255 bytes and
// the terminator, aligned to 8 bytes.
constexpr size_t largest_record = (offsetof(struct dirent64, d_name) + 256 + 7) / 8 * 8;
// A search's buffer of records.
constexpr size_t search_buffer_size = 32 * 1024;

}  // namespace

namespace {

ssize_t system_getdents(int fd, void *buf, size_t size) { return getdents64(fd, buf, size); }

}  // namespace

PosixCalls posix_calls = {name_openat, name_fstatat, system_fstat, system_read, system_pread, system_getdents};

struct HeldReading {
    int fd;
    // Records as the system gives them, a buffer at a time, and where the next one is.
    size_t at, length;
    bool ended;
    bool failed;  // reading it again from its start failed
    alignas(8) unsigned char raw[search_buffer_size];
};

namespace {

// Fills the buffer from where the directory's reading stands, as far as it goes or the
// buffer holds. false: reading failed.
bool fill_raw(HeldReading *r) {
    r->at = r->length = 0;
    while (!r->ended && search_buffer_size - r->length >= largest_record) {
        ssize_t n = posix_calls.records(r->fd, r->raw + r->length, search_buffer_size - r->length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) r->ended = true;
        r->length += static_cast<size_t>(n);
    }
    return true;
}

// Notes the twins among the records of buf (length bytes). false: they don't all fit.
bool note_dotted_records(PosixSearch *ps, const unsigned char *buf, size_t length) {
    for (size_t at = 0; at < length;) {
        const struct dirent64 *d = reinterpret_cast<const struct dirent64 *>(buf + at);
        if (!note_dotted(ps, d->d_name)) return false;
        at += d->d_reclen;
    }
    return true;
}

// Learns every twin of the directory, before the search gives out its first entry: the
// entries may come in any order, and a dotless name's entry is written as soon as it
// comes. One buffer usually holds the whole directory; a larger one is read through once
// for its twins, and then again from its start.
void learn_dotted(PosixSearch *ps, HeldReading *r) {
    ps->dotted_known = note_dotted_records(ps, r->raw, r->length);
    if (r->ended || !ps->dotted_known) return;
    alignas(8) unsigned char scratch[8192];
    for (;;) {
        ssize_t n = posix_calls.records(r->fd, scratch, sizeof scratch);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A failed reading is found again, and said, by the search itself.
            if (n < 0) ps->dotted_known = false;
            break;
        }
        if (!note_dotted_records(ps, scratch, static_cast<size_t>(n))) {
            ps->dotted_known = false;
            break;
        }
    }
    r->ended = false;
    if (lseek(r->fd, 0, SEEK_SET) != 0 || !fill_raw(r)) {
        // Read from the start again or not at all: the search fails where it stands.
        r->length = r->at = 0;
        r->ended = true;
        ps->dotted_known = false;
        r->failed = true;
    }
}

}  // namespace

HeldReading *held_reading_begin(PosixSearch *ps, bool rewind) {
    HeldReading *r = static_cast<HeldReading *>(std::malloc(sizeof(HeldReading)));
    if (!r) return nullptr;
    r->fd = ps->held_fd;
    r->at = r->length = 0;
    r->ended = r->failed = false;
    if ((rewind && lseek(r->fd, 0, SEEK_SET) != 0) || !fill_raw(r)) {
        std::free(r);
        return nullptr;
    }
    learn_dotted(ps, r);
    return r;
}

bool held_reading_next(HeldReading *r, const char **name, RecordedKind *type, ino_t *ino, bool *failed) {
    if (r->at >= r->length) {
        if (!r->failed && r->ended) return false;
        if (r->failed || !fill_raw(r)) {
            *failed = true;
            return false;
        }
        if (r->length == 0) return false;
    }
    const struct dirent64 *d = reinterpret_cast<const struct dirent64 *>(r->raw + r->at);
    r->at += d->d_reclen;
    *name = d->d_name;
    *type = kind_of_type(d->d_type);
    *ino = static_cast<ino_t>(d->d_ino);
    return true;
}

void held_reading_end(HeldReading *r) { std::free(r); }

// Reads the entries of the directory fd into buffer (size bytes) as records of
// ahead_head and the name. true: all of them are there, *used bytes. false: reading
// failed, or *too_many: they don't all fit.
bool read_entries(int fd, unsigned char *buffer, size_t size, size_t *used_out, bool *too_many) {
    *too_many = false;
    size_t used = 0;
    alignas(8) unsigned char raw[8192];
    for (;;) {
        ssize_t n = posix_calls.records(fd, raw, sizeof raw);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        for (size_t at = 0; at < static_cast<size_t>(n);) {
            const struct dirent64 *d = reinterpret_cast<const struct dirent64 *>(raw + at);
            at += d->d_reclen;
            size_t len = std::strlen(d->d_name) + 1;
            if (ahead_head + len > size - used) {
                *too_many = true;
                return false;
            }
            const ino_t ino = static_cast<ino_t>(d->d_ino);
            std::memcpy(buffer + used, &ino, sizeof ino);
            buffer[used + sizeof ino] = static_cast<unsigned char>(kind_of_type(d->d_type));
            std::memcpy(buffer + used + ahead_head, d->d_name, len);
            used += ahead_head + len;
        }
    }
    *used_out = used;
    return true;
}
