// The POSIX backend's answers from one reading of a directory: which of its names a
// list's "NAME." could stand for twice, and which it records as regular files, so a
// check asks the file system once a directory, not once a name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "host/host_impl.h"
#include "host/posix/posix_impl.h"

namespace {

// Adds name and its terminator, and room for more bytes, to out; false when it does not fit.
bool add_name(char *out, size_t size, size_t *used, const char *name, size_t n, size_t more) {
    if (n + 1 + more > size - *used) return false;
    std::memcpy(out + *used, name, n + 1);
    *used += n + 1 + more;
    return true;
}

// The names of the directory fd reads: false when reading it failed.
bool read_names(int fd, bool rewind, DirNames *names) {
    PosixSearch *ps = new_search("", 0, "*.*");
    if (!ps) return false;
    ps->held_fd = fd;
    HeldReading *r = held_reading_begin(ps, rewind);
    bool whole = r != nullptr;
    while (whole) {
        const char *name;
        RecordedKind type;
        ino_t ino;
        bool failed = false;
        if (!held_reading_next(r, &name, &type, &ino, &failed)) {
            whole = !failed;
            break;
        }
        const size_t n = std::strlen(name);
        if (names->twins_known && is_dotless_twin(name, n))
            names->twins_known = add_name(names->twins, names->twins_size, &names->twins_used, name, n, 1);
        if (names->regular_known) {
            if (type == kind_unknown)
                names->regular_known = false;
            else if (type == kind_regular)
                names->regular_known = add_name(names->regular, names->regular_size, &names->regular_used, name, n, 0);
        }
    }
    if (r) held_reading_end(r);
    std::free(ps);
    if (!whole) return false;
    // Few names end in a dot: the name without it is looked up for each, as spelled.
    char bare[PATH_MAX];
    for (size_t i = 0; names->twins_known && i < names->twins_used;) {
        const size_t n = std::strlen(names->twins + i);
        std::memcpy(bare, names->twins + i, n - 1);
        bare[n - 1] = '\0';
        struct stat st;
        names->twins[i + n + 1] = posix_calls.status_at(fd, bare, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 1 : 0;
        i += n + 2;
    }
    return true;
}

}  // namespace

void dir_names(const DirHandle *d, DirNames *names) {
    names->twins_used = names->regular_used = 0;
    names->twins_known = true;
    names->regular_known = names->regular != nullptr;
    const int *held = d ? static_cast<const int *>(d->impl) : nullptr;
    bool read = false;
    if (held) {
        read = read_names(*held, held_read_before(d, true), names);
    } else {
        const int fd = posix_calls.open_at(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            read = read_names(fd, false, names);
            (void)close(fd);
        }
    }
    if (!read) names->twins_known = names->regular_known = false;
}
