// The POSIX backend's directory handles for the workers: descriptors of directories that
// stay valid while the working directory moves, directories read ahead, and the exact
// look-up of a name in one.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "host/host_impl.h"
#include "host/posix_impl.h"

// ---- Directories for the workers ----------------------------------------------------

namespace {

// One descriptor per directory whose files are still to be read, and per directory read
// ahead; a directory is entered far more slowly than its handle is given back, so few
// are open at once.
constexpr unsigned dir_slots = dir_handle_limit;
int dir_fds[dir_slots];
std::atomic<bool> dir_used[dir_slots];

}  // namespace

bool host_spare_descriptors(unsigned n) {
    struct rlimit limit;
    // A limit that can't be read is no small one as far as anybody knows.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
    // Far above what the process could hold open already.
    constexpr rlim_t plenty = 4096;
    if (limit.rlim_cur >= n + plenty) return true;
    // Counted, which is cheaper than opening them to see.
    rlim_t open_now = 0;
    for (rlim_t fd = 0; fd < limit.rlim_cur; ++fd)
        if (fcntl(static_cast<int>(fd), F_GETFD) != -1) ++open_now;
    return limit.rlim_cur - open_now >= n;
}

namespace {

// A free slot for a directory's descriptor, taken; nullptr when none is left.
int *take_dir_slot() {
    for (unsigned i = 0; i < dir_slots; ++i) {
        bool expected = false;
        if (dir_used[i].load(std::memory_order_relaxed) ||
            !dir_used[i].compare_exchange_strong(expected, true, std::memory_order_acquire))
            continue;
        return &dir_fds[i];
    }
    return nullptr;
}

void give_back_dir_slot(int *slot) { dir_used[slot - dir_fds].store(false, std::memory_order_release); }

}  // namespace

int dir_handle_open(DirHandle *d, const DirSearch *reading) {
    d->impl = nullptr;
    const PosixSearch *ps = reading ? static_cast<const PosixSearch *>(reading->handle) : nullptr;
    const int searched = ps && !ps->folder[0] ? searched_fd(ps) : -1;
    int *slot = take_dir_slot();
    if (!slot) return 1;
    int fd = searched >= 0 ? fcntl(searched, F_DUPFD_CLOEXEC, 0) : open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        give_back_dir_slot(slot);
        return 1;
    }
    *slot = fd;
    d->impl = slot;
    return 0;
}

int dir_read_ahead(const DirHandle *parent, const char *name, unsigned char *buffer, size_t size, DirAhead *a) {
    a->dir.impl = nullptr;
    a->entries = buffer;
    a->length = 0;
    const int *at = static_cast<const int *>(parent->impl);
    if (!at) return 1;
    int *slot = take_dir_slot();
    if (!slot) return 1;
    // Followed where it is a link, as entering it follows it.
    int fd = openat(*at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    int reader = -1;
    DIR *dir = nullptr;
    // Read through a second descriptor: closing the stream closes that one, and the
    // first stays open for the search and the workers.
    if (fd < 0 || fstat(fd, &st) != 0 || (reader = fcntl(fd, F_DUPFD_CLOEXEC, 0)) < 0 ||
        !(dir = fdopendir(reader))) {
        if (reader >= 0) close(reader);
        if (fd >= 0) close(fd);
        give_back_dir_slot(slot);
        return 1;
    }
    size_t used = 0;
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
            break;
        }
        const ino_t ino = d->d_ino;
        std::memcpy(buffer + used, &ino, sizeof ino);
        buffer[used + sizeof ino] = static_cast<unsigned char>(recorded_kind(d));
        std::memcpy(buffer + used + ahead_head, d->d_name, n);
        used += ahead_head + n;
    }
    closedir(dir);
    if (!whole) {
        close(fd);
        give_back_dir_slot(slot);
        return 1;
    }
    *slot = fd;
    a->dir.impl = slot;
    a->id.volume = static_cast<uint64_t>(st.st_dev);
    a->id.index = static_cast<uint64_t>(st.st_ino);
    a->length = used;
    return 0;
}

void dir_ahead_close(DirAhead *a) { dir_handle_close(&a->dir); }

void dir_handle_close(DirHandle *d) {
    int *fd = static_cast<int *>(d->impl);
    if (!fd) return;
    (void)close(*fd);
    d->impl = nullptr;
    give_back_dir_slot(fd);
}

bool dir_handle_reaches(const DirHandle *d, const char *) { return d->impl != nullptr; }

int search_entry_identity(const DirSearch *s, DirIdentity *id) {
    const PosixSearch *ps = static_cast<const PosixSearch *>(s->handle);
    if (!ps || !ps->id_known) return 1;
    id->volume = static_cast<uint64_t>(ps->dev);
    id->index = static_cast<uint64_t>(ps->ino);
    return 0;
}

int look_up_in_directory(const DirHandle *d, const char *name, unsigned mask, DirEntry *e,
                         DirIdentity *id, bool *id_known, bool *plain, uint64_t *size) {
    *id_known = false;
    if (plain) *plain = false;
    const int *dir_fd = static_cast<const int *>(d->impl);
    if (!dir_fd) return search_failed;
    const int dir = *dir_fd;
    char look[path_buffer_size];
    size_t n = std::strlen(name);
    if (n == 0 || n >= sizeof look) return search_none;
    std::memcpy(look, name, n + 1);
    struct stat st;
    bool link = false;
    const int r = look_up_exact(dir, look, &st, &link);
    if (r == search_none || r == search_failed) return r;
    if (!set_name(look, e)) return search_none;
    if (r == looked_up_dangling) {
        // A dangling link (or a loop of links) is shown and never opened.
        e->size = 0;
        e->large = false;
        e->attrib = attr_device | (look[0] == '.' ? unsigned{attr_hidden} : 0u);
    } else {
        if (plain && !link && S_ISREG(st.st_mode)) {
            *plain = true;
            *size = static_cast<uint64_t>(st.st_size);
        }
        describe_status(look, st, e);
        id->volume = static_cast<uint64_t>(st.st_dev);
        id->index = static_cast<uint64_t>(st.st_ino);
        *id_known = true;
    }
    return admitted(e->attrib, mask) ? 0 : search_none;
}

void close_dir_handles() {
    for (unsigned i = 0; i < dir_slots; ++i) {
        if (!dir_used[i].load()) continue;
        (void)close(dir_fds[i]);
        dir_used[i].store(false);
    }
}
