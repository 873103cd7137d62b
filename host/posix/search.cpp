// The POSIX backend's directory search: the DOS search's entries from a directory's
// entries and their status, links followed, names that can't be described shown as such.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "host/host_impl.h"
#include "host/posix/posix_impl.h"

// ---- Directory search ----------------------------------------------------------------

int (*name_call_fault)(const char *name, NameCall call) = nullptr;

bool means_absent(int err) { return err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG; }
bool short_of_resources(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

// The system's calls on a name, through a test's faults: errno tells the error of a call
// that a fault made fail.
namespace {

bool faulted(const char *name, NameCall call) {
    int err = name_call_fault ? name_call_fault(name, call) : 0;
    if (err) errno = err;
    return err != 0;
}

}  // namespace
int name_fstatat(int dir, const char *name, struct stat *st, int flags) {
    return faulted(name, name_status) ? -1 : fstatat(dir, name, st, flags);
}
int name_openat(int dir, const char *name, int flags) {
    return faulted(name, name_open) ? -1 : openat(dir, name, flags);
}
int system_fstat(int fd, struct stat *st) { return fstat(fd, st); }
ssize_t system_read(int fd, void *buf, size_t size) { return read(fd, buf, size); }
ssize_t system_pread(int fd, void *buf, size_t size, off_t offset) { return pread(fd, buf, size, offset); }

DirIdentity identity_of(const struct stat &st) {
    return DirIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool is_identity(const struct stat &st, const DirIdentity &id) {
    return static_cast<uint64_t>(st.st_dev) == id.volume && static_cast<uint64_t>(st.st_ino) == id.index;
}

unsigned hidden_by_name(const char *name) { return name[0] == '.' ? unsigned{attr_hidden} : 0u; }

bool leads_nowhere(int err, const struct stat &own) {
    return S_ISLNK(own.st_mode) && (means_absent(err) || err == ELOOP);
}

void describe_dangling(const char *name, DirEntry *e) {
    e->size = 0;
    e->large = false;
    e->time = FileTime{};
    e->attrib = attr_device | hidden_by_name(name);
}

// The attributes and size of an entry from the status of what it names.
void describe_status(const char *name, const struct stat &st, DirEntry *e) {
    e->time.seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    e->time.nanoseconds = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    e->time.known = true;
    e->size = static_cast<uint32_t>(static_cast<uint64_t>(st.st_size));
    e->large = (static_cast<uint64_t>(st.st_size) >> 32) != 0;
    if (S_ISDIR(st.st_mode)) {
        e->size = 0;
        e->large = false;
        e->attrib = attr_directory;
    } else if (S_ISREG(st.st_mode)) {
        e->attrib = attr_archive;
    } else {
        e->size = 0;
        e->large = false;
        e->attrib = attr_device;
    }
    if (!(st.st_mode & S_IWUSR)) e->attrib |= attr_read_only;
    e->attrib |= hidden_by_name(name);
}

int look_up_exact(int dir, char *name, struct stat *st, bool *link) {
    struct stat own;
    const size_t n = std::strlen(name);
    if (n > 1 && name[n - 1] == '.' && posix_calls.status_at(dir, name, &own, AT_SYMLINK_NOFOLLOW) != 0 && means_absent(errno))
        name[n - 1] = '\0';
    if (posix_calls.status_at(dir, name, &own, AT_SYMLINK_NOFOLLOW) != 0) return means_absent(errno) ? search_none : search_failed;
    *link = S_ISLNK(own.st_mode);
    if (!*link) {
        *st = own;
        return 0;
    }
    if (posix_calls.status_at(dir, name, st, 0) == 0) return 0;
    *st = own;
    return looked_up_dangling;
}

bool set_name(const char *name, DirEntry *e) {
    size_t len = std::strlen(name);
    if (len >= sizeof e->name) return false;
    std::memcpy(e->name, name, len + 1);
    return true;
}

bool join(char *out, const char *folder, const char *name) {
    size_t a = std::strlen(folder), b = std::strlen(name);
    if (a + b + 1 > PATH_MAX - 1) return false;
    std::memcpy(out, folder, a);
    std::memcpy(out + a, name, b + 1);
    return true;
}

int searched_fd(const PosixSearch *ps) {
    if (ps->dir) return dirfd(ps->dir);
    return ps->held_fd;
}

RecordedKind kind_of_type(unsigned type) {
    switch (type) {
    case DT_UNKNOWN: return kind_unknown;
    case DT_DIR: return kind_directory;
    case DT_REG: return kind_regular;
    case DT_LNK: return kind_link;
    default: return kind_other;
    }
}

RecordedKind recorded_kind(const struct dirent *d) { return kind_of_type(d->d_type); }

bool is_dotless_twin(const char *name, size_t n) {
    return n >= 2 && name[n - 1] == '.' && !std::memchr(name, '.', n - 1);
}

// Notes name if it is a dotless name's twin ("NAME."); false once they no longer fit.
bool note_dotted(PosixSearch *ps, const char *name) {
    const size_t n = std::strlen(name);
    if (!is_dotless_twin(name, n)) return true;
    if (n + 1 > sizeof ps->dotted - ps->dotted_used) return false;
    std::memcpy(ps->dotted + ps->dotted_used, name, n + 1);
    ps->dotted_used += n + 1;
    return true;
}

namespace {

// "*" and "?" as on Windows, where "*.*" finds names without a dot too.
bool pattern_matches(const char *pattern, const char *name) {
    return std::strcmp(pattern, "*.*") == 0 || wildcard_matches(pattern, name, false);
}

bool has_wildcards(const char *s) { return std::strpbrk(s, "*?") != nullptr; }

void note_identity(PosixSearch *ps, const struct stat &st) {
    ps->id_known = true;
    ps->id = identity_of(st);
}

// A link to nothing (or a loop of links) has no identity of its own.
void describe_dangling(const char *name, PosixSearch *ps, DirEntry *e) {
    describe_dangling(name, e);
    ps->id_known = false;
}

// A name whose status can't be read (a link whose target the user can't reach, a file
// system that fails) is no file that isn't there: it is shown, as a file that can't be
// opened, so a listing names it and counts it, and the rest of the directory is still
// searched.
void describe_unknown(const char *name, PosixSearch *ps, DirEntry *e) {
    e->size = 0;
    e->large = false;
    e->time = FileTime{};
    e->attrib = attr_archive | attr_unknown | hidden_by_name(name);
    ps->id_known = false;
}

// Fills the entry from the file a path names; links are followed, and nothing is opened.
// 0: e is filled (from *st, unless the name is a link to nothing or its status can't be
// read). search_none: no such name.
int describe(int at, const char *path, const char *name, PosixSearch *ps, DirEntry *e,
             struct stat *st) {
    if (!set_name(name, e)) return search_none;
    if (posix_calls.status_at(at, path, st, 0) != 0) {
        const int err = errno;
        // A dangling link (or a loop of links) is shown and never opened; a name that
        // isn't there at all is not shown.
        if (posix_calls.status_at(at, path, st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (means_absent(errno)) return search_none;
            describe_unknown(name, ps, e);
        } else if (leads_nowhere(err, *st)) {
            describe_dangling(name, ps, e);
        } else {
            describe_unknown(name, ps, e);
        }
        return 0;
    }
    describe_status(name, *st, e);
    note_identity(ps, *st);
    return 0;
}


void drop_ready(PosixSearch *ps) {
    if (ps->ready_fd >= 0) close(ps->ready_fd);
    ps->ready_fd = -1;
}

// Describes name (relative to dir), which the directory shows as a regular file, by
// opening it: the open and its status call tell the size as well, and the file is
// looked up by name once, not twice. True: e is filled, and a regular file stays open
// for open_entry. False: it could not be opened or its status not read; the caller
// describes it by name instead. Without following a final link, an entry that the
// directory shows as a regular file can't turn into a device here.
bool describe_open(int dir, const char *name, PosixSearch *ps, DirEntry *e) {
    if (!set_name(name, e)) return false;
    int fd = posix_calls.open_at(dir, name, read_open_flags | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st;
    if (posix_calls.status(fd, &st) != 0) {
        close(fd);
        return false;
    }
    describe_status(name, st, e);
    note_identity(ps, st);
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return true;
    }
    ps->ready_fd = fd;
    ps->ready_size = static_cast<uint64_t>(st.st_size);
    return true;
}

constexpr unsigned search_hints = search_to_read | search_directories_only | search_undescribed;

bool may_be_output(ino_t ino);

bool is_dot_name(const char *name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

int finish(DirSearch *s, int result) {
    dir_search_end(s);
    return result;
}

// True when the search lists a directory's entries; false for an exact look-up.
bool lists(const PosixSearch *ps) { return ps->dir || ps->from_ahead || ps->held; }


// The next entry of the directory searched: from the system, or from what was read
// ahead. false: none is left; *failed tells whether reading failed.
bool next_entry(PosixSearch *ps, const char **name, RecordedKind *type, ino_t *ino, bool *failed) {
    *failed = false;
    if (ps->held) return held_reading_next(ps->held, name, type, ino, failed);
    if (ps->from_ahead) {
        if (ps->ahead_at >= ps->ahead_end) return false;
        std::memcpy(ino, ps->ahead_at, sizeof *ino);
        *type = static_cast<RecordedKind>(ps->ahead_at[sizeof *ino]);
        *name = reinterpret_cast<const char *>(ps->ahead_at + ahead_head);
        ps->ahead_at += ahead_head + std::strlen(*name) + 1;
        return true;
    }
    errno = 0;
    struct dirent *d = readdir(ps->dir);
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

int step(DirSearch *s) {
    PosixSearch *ps = static_cast<PosixSearch *>(s->handle);
    if (!ps) return search_none;
    char path[PATH_MAX];
    struct stat st;
    const bool to_read = (s->mask & search_to_read) != 0;
    ps->id_known = false;
    ps->undescribed = false;
    drop_ready(ps);
    if (!lists(ps)) {
        if (!ps->exact_pending) return finish(s, search_none);
        ps->exact_pending = false;
        // Only a name that exists is found: a link to nothing exists, a missing name not.
        // A name that can't be opened is still found, and open_entry says so. Nothing is
        // opened here: the status tells the kind first.
        if (!join(path, ps->folder, ps->name_pattern)) return finish(s, search_none);
        const size_t spelled = std::strlen(path);
        int r = look_up_exact(AT_FDCWD, path, &st, &ps->through_link);
        if (std::strlen(path) < spelled) ps->name_pattern[std::strlen(ps->name_pattern) - 1] = '\0';
        if (r == search_none || r == search_failed) return finish(s, r);
        if (!set_name(ps->name_pattern, &s->entry)) return finish(s, search_none);
        if (r == looked_up_dangling) {
            // A dangling link (or a loop of links) is shown and never opened.
            describe_dangling(ps->name_pattern, ps, &s->entry);
        } else {
            describe_status(ps->name_pattern, st, &s->entry);
            note_identity(ps, st);
            ps->looked_up_size = static_cast<uint64_t>(st.st_size);
        }
        if (!admitted(s->entry.attrib, s->mask)) return finish(s, search_none);
        return 0;
    }
    for (;;) {
        const char *d_name;
        RecordedKind type;
        ino_t d_ino;
        bool failed;
        if (!next_entry(ps, &d_name, &type, &d_ino, &failed)) return finish(s, failed ? search_failed : search_none);
        if (!pattern_matches(ps->name_pattern, d_name)) continue;
        const unsigned hidden = hidden_by_name(d_name);
        if ((s->mask & search_directories_only) && type != kind_directory && type != kind_link &&
            type != kind_unknown)
            continue;
        if (type == kind_directory && !admitted(attr_directory | hidden, s->mask)) continue;
        if (type == kind_directory && (is_dot_name(d_name) || (s->mask & search_hints))) {
            // Taken from the directory's own record, without a look at the directory, so
            // without its read-only bit: every directory has "." and "..", and nobody asks
            // more of them than that they are directories; nor does a caller that gave
            // a hint, who only walks into the directories it is given.
            if (!set_name(d_name, &s->entry)) continue;
            s->entry.size = 0;
            s->entry.large = false;
            s->entry.time = FileTime{};
            s->entry.attrib = attr_directory | hidden;
            return 0;
        }
        // The file standard output writes to is looked at, so the caller can tell it.
        if ((s->mask & search_undescribed) && type == kind_regular && admitted(attr_archive | hidden, s->mask) &&
            !may_be_output(d_ino)) {
            if (!set_name(d_name, &s->entry)) continue;
            s->entry.size = 0;
            s->entry.large = false;
            s->entry.time = FileTime{};
            s->entry.attrib = attr_archive | hidden;
            ps->undescribed = true;
            return 0;
        }
        if (!join(path, ps->folder, d_name)) continue;
        if (to_read && type == kind_regular && admitted(hidden, s->mask) &&
            describe_open(searched_fd(ps), d_name, ps, &s->entry)) {
            if (admitted(s->entry.attrib, s->mask)) return 0;
            drop_ready(ps);
            continue;
        }
        // Where the search looked: a pattern's folder from the working directory, else
        // the directory it reads, which the working directory need not be.
        const bool in_folder = ps->folder[0] || searched_fd(ps) < 0;
        int r = describe(in_folder ? AT_FDCWD : searched_fd(ps), in_folder ? path : d_name, d_name, ps,
                         &s->entry, &st);
        // Gone since the directory was read: it is no longer there to be listed.
        if (r == search_none) continue;
        if (r != 0) return finish(s, r);
        if (admitted(s->entry.attrib, s->mask)) return 0;
    }
}

// The file standard output writes to, read once: a list redirected into the tree it lists
// is met by the walk that writes it.
struct OutputIdentity {
    bool read = false;
    bool is_file = false;
    DirIdentity id;
};
OutputIdentity output_identity;

}  // namespace

PosixSearch *new_search(const char *folder, size_t folder_len, const char *name) {
    PosixSearch *ps = static_cast<PosixSearch *>(std::malloc(sizeof(PosixSearch)));
    if (!ps) return nullptr;
    std::memcpy(ps->folder, folder, folder_len);
    ps->folder[folder_len] = '\0';
    std::strcpy(ps->name_pattern, name);
    ps->dir = nullptr;
    ps->ahead_at = ps->ahead_end = nullptr;
    ps->from_ahead = false;
    ps->held_fd = -1;
    ps->held = nullptr;
    ps->dotted_known = false;
    ps->dotted_used = 0;
    ps->exact_pending = false;
    ps->id_known = false;
    ps->ready_fd = -1;
    ps->through_link = false;
    ps->undescribed = false;
    return ps;
}

int dir_search_begin(DirSearch *s, const char *pattern, unsigned mask) {
    if (!search_take_pattern(s, pattern, mask)) return search_none;

    const char *slash = std::strrchr(pattern, '/');
    const char *name = slash ? slash + 1 : pattern;
    if (!name[0]) return search_none;
    size_t folder_len = slash ? static_cast<size_t>(slash - pattern + 1) : 0;
    PosixSearch *ps = new_search(pattern, folder_len, name);
    if (!ps) return search_failed;

    if (has_wildcards(name) && !(mask & search_exact_name)) {
        ps->dir = opendir(folder_len ? ps->folder : ".");
        if (!ps->dir) {
            int err = errno;
            std::free(ps);
            // A folder that isn't there holds no match; one that can't be read (or no
            // descriptor or memory for reading it) is a search that failed.
            return means_absent(err) ? search_none : search_failed;
        }
    } else {
        // Looked up as spelled (look_up_exact), when the search steps to it.
        ps->exact_pending = true;
    }
    s->handle = ps;
    return step(s);
}

int dir_search_begin_ahead(DirSearch *s, unsigned mask, const DirAhead *a, const DirHandle *dir) {
    const int *fd = static_cast<const int *>(dir->impl);
    if (!search_take_pattern(s, "*.*", mask) || !fd) return search_none;
    PosixSearch *ps = new_search("", 0, "*.*");
    if (!ps) return search_failed;
    ps->ahead_at = a->entries;
    ps->ahead_end = a->entries + a->length;
    ps->from_ahead = true;
    ps->held_fd = *fd;
    // Every entry is at hand: its twins are known before the first is given out.
    ps->dotted_known = true;
    for (const unsigned char *at = ps->ahead_at; at < ps->ahead_end && ps->dotted_known;) {
        const char *name = reinterpret_cast<const char *>(at + ahead_head);
        ps->dotted_known = note_dotted(ps, name);
        at += ahead_head + std::strlen(name) + 1;
    }
    s->handle = ps;
    return step(s);
}

const char *dir_ahead_next_subdirectory(const DirAhead *a, size_t *at) {
    while (*at < a->length) {
        const unsigned char *record = a->entries + *at;
        const char *name = reinterpret_cast<const char *>(record + ahead_head);
        *at += ahead_head + std::strlen(name) + 1;
        if (static_cast<RecordedKind>(record[sizeof(ino_t)]) == kind_directory && !is_dot_name(name)) return name;
    }
    return nullptr;
}

int dir_search_begin_in(DirSearch *s, const DirHandle *d, unsigned mask) {
    const int *fd = d ? static_cast<const int *>(d->impl) : nullptr;
    if (!fd) return dir_search_begin(s, "*.*", mask);
    if (!search_take_pattern(s, "*.*", mask)) return search_none;
    PosixSearch *ps = new_search("", 0, "*.*");
    if (!ps) return search_failed;
    ps->held_fd = *fd;
    // From the directory's start, also when it was read before (the second pass).
    ps->held = held_reading_begin(ps, held_read_before(d, true));
    if (!ps->held) {
        std::free(ps);
        return search_failed;
    }
    s->handle = ps;
    return step(s);
}

int dir_search_next(DirSearch *s) { return step(s); }

void dir_search_end(DirSearch *s) {
    PosixSearch *ps = static_cast<PosixSearch *>(s->handle);
    if (!ps) return;
    drop_ready(ps);
    if (ps->dir) closedir(ps->dir);
    if (ps->held) held_reading_end(ps->held);
    std::free(ps);
    s->handle = nullptr;
}

namespace {

const OutputIdentity &read_output_identity() {
    OutputIdentity &out = output_identity;
    if (!out.read) {
        out.read = true;
        struct stat st;
        if (posix_calls.status(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
            out.is_file = true;
            out.id = identity_of(st);
        }
    }
    return out;
}

// The directory's inode number of an entry is that of the file unless something is
// mounted on it, which a regular file hardly ever is; one on another device only costs
// a look.
bool may_be_output(ino_t ino) {
    const OutputIdentity &out = read_output_identity();
    return out.is_file && out.id.index == static_cast<uint64_t>(ino);
}

}  // namespace

bool search_entry_undescribed(const DirSearch *s) {
    const PosixSearch *ps = static_cast<const PosixSearch *>(s->handle);
    return ps && ps->undescribed;
}

bool search_entry_is_standard_output(const DirSearch *s) {
    const OutputIdentity &out = read_output_identity();
    const PosixSearch *ps = static_cast<const PosixSearch *>(s->handle);
    return out.is_file && ps && ps->id_known && ps->id.volume == out.id.volume && ps->id.index == out.id.index;
}

bool name_exists_as_spelled(const char *name) {
    struct stat st;
    return posix_calls.status_at(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool search_holds_name(const DirSearch *s, const char *name) {
    const PosixSearch *ps = static_cast<const PosixSearch *>(s->handle);
    if (ps && ps->dotted_known) {
        const size_t n = std::strlen(name);
        // Only a dotless name's twin is noted; anything else is looked up.
        if (is_dotless_twin(name, n)) {
            for (size_t at = 0; at < ps->dotted_used; at += std::strlen(ps->dotted + at) + 1)
                if (std::strcmp(ps->dotted + at, name) == 0) return true;
            return false;
        }
    }
    struct stat st;
    if (!ps || ps->folder[0] || searched_fd(ps) < 0) {
        char path[PATH_MAX];
        return join(path, ps ? ps->folder : "", name) && posix_calls.status_at(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    return posix_calls.status_at(searched_fd(ps), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}
