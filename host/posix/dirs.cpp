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
#include "host/posix/posix_impl.h"

// ---- Directories for the workers ----------------------------------------------------

namespace {

// One descriptor per directory whose files are still to be read, per directory read
// ahead and per level of a walk by handles; handles of one directory share its slot, and
// the last one closed closes the descriptor. 0 handles: the slot is free.
constexpr unsigned dir_slots = dir_handle_limit;
int dir_fds[dir_slots];
SlotTable<unsigned, dir_slots> dir_used;
// The slot's descriptor has been read from: a search of it goes back to its start first.
bool dir_read_from[dir_slots];
// Descriptors whose closing is held back, each as its number + 1 (0: none).
std::atomic<bool> closes_held{false};
SlotTable<int, dir_closes_held> held_closes;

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
    const int i = dir_used.claim(1);
    if (i < 0) return nullptr;
    dir_read_from[i] = false;
    return &dir_fds[i];
}

void give_back_dir_slot(int *slot) { dir_used.release(static_cast<unsigned>(slot - dir_fds)); }

// The identity of an open directory, by a look-up of "." in it: that needs the right to
// search it, which entering a directory needs too, where reading its entries does not.
bool searchable(int fd, struct stat *st) { return posix_calls.status_at(fd, ".", st, 0) == 0 && S_ISDIR(st->st_mode); }

// Opens name in at as a directory that may be entered, without following a final link.
// The descriptor, or -1.
int open_enterable(int at, const char *name, struct stat *st) {
    int fd = posix_calls.open_at(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (!searchable(fd, st)) {
        close(fd);
        return -1;
    }
    return fd;
}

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
    // Only as the walk would enter it by its handle: a link is entered by switching,
    // which tells where it leads, and a directory that can't be searched is not entered.
    struct stat st;
    int fd = open_enterable(*at, name, &st);
    size_t used = 0;
    bool too_many = false;
    if (fd < 0 || !read_entries(fd, buffer, size, &used, &too_many)) {
        if (fd >= 0) close(fd);
        give_back_dir_slot(slot);
        return too_many ? 2 : 1;
    }
    *slot = fd;
    dir_read_from[slot - dir_fds] = true;
    a->dir.impl = slot;
    a->id = identity_of(st);
    a->length = used;
    return 0;
}

void dir_ahead_close(DirAhead *a) { dir_handle_close(&a->dir); }

void dir_handle_close(DirHandle *d) {
    int *slot = static_cast<int *>(d->impl);
    if (!slot) return;
    d->impl = nullptr;
    // Read before the slot may go to another directory; the number stays this one's
    // until it is closed.
    const int fd = *slot;
    if (dir_used[slot - dir_fds].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (closes_held.load(std::memory_order_relaxed) && held_closes.claim(fd + 1, std::memory_order_seq_cst) >= 0) return;
    (void)close(fd);
}

void dir_handles_hold_closes(bool on) {
    closes_held.store(on);
    if (!on) dir_handles_close_held();
}

void dir_handles_close_held() {
    for (std::atomic<int> &held : held_closes.slots)
        if (held.load(std::memory_order_relaxed) != 0)
            if (const int fd = held.exchange(0)) (void)close(fd - 1);
}

FileSystemKind dir_file_system(const DirHandle *d) {
    const int *slot = static_cast<const int *>(d->impl);
    return file_system_of_fd(slot ? *slot : -1);
}

int dir_handle_share(const DirHandle *d, DirHandle *to) {
    int *slot = static_cast<int *>(d->impl);
    to->impl = slot;
    if (!slot) return 1;
    dir_used[slot - dir_fds].fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int dir_handle_enter(const DirHandle *parent, const char *name, DirHandle *child, DirIdentity *id) {
    child->impl = nullptr;
    const int *at = parent ? static_cast<const int *>(parent->impl) : nullptr;
    int *slot = take_dir_slot();
    if (!slot) return 1;
    struct stat st;
    int fd = open_enterable(at ? *at : AT_FDCWD, name, &st);
    if (fd < 0) {
        give_back_dir_slot(slot);
        return 1;
    }
    *slot = fd;
    child->impl = slot;
    *id = identity_of(st);
    return 0;
}

bool dir_handle_names(const DirHandle *parent, const char *name, const DirIdentity &id) {
    const int *at = static_cast<const int *>(parent->impl);
    struct stat st;
    return at && posix_calls.status_at(*at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
           is_identity(st, id);
}

bool held_read_before(const DirHandle *d, bool reading) {
    const int *slot = static_cast<const int *>(d->impl);
    bool &read = dir_read_from[slot - dir_fds];
    const bool before = read;
    read = read || reading;
    return before;
}

bool dir_handle_reaches(const DirHandle *d, const char *) { return d->impl != nullptr; }

int search_entry_identity(const DirSearch *s, DirIdentity *id) {
    const PosixSearch *ps = static_cast<const PosixSearch *>(s->handle);
    if (!ps || !ps->id_known) return 1;
    *id = ps->id;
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
        describe_dangling(look, e);
    } else {
        if (plain && !link && S_ISREG(st.st_mode)) {
            *plain = true;
            *size = static_cast<uint64_t>(st.st_size);
        }
        describe_status(look, st, e);
        *id = identity_of(st);
        *id_known = true;
    }
    return admitted(e->attrib, mask) ? 0 : search_none;
}

void close_dir_handles() {
    for (unsigned i = 0; i < dir_slots; ++i) {
        if (!dir_used[i].load()) continue;
        (void)close(dir_fds[i]);
        dir_used[i].store(0);
    }
}
