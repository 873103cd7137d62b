// The POSIX backend: what stands in for drives, code pages, the console and console
// events on a host without them. No drive letters, "/" separates, code pages are the
// identity, the key wait uses the controlling terminal and breaks arrive as signals.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "host/host_impl.h"
#include "host/posix_impl.h"

const HostTraits host_traits = {false, false, '/', 125};

// ---- Process start -------------------------------------------------------------------

namespace {

// The C library takes a size without a buffer for a hint only and writes in blocks of its
// own choosing (4096 bytes); with a buffer of its own the stream goes out in these.
char list_buffer[512];

bool descriptor_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

}  // namespace

unsigned host_start_streams() {
    unsigned closed = 0;
    if (!descriptor_open(STDOUT_FILENO)) closed |= stream_out_closed;
    if (!descriptor_open(STDERR_FILENO)) closed |= stream_err_closed;
    // A closed descriptor is the next one open() gives out: the null device of the
    // message writer, or a list being read, would become standard output or input. Each
    // one closed is filled here, lowest first, as open() hands them out.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (descriptor_open(fd)) continue;
        int got = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (got >= 0 && got != fd) close(got);
    }
    // A console shows texts as they are written; a redirected list goes out in blocks.
    if (isatty(STDOUT_FILENO))
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    else
        std::setvbuf(stdout, list_buffer, _IOFBF, sizeof list_buffer);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    return closed;
}

int host_write_within(FILE *stream, const char *text, size_t length, unsigned ms) {
    const int fd = fileno(stream);
    struct stat st;
    std::clearerr(stream);
    // A file or a disk takes what it is given; only a reader can stall.
    if (fd < 0 || fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        bool ok = std::fwrite(text, 1, length, stream) == length;
        return std::fflush(stream) == 0 && ok && !std::ferror(stream) ? 0 : 1;
    }
    // Without blocking, and only once the reader can take more: the wait is poll's, and
    // its time is bounded. The flag belongs to the open file, which others may share, so
    // it is given back before the return.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        bool ok = std::fwrite(text, 1, length, stream) == length;
        return std::fflush(stream) == 0 && ok ? 0 : 1;
    }
    const uint64_t until = host_milliseconds() + ms;
    auto writable = [&]() {
        for (;;) {
            const uint64_t now = host_milliseconds();
            if (now >= until) return false;
            struct pollfd p = {fd, POLLOUT, 0};
            int r = poll(&p, 1, static_cast<int>(until - now));
            if (r > 0) return true;
            if (r == 0 || errno != EINTR) return false;
        }
    };
    // A block no larger than the stream's own buffer goes out in one write once poll says
    // the reader can take more (a pipe then has room for a whole block).
    constexpr size_t piece = sizeof list_buffer;
    int result = 0;
    size_t at = 0;
    for (bool first = true; result == 0 && (first || at < length); first = false) {
        if (!writable()) {
            result = 2;
            break;
        }
        if (!first) {
            size_t n = length - at < piece ? length - at : piece;
            if (std::fwrite(text + at, 1, n, stream) != n) result = 1;
            at += n;
        }
        errno = 0;
        if (result == 0 && std::fflush(stream) != 0) result = errno == EAGAIN || errno == EWOULDBLOCK ? 2 : 1;
    }
    const int error = errno;
    (void)fcntl(fd, F_SETFL, flags);
    if (result == 2) {
        std::clearerr(stream);
        (void)host_cut_stream(stream);
    }
    errno = error;
    return result;
}

int host_cut_stream(FILE *stream) {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return 1;
    int fd = fileno(stream);
    int rc = fd >= 0 && dup2(null, fd) == fd ? 0 : 1;
    close(null);
    return rc;
}

const char *host_command_line() { return nullptr; }

bool host_stream_is_terminal(int stream) { return isatty(stream == 1 ? STDOUT_FILENO : STDERR_FILENO) == 1; }

unsigned host_terminal_columns() {
    struct winsize ws;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

uint64_t host_milliseconds() {
    struct timespec t;
    if (clock_gettime(CLOCK_MONOTONIC, &t) != 0) return 0;
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

bool host_is_lead_byte(unsigned char) { return false; }

namespace {

bool take_program_path(const char *path, size_t n, char *buf, unsigned size) {
    if (n == 0 || n > path_part_limit || n >= size || path[0] != '/') return false;
    std::memcpy(buf, path, n);
    buf[n] = '\0';
    return true;
}

}  // namespace

int program_path(char *buf, unsigned size) {
    // The process file system's link to the running executable, under the names the
    // systems that have one give it (Linux, NetBSD, FreeBSD, Solaris).
    static const char *const links[] = {"/proc/self/exe", "/proc/curproc/exe",
                                        "/proc/curproc/file", "/proc/self/path/a.out"};
    char tmp[PATH_MAX];
    for (const char *link : links) {
        ssize_t n = readlink(link, tmp, sizeof tmp - 1);
        if (n > 0 && take_program_path(tmp, static_cast<size_t>(n), buf, size)) return 0;
    }
    // Without one the host can't tell. A guess (argv[0], the shell's "_") could name
    // another program, and registered commands would run that one.
    buf[0] = '\0';
    return 1;
}

bool host_slash_is_path(const char *arg) {
    if (arg[0] != '/') return false;
    if (std::strchr(arg + 1, '/')) return true;
    struct stat st;
    return stat(arg, &st) == 0;
}

void host_exit(int status) {
    std::exit(status);
}

void host_abort_run() { _exit(3); }

// ---- Directory search ----------------------------------------------------------------

int (*name_call_fault)(const char *name, NameCall call) = nullptr;

namespace {

// The system's calls on a name, through a test's faults: errno tells the error of a call
// that a fault made fail.
bool faulted(const char *name, NameCall call) {
    int err = name_call_fault ? name_call_fault(name, call) : 0;
    if (err) errno = err;
    return err != 0;
}
int name_stat(const char *path, struct stat *st) { return faulted(path, name_status) ? -1 : stat(path, st); }
int name_lstat(const char *path, struct stat *st) { return faulted(path, name_status) ? -1 : lstat(path, st); }
int name_fstatat(int dir, const char *name, struct stat *st, int flags) {
    return faulted(name, name_status) ? -1 : fstatat(dir, name, st, flags);
}
int name_openat(int dir, const char *name, int flags) {
    return faulted(name, name_open) ? -1 : openat(dir, name, flags);
}

struct PosixSearch {
    DIR *dir;                         // nullptr for a single exact-name look-up, or when
                                      // the entries were read ahead
    // Entries read ahead (dir_search_begin_ahead): the records left, and the directory's
    // own handle, which the search closes at its end.
    const unsigned char *ahead_at, *ahead_end;
    DirHandle ahead_dir;
    char folder[path_buffer_size];    // the pattern's directory part, "" for the working one
    char name_pattern[path_buffer_size];
    bool exact_pending;               // an exact-name look-up not yet delivered
    // What the current entry is, when its status was read: a file met twice under two
    // names (or through a link) is the same file, and a file opened for the entry must be
    // the one described.
    bool id_known;
    dev_t dev;
    ino_t ino;
    // The current entry, a regular file, opened as it was described (search_to_read);
    // -1 when none. open_entry takes it; the next step or the end closes it.
    int ready_fd;
    uint64_t ready_size;
    // An exact look-up: whether the name was a link, and the size its status showed.
    bool through_link;
    uint64_t looked_up_size;
    // The current entry came without a look at it (search_undescribed).
    bool undescribed;
};

// "*" and "?" as on Windows, letters without regard to ASCII case.
bool wild_match(const char *p, const char *s) {
    const char *star = nullptr;
    const char *resume = nullptr;
    while (*s) {
        if (*p == '*') {
            star = p++;
            resume = s;
        } else if (*p == '?' || (*p && ascii_upper(*p) == ascii_upper(*s))) {
            ++p;
            ++s;
        } else if (star) {
            p = star + 1;
            s = ++resume;
        } else {
            return false;
        }
    }
    while (*p == '*') ++p;
    return *p == '\0';
}

bool pattern_matches(const char *pattern, const char *name) {
    if (std::strcmp(pattern, "*.*") == 0) return true;
    return wild_match(pattern, name);
}

bool has_wildcards(const char *s) { return std::strpbrk(s, "*?") != nullptr; }

// The failures that only say the name is not there (or can't be, being too long).
bool means_absent(int err) { return err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG; }

// The attributes and size of an entry from the status of what it names.
void describe_status(const char *name, const struct stat &st, DirEntry *e) {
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
    if (name[0] == '.') e->attrib |= attr_hidden;
}

void note_identity(PosixSearch *ps, const struct stat &st) {
    ps->id_known = true;
    ps->dev = st.st_dev;
    ps->ino = st.st_ino;
}

// A link to nothing (or a loop of links) is shown like a special file, so it is never
// opened, and has no identity of its own.
void describe_dangling(const char *name, PosixSearch *ps, DirEntry *e) {
    e->size = 0;
    e->large = false;
    e->attrib = attr_device;
    if (name[0] == '.') e->attrib |= attr_hidden;
    ps->id_known = false;
}

// A name whose status can't be read (a link whose target the user can't reach, a file
// system that fails) is no file that isn't there: it is shown, as a file that can't be
// opened, so a listing names it and counts it, and the rest of the directory is still
// searched.
void describe_unknown(const char *name, PosixSearch *ps, DirEntry *e) {
    e->size = 0;
    e->large = false;
    e->attrib = attr_archive | attr_unknown;
    if (name[0] == '.') e->attrib |= attr_hidden;
    ps->id_known = false;
}

bool set_name(const char *name, DirEntry *e) {
    size_t len = std::strlen(name);
    if (len >= sizeof e->name) return false;
    std::memcpy(e->name, name, len + 1);
    return true;
}

// Fills the entry from the file a path names; links are followed, and nothing is opened.
// 0: e is filled (from *st, unless the name is a link to nothing or its status can't be
// read). search_none: no such name.
int describe(const char *path, const char *name, PosixSearch *ps, DirEntry *e,
             struct stat *st) {
    if (!set_name(name, e)) return search_none;
    if (name_stat(path, st) != 0) {
        const int err = errno;
        // A dangling link (or a loop of links) is shown and never opened; a name that
        // isn't there at all is not shown.
        if (name_lstat(path, st) != 0) {
            if (means_absent(errno)) return search_none;
            describe_unknown(name, ps, e);
        } else if (S_ISLNK(st->st_mode) && (means_absent(err) || err == ELOOP)) {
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

// Fills the entry of an exact look-up from the name's own status, and from what it links
// to only when it is a link: most names are none, and then open_entry can open the name
// without following a link, so that what it opens can't have become a device since.
// Results as describe's.
int describe_looked_up(const char *path, const char *name, PosixSearch *ps, DirEntry *e) {
    if (!set_name(name, e)) return search_none;
    struct stat st;
    if (name_lstat(path, &st) != 0) return means_absent(errno) ? search_none : search_failed;
    ps->through_link = S_ISLNK(st.st_mode);
    if (ps->through_link && name_stat(path, &st) != 0) {
        // A dangling link (or a loop of links) is shown and never opened.
        describe_dangling(name, ps, e);
        return 0;
    }
    describe_status(name, st, e);
    note_identity(ps, st);
    ps->looked_up_size = static_cast<uint64_t>(st.st_size);
    return 0;
}

// How a file that may be read is opened. Non-blocking, so a FIFO can't hold the run; on
// a regular file the flag changes nothing. Nothing is opened before its kind is known to
// be a regular file, though: opening a FIFO lets a writer that waits for a reader go on,
// and opening a device may do whatever the device does then.
constexpr int read_open_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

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
    int fd = name_openat(dir, name, read_open_flags | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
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

// The kind of an entry as the directory records it, where the C library tells it
// (d_type): it spares a status call for every entry a caller passes over. Elsewhere, and
// for a link or an unknown type, the entry is looked at.
enum RecordedKind { kind_unknown, kind_directory, kind_regular, kind_link, kind_other };

RecordedKind recorded_kind(const struct dirent *d) {
#if defined(DT_UNKNOWN) && defined(DT_DIR) && defined(DT_REG) && defined(DT_LNK)
    switch (d->d_type) {
    case DT_UNKNOWN: return kind_unknown;
    case DT_DIR: return kind_directory;
    case DT_REG: return kind_regular;
    case DT_LNK: return kind_link;
    default: return kind_other;
    }
#else
    (void)d;
    return kind_unknown;
#endif
}

constexpr unsigned search_hints = search_to_read | search_directories_only | search_undescribed;

bool may_be_output(ino_t ino);

bool is_dot_name(const char *name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool join(char *out, const char *folder, const char *name) {
    size_t a = std::strlen(folder), b = std::strlen(name);
    if (a + b + 1 > PATH_MAX - 1) return false;
    std::memcpy(out, folder, a);
    std::memcpy(out + a, name, b + 1);
    return true;
}

int finish(DirSearch *s, int result) {
    dir_search_end(s);
    return result;
}

// A record of an entry read ahead: its inode number, its recorded kind, its name and the
// name's terminator.
constexpr size_t ahead_head = sizeof(ino_t) + 1;

int searched_fd(const PosixSearch *ps) {
    if (ps->dir) return dirfd(ps->dir);
    const int *fd = static_cast<const int *>(ps->ahead_dir.impl);
    return fd ? *fd : -1;
}

// The next entry of the directory searched: from the system, or from what was read
// ahead. false: none is left; *failed tells whether reading failed.
bool next_entry(PosixSearch *ps, const char **name, RecordedKind *type, ino_t *ino, bool *failed) {
    *failed = false;
    if (!ps->dir) {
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
    if (!ps->dir && !ps->ahead_dir.impl) {
        if (!ps->exact_pending) return finish(s, search_none);
        ps->exact_pending = false;
        // Only a name that exists is found: a link to nothing exists, a missing name not.
        // A name that can't be opened is still found, and open_entry says so. Nothing is
        // opened here: the status tells the kind first.
        if (!join(path, ps->folder, ps->name_pattern)) return finish(s, search_none);
        int r = describe_looked_up(path, ps->name_pattern, ps, &s->entry);
        if (r != 0) return finish(s, r);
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
        const unsigned hidden = d_name[0] == '.' ? unsigned{attr_hidden} : 0u;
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
            s->entry.attrib = attr_directory | hidden;
            return 0;
        }
        // The file standard output writes to is looked at, so the caller can tell it.
        if ((s->mask & search_undescribed) && type == kind_regular && admitted(attr_archive | hidden, s->mask) &&
            !may_be_output(d_ino)) {
            if (!set_name(d_name, &s->entry)) continue;
            s->entry.size = 0;
            s->entry.large = false;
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
        int r = describe(path, d_name, ps, &s->entry, &st);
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
    dev_t dev;
    ino_t ino;
};
OutputIdentity output_identity;

}  // namespace

namespace {

// A search of nothing yet: its folder (folder_len bytes of folder) and name pattern.
PosixSearch *new_search(const char *folder, size_t folder_len, const char *name) {
    PosixSearch *ps = static_cast<PosixSearch *>(std::malloc(sizeof(PosixSearch)));
    if (!ps) return nullptr;
    std::memcpy(ps->folder, folder, folder_len);
    ps->folder[folder_len] = '\0';
    std::strcpy(ps->name_pattern, name);
    ps->dir = nullptr;
    ps->ahead_at = ps->ahead_end = nullptr;
    ps->ahead_dir.impl = nullptr;
    ps->exact_pending = false;
    ps->id_known = false;
    ps->ready_fd = -1;
    ps->through_link = false;
    ps->undescribed = false;
    return ps;
}

}  // namespace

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
        // Looked up as spelled; a name ending in a dot that does not exist finds the
        // name without it, as the Windows file system does (MAKEFILE. finds MAKEFILE).
        char path[PATH_MAX];
        struct stat st;
        size_t n = std::strlen(ps->name_pattern);
        if (n > 1 && ps->name_pattern[n - 1] == '.' && join(path, ps->folder, ps->name_pattern) &&
            lstat(path, &st) != 0 && means_absent(errno))
            ps->name_pattern[n - 1] = '\0';
        ps->exact_pending = true;
    }
    s->handle = ps;
    return step(s);
}

int dir_search_begin_ahead(DirSearch *s, unsigned mask, DirAhead *a) {
    if (!search_take_pattern(s, "*.*", mask)) {
        dir_ahead_close(a);
        return search_none;
    }
    PosixSearch *ps = new_search("", 0, "*.*");
    if (!ps) {
        dir_ahead_close(a);
        return search_failed;
    }
    ps->ahead_at = a->entries;
    ps->ahead_end = a->entries + a->length;
    ps->ahead_dir = a->dir;
    a->dir.impl = nullptr;
    s->handle = ps;
    return step(s);
}

int dir_search_next(DirSearch *s) { return step(s); }

void dir_search_end(DirSearch *s) {
    PosixSearch *ps = static_cast<PosixSearch *>(s->handle);
    if (!ps) return;
    drop_ready(ps);
    if (ps->dir) closedir(ps->dir);
    dir_handle_close(&ps->ahead_dir);
    std::free(ps);
    s->handle = nullptr;
}

namespace {

const OutputIdentity &read_output_identity() {
    OutputIdentity &out = output_identity;
    if (!out.read) {
        out.read = true;
        struct stat st;
        if (fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
            out.is_file = true;
            out.dev = st.st_dev;
            out.ino = st.st_ino;
        }
    }
    return out;
}

// The directory's inode number of an entry is that of the file unless something is
// mounted on it, which a regular file hardly ever is; one on another device only costs
// a look.
bool may_be_output(ino_t ino) {
    const OutputIdentity &out = read_output_identity();
    return out.is_file && out.ino == ino;
}

}  // namespace

bool search_entry_undescribed(const DirSearch *s) {
    const PosixSearch *ps = static_cast<const PosixSearch *>(s->handle);
    return ps && ps->undescribed;
}

bool search_entry_is_standard_output(const DirSearch *s) {
    const OutputIdentity &out = read_output_identity();
    const PosixSearch *ps = static_cast<const PosixSearch *>(s->handle);
    return out.is_file && ps && ps->id_known && ps->dev == out.dev && ps->ino == out.ino;
}

bool name_exists_as_spelled(const char *name) {
    struct stat st;
    return lstat(name, &st) == 0;
}

// ---- Paths and the working directory -------------------------------------------------

namespace {

// The working directory as it was last read back, until the program changes directory:
// a walk asks for it on entering every directory, and again to resolve each name it
// enters next, and every getcwd walks the path up to the root once more.
char known_cwd[PATH_MAX];
bool cwd_known = false;

bool working_directory(char *buf, size_t size) {
    if (!cwd_known) {
        if (!getcwd(known_cwd, sizeof known_cwd)) return false;
        cwd_known = true;
    }
    size_t n = std::strlen(known_cwd);
    if (n + 1 > size) return false;
    std::memcpy(buf, known_cwd, n + 1);
    return true;
}

}  // namespace

int resolve_full_path(const char *path, char *out, unsigned size) {
    char work[2 * PATH_MAX];
    if (path[0] == '/') {
        work[0] = '\0';
    } else if (!working_directory(work, PATH_MAX)) {
        return 1;
    }
    size_t wl = std::strlen(work), pl = std::strlen(path);
    if (wl + pl + 2 > sizeof work) return 1;
    work[wl] = '/';
    std::memcpy(work + wl + 1, path, pl + 1);

    // Fold "." and ".." lexically; ".." at the root stays at the root.
    char result[2 * PATH_MAX];
    size_t rl = 0;
    const char *p = work;
    while (*p) {
        while (*p == '/') ++p;
        const char *start = p;
        while (*p && *p != '/') ++p;
        size_t n = static_cast<size_t>(p - start);
        if (n == 0 || (n == 1 && start[0] == '.')) continue;
        if (n == 2 && start[0] == '.' && start[1] == '.') {
            while (rl > 0 && result[rl - 1] != '/') --rl;
            if (rl > 0) --rl;
            continue;
        }
        result[rl++] = '/';
        std::memcpy(result + rl, start, n);
        rl += n;
    }
    if (rl == 0) result[rl++] = '/';
    if (rl + 1 > size || rl > path_length_limit) return 1;
    std::memcpy(out, result, rl);
    out[rl] = '\0';
    return 0;
}

int current_drive() { return -1; }
void set_current_drive(int) {}

namespace {

// The length of path without its trailing separators when it names the working
// directory as last read back, or one of the directories above it; 0 otherwise.
size_t known_ancestor(const char *path) {
    if (!cwd_known) return 0;
    size_t len = std::strlen(path);
    while (len > 1 && path[len - 1] == '/') --len;
    const size_t known = std::strlen(known_cwd);
    if (len == 0 || len > known || std::memcmp(path, known_cwd, len) != 0) return 0;
    // At a boundary of names: "/a/b" is above "/a/b/c", not above "/a/bc".
    if (len < known && known_cwd[len] != '/' && !(len == 1 && path[0] == '/')) return 0;
    return len;
}

}  // namespace

void change_directory(const char *path) {
    // A directory above the working directory (the walk's way back up) has the path it
    // had when the working directory was read back: the kernel just resolved it name by
    // name, so reading it back again would give the same text. Any other switch is read
    // back by the caller; the result of chdir tells it nothing more.
    const size_t ancestor = known_ancestor(path);
    cwd_known = false;
    if (chdir(path) == 0 && ancestor) {
        known_cwd[ancestor] = '\0';
        cwd_known = true;
    }
}

void current_directory(char *buf, unsigned size) {
    char tmp[PATH_MAX];
    if (!working_directory(tmp, sizeof tmp)) return;
    size_t n = std::strlen(tmp);
    if (n > directory_length_limit || n + 1 > size) return;
    std::memcpy(buf, tmp, n + 1);
}

bool host_same_directory(const char *wanted, const char *got) {
    size_t a = std::strlen(wanted), b = std::strlen(got);
    if (a == b) {
        size_t i = 0;
        while (i < a && ascii_upper(wanted[i]) == ascii_upper(got[i])) ++i;
        if (i == a) return true;
    }
    char ra[PATH_MAX], rb[PATH_MAX];
    if (!realpath(wanted, ra) || !realpath(got, rb)) return false;
    return std::strcmp(ra, rb) == 0;
}

int path_identity(const char *path, DirIdentity *id) {
    struct stat st;
    if (stat(path, &st) != 0) return 1;
    id->volume = static_cast<uint64_t>(st.st_dev);
    id->index = static_cast<uint64_t>(st.st_ino);
    return 0;
}

int current_directory_identity(DirIdentity *id) {
    struct stat st;
    if (stat(".", &st) != 0) return 1;
    id->volume = static_cast<uint64_t>(st.st_dev);
    id->index = static_cast<uint64_t>(st.st_ino);
    return 0;
}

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
std::atomic<bool> raw_used[raw_slots];

int wrap_raw(int fd, uint64_t size, ReadHandle *h) {
    for (unsigned i = 0; i < raw_slots; ++i) {
        bool expected = false;
        if (raw_used[i].load(std::memory_order_relaxed) ||
            !raw_used[i].compare_exchange_strong(expected, true, std::memory_order_acquire))
            continue;
        raw_files[i] = RawFile{fd, size, 0, false, false, false};
        h->impl = &raw_files[i];
        return 0;
    }
    close(fd);
    return 1;
}

void release_raw(RawFile *r) {
    raw_used[r - raw_files].store(false, std::memory_order_release);
}

RawFile *raw_of(const ReadHandle *h) { return h ? static_cast<RawFile *>(h->impl) : nullptr; }

// Opens name relative to dir, following links, when it is still the regular file that
// a status call (dev, ino) described.
int open_described(int dir, const char *name, dev_t dev, ino_t ino, ReadHandle *h) {
    int fd = openat(dir, name, read_open_flags);
    if (fd < 0) return 1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != dev || st.st_ino != ino) {
        close(fd);
        return 1;
    }
    return wrap_raw(fd, static_cast<uint64_t>(st.st_size), h);
}

// True when fd, just opened by a name that was a regular file a moment before, still is
// one; else it is closed.
bool still_regular(int fd) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return true;
    close(fd);
    return false;
}

// A name of dir nothing is known of: anything but a regular file is refused, and refused
// before it is opened (the kind is looked at first). As on Windows, MAKEFILE. opens the
// file MAKEFILE when there is no MAKEFILE.: lists name files without an extension that
// way, and a name one byte too long for the file system may still find the name without
// its dot. The descriptor, or -1 with errno set.
int open_named(int dir, const char *name, uint64_t *size) {
    const char *use = name;
    char bare[PATH_MAX];
    struct stat st;
    if (fstatat(dir, name, &st, 0) != 0) {
        size_t len = std::strlen(name);
        if (!means_absent(errno) || len < 2 || len >= PATH_MAX || name[len - 1] != '.' ||
            fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            return -1;
        std::memcpy(bare, name, len - 1);
        bare[len - 1] = '\0';
        if (fstatat(dir, bare, &st, 0) != 0) return -1;
        use = bare;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    int fd = openat(dir, use, read_open_flags);
    if (fd < 0) return -1;
    // Still a regular file now that it is open, whatever took its name in between.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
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
    if (searched_fd(ps) >= 0) return open_described(searched_fd(ps), s->entry.name, ps->dev, ps->ino, h);
    char path[PATH_MAX];
    if (!join(path, ps->folder, ps->name_pattern)) return 1;
    if (ps->through_link) return open_described(AT_FDCWD, path, ps->dev, ps->ino, h);
    // A name that was no link is opened without following one: it is the regular file
    // just looked at, or a file put in its place since, which must be a regular file too:
    // a FIFO opened without blocking gives no data, and would pass for an empty file.
    int fd = name_openat(AT_FDCWD, path, read_open_flags | O_NOFOLLOW);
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
        n = read(r->fd, buf, size);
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
    if (fstat(r->fd, &st) != 0 || !S_ISREG(st.st_mode)) return 1;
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
        n = pread(r->fd, buf, size, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return read_failed;
    if (n == 0) return read_end;
    *got = static_cast<size_t>(n);
    return read_data;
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

// ---- Directories for the workers ----------------------------------------------------

namespace {

// One descriptor per directory whose files are still to be read, and per directory read
// ahead; a directory is entered far more slowly than its handle is given back, so few
// are open at once.
constexpr unsigned dir_slots = dir_handle_limit;
int dir_fds[dir_slots];
std::atomic<bool> dir_used[dir_slots];

bool short_of_resources(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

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

namespace {

// What a search would show of name in dir, described by its status the way describe
// does: open_done with the size for a regular file, open_gone for a name it would not
// show as one, else what the failure means.
OpenResult status_of(int dir, const char *name, struct stat *st, uint64_t *size) {
    if (name_fstatat(dir, name, st, 0) == 0) {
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
    if (err == ELOOP && name_fstatat(dir, name, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode))
        return open_gone;
    return open_unknown;
}

}  // namespace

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
    if (n > 1 && look[n - 1] == '.' && name_fstatat(dir, look, &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        means_absent(errno))
        look[n - 1] = '\0';
    if (!set_name(look, e)) return search_none;
    if (name_fstatat(dir, look, &st, AT_SYMLINK_NOFOLLOW) != 0) return means_absent(errno) ? search_none : search_failed;
    const bool link = S_ISLNK(st.st_mode);
    if (link && name_fstatat(dir, look, &st, 0) != 0) {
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

namespace {

// Opens name in dir, following links as the search that described it did, when it is
// still a regular file, and the very file id describes when given.
OpenResult open_described_in(int dir, const char *name, const DirIdentity *id, ReadHandle *h) {
    int fd = openat(dir, name, read_open_flags);
    if (fd < 0) return short_of_resources(errno) ? open_short : open_refused;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (id && (static_cast<uint64_t>(st.st_dev) != id->volume ||
                static_cast<uint64_t>(st.st_ino) != id->index))) {
        close(fd);
        return open_refused;
    }
    return wrap_raw(fd, static_cast<uint64_t>(st.st_size), h) == 0 ? open_done : open_short;
}

// Opens a name the directory records as a regular file, as the search opens a file it
// describes: without following a final link, so what the directory shows as a regular
// file can't turn into a device here; a name that is a link is described by its status.
OpenResult open_recorded_in(int dir, const char *name, ReadHandle *h, uint64_t *size) {
    struct stat st;
    int fd = name_openat(dir, name, read_open_flags | O_NOFOLLOW);
    if (fd >= 0) {
        if (fstat(fd, &st) == 0) {
            if (!S_ISREG(st.st_mode)) {
                close(fd);
                return open_gone;
            }
            *size = static_cast<uint64_t>(st.st_size);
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
    const DirIdentity id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return open_described_in(dir, name, &id, h);
}

}  // namespace

OpenResult open_in_directory(const DirHandle *d, const char *name, const FileKnown &known, ReadHandle *h,
                             uint64_t *size) {
    h->impl = nullptr;
    uint64_t ignored = 0;
    if (!size) size = &ignored;
    *size = 0;
    const int *dir_fd = d ? static_cast<const int *>(d->impl) : nullptr;
    const int dir = dir_fd ? *dir_fd : AT_FDCWD;
    switch (known.what) {
    case known_plain: {
        // The plain file just looked at, or one put in its place since, which must be a
        // regular file too: a FIFO opened without blocking gives no data, and would pass
        // for an empty file.
        int fd = name_openat(dir, name, read_open_flags | O_NOFOLLOW);
        if (fd < 0) return short_of_resources(errno) ? open_short : open_refused;
        if (!still_regular(fd)) return open_refused;
        *size = known.size;
        return wrap_raw(fd, known.size, h) == 0 ? open_done : open_short;
    }
    case known_described:
        return open_described_in(dir, name, known.id_known ? &known.id : nullptr, h);
    case known_recorded:
        return open_recorded_in(dir, name, h, size);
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
    for (unsigned i = 0; i < dir_slots; ++i) {
        if (!dir_used[i].load()) continue;
        (void)close(dir_fds[i]);
        dir_used[i].store(false);
    }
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

int backend_stream_byte(FILE *f) { return getc_unlocked(f); }

const char *null_device_name() { return "/dev/null"; }

// ---- Code pages: the file system's and the terminal's bytes are the same ------------

void ansi_to_oem(const char *src, char *dst) {
    if (src != dst) std::memmove(dst, src, std::strlen(src) + 1);
}
void oem_to_ansi(const char *src, char *dst) {
    if (src != dst) std::memmove(dst, src, std::strlen(src) + 1);
}

// ---- Console -------------------------------------------------------------------------

int read_key() {
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct termios saved;
    if (tcgetattr(fd, &saved) != 0) {
        close(fd);
        return 0;
    }
    struct termios raw = saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
    raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // A terminal that keeps its mode still gives a key, only with echo: no reason to
    // skip the wait.
    (void)tcsetattr(fd, TCSANOW, &raw);
    // One read takes a whole key, escape sequences of function keys included.
    unsigned char keys[16];
    ssize_t n;
    do {
        n = read(fd, keys, sizeof keys);
    } while (n < 0 && errno == EINTR);
    // Nothing more can be done for a terminal that refuses its old mode back.
    (void)tcsetattr(fd, TCSANOW, &saved);
    (void)close(fd);  // opened for the wait only
    return n > 0 ? keys[0] : 0;
}

// ---- Break events --------------------------------------------------------------------

void break_signals(sigset_t *set) {
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGQUIT);
    sigaddset(set, SIGHUP);
    sigaddset(set, SIGTERM);
}

namespace {

std::atomic<bool> watcher_started{false};
pthread_mutex_t work_mutex = PTHREAD_MUTEX_INITIALIZER;

// The stack of each thread of the program's own. The default (the stack limit, 8 MiB as
// a rule) is taken from the address space whole, so under a small `ulimit -v` no thread
// could start; a handler's finish needs a few pages of path buffers.
constexpr size_t thread_stack_size = 256 * 1024;

// The descriptor table is grown to this many slots before the process has a second
// thread: enough for what the workers may hold at the most of them.
constexpr int descriptor_table_slots = 512;

std::atomic<bool> threads_started{false};

// Once a process has threads, every growth of its descriptor table makes the kernel wait
// for a grace period of every processor (25 to 70 ms a run on a virtual machine,
// measured), and the workers' files and directory handles pass the table's first 64
// slots on any tree with directories. With one thread the growth is a plain allocation.
// A table never shrinks, so the descriptor taken to grow it is let go at once.
void grow_descriptor_table() {
    struct rlimit limit;
    int highest = descriptor_table_slots - 1;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur <= static_cast<rlim_t>(highest))
        highest = static_cast<int>(limit.rlim_cur) - 1;
    for (int fd = 0; fd < 3; ++fd) {
        const int far = fcntl(fd, F_DUPFD_CLOEXEC, highest);
        if (far >= 0) {
            close(far);
            return;
        }
    }
}

// Starts fn(arg) on a detached thread with the small stack. 0: started. Otherwise the
// error code of the failed step.
int start_thread(void *(*fn)(void *), void *arg) {
    // The first call comes from the only thread there is.
    if (!threads_started.exchange(true)) grow_descriptor_table();
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return rc;
    size_t size = thread_stack_size;
    if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
    rc = pthread_attr_setstacksize(&attr, size);
    if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    if (rc == 0) rc = pthread_create(&t, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    return rc;
}

struct Delivery {
    BreakHandler handler;
    int route;
};

void *deliver(void *arg) {
    Delivery d = *static_cast<Delivery *>(arg);
    std::free(arg);
    d.handler(d.route);
    return nullptr;
}

// Takes the break signals one by one, as Windows delivers console events: each on a
// thread of its own, so a further event is seen while a handler still finishes a run.
void *watch_signals(void *) {
    sigset_t set;
    break_signals(&set);
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        int route = sig == SIGINT ? route_ctrl_c : route_ctrl_break;
        BreakHandler h = take_break(route);
        if (!h) continue;
        Delivery *d = static_cast<Delivery *>(std::malloc(sizeof(Delivery)));
        if (d) {
            d->handler = h;
            d->route = route;
            if (start_thread(deliver, d) == 0) continue;
            std::free(d);
        }
        // Without a thread of its own the handler runs here: the run still ends as a
        // break, though further events wait until it has ended the process.
        h(route);
    }
    return nullptr;
}

}  // namespace

bool backend_watch_breaks() {
    if (watcher_started.load()) return true;
    // Blocked in every thread, so only the watcher ever takes them.
    sigset_t set;
    break_signals(&set);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
    if (start_thread(watch_signals, nullptr) != 0) {
        // Nobody would take them: the signals keep their own actions.
        (void)pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return false;
    }
    watcher_started.store(true);
    return true;
}

namespace {

// The thread that holds the work lock, for a break that must wake it.
std::atomic<pthread_t> lock_holder;
std::atomic<bool> holder_known{false};

void note_holder() {
    lock_holder.store(pthread_self());
    holder_known.store(true);
}

// Does nothing: it only makes a system call that waits return, as interrupted.
void wake_up(int) {}

// The time ms milliseconds from now on clock, for a wait that gives up then.
struct timespec deadline_in(clockid_t clock, unsigned ms) {
    struct timespec t;
    clock_gettime(clock, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
    return t;
}

}  // namespace

// A default mutex, never destroyed, taken and given back by the thread that holds it:
// the calls have no failure left to report.
void backend_lock() {
    (void)pthread_mutex_lock(&work_mutex);
    note_holder();
}
void backend_unlock() { (void)pthread_mutex_unlock(&work_mutex); }

bool backend_lock_within(unsigned ms) {
    // The lock's wait is timed against the real-time clock.
    const struct timespec t = deadline_in(CLOCK_REALTIME, ms);
    if (pthread_mutex_timedlock(&work_mutex, &t) != 0) return false;
    note_holder();
    return true;
}

void backend_interrupt_holder() {
    // SIGURG is ignored by default, so the handler that does nothing changes no other
    // behaviour of the signal; installed without SA_RESTART, it makes a write that waits
    // for a stalled reader return. The break signals stay with the watcher.
    static std::atomic<bool> installed{false};
    if (!installed.exchange(true)) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = wake_up;
        sigemptyset(&sa.sa_mask);
        (void)sigaction(SIGURG, &sa, nullptr);
    }
    if (holder_known.load()) (void)pthread_kill(lock_holder.load(), SIGURG);
}

void park_thread() {
    for (;;) pause();
}

// ---- Worker threads ------------------------------------------------------------------

namespace {

pthread_mutex_t queue_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t queue_conds[2];
pthread_once_t conds_made = PTHREAD_ONCE_INIT;

// The waits are timed against the monotonic clock: a clock set back must not stretch them.
void make_conds() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    for (pthread_cond_t &c : queue_conds) pthread_cond_init(&c, &attr);
    pthread_condattr_destroy(&attr);
}

struct WorkerStart {
    void (*fn)(void *);
    void *arg;
};

void *run_worker(void *p) {
    WorkerStart w = *static_cast<WorkerStart *>(p);
    std::free(p);
    // So ps, top and a debugger tell the workers from the main work; a name that can't be
    // set changes nothing else.
    (void)pthread_setname_np(pthread_self(), "sumlark-worker");
    w.fn(w.arg);
    return nullptr;
}

}  // namespace

namespace {

// A small file (a /proc or cgroup text) into buf, as much as fits; the first line only
// when first_line. false: it can't be read.
bool read_small_file(const char *path, char *buf, size_t size, bool first_line = true) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t have = 0;
    for (ssize_t n; have + 1 < size && (n = read(fd, buf + have, size - 1 - have)) > 0;) have += static_cast<size_t>(n);
    close(fd);
    buf[have] = '\0';
    if (have == 0) return false;
    if (first_line)
        if (char *nl = std::strchr(buf, '\n')) *nl = '\0';
    return true;
}

// True when item is one of the comma-separated words of list (len bytes).
bool in_word_list(const char *list, size_t len, const char *item) {
    const size_t n = std::strlen(item);
    for (const char *p = list, *end = list + len; p < end;) {
        const char *comma = static_cast<const char *>(std::memchr(p, ',', static_cast<size_t>(end - p)));
        const char *stop = comma ? comma : end;
        if (static_cast<size_t>(stop - p) == n && std::memcmp(p, item, n) == 0) return true;
        p = stop + 1;
    }
    return false;
}

// The quota's processors of the cgroup at dir (under the mount point at mount) and of each
// cgroup above it, the smallest: a container's limit often sits on a parent of the
// process's own group. 0: none.
unsigned group_quota(char *dir, size_t mount_length, bool v2) {
    unsigned least = 0;
    for (;;) {
        char file[PATH_MAX + 32], quota[64], period[64];
        unsigned n = 0;
        std::snprintf(file, sizeof file, "%s/%s", dir, v2 ? "cpu.max" : "cpu.cfs_quota_us");
        if (read_small_file(file, quota, sizeof quota)) {
            if (v2) {
                n = quota_processors(quota, nullptr);
            } else {
                std::snprintf(file, sizeof file, "%s/cpu.cfs_period_us", dir);
                if (read_small_file(file, period, sizeof period)) n = quota_processors(quota, period);
            }
        }
        if (n && (!least || n < least)) least = n;
        char *slash = std::strrchr(dir, '/');
        if (!slash || static_cast<size_t>(slash - dir) < mount_length) return least;
        *slash = '\0';
    }
}

// The processors the CPU quotas of the process's cgroups allow (v2 cpu.max, v1
// cpu.cfs_quota_us), as /proc/self/cgroup places it in the mounts /proc/self/mountinfo
// shows. 0: no quota, or nothing could be read.
unsigned cgroup_quota() {
    static char groups[4096], mounts[65536];
    if (!read_small_file("/proc/self/cgroup", groups, sizeof groups, false) ||
        !read_small_file("/proc/self/mountinfo", mounts, sizeof mounts, false))
        return 0;
    unsigned least = 0;
    for (char *line = mounts; *line;) {
        char *next = std::strchr(line, '\n');
        if (next) *next++ = '\0'; else next = line + std::strlen(line);
        // id parent major:minor root mount-point options [optional...] - type source super-options
        char root[PATH_MAX], point[PATH_MAX], type[32], super[256];
        const char *dash = std::strstr(line, " - ");
        if (dash && std::sscanf(line, "%*s %*s %*s %4095s %4095s", root, point) == 2 &&
            std::sscanf(dash + 3, "%31s %*s %255s", type, super) == 2) {
            const bool v2 = std::strcmp(type, "cgroup2") == 0;
            if (v2 || (std::strcmp(type, "cgroup") == 0 && in_word_list(super, std::strlen(super), "cpu"))) {
                // The process's group in this hierarchy: "0::path" for v2, "N:cpu,...:path" for v1.
                for (const char *g = groups; *g;) {
                    const char *end = std::strchr(g, '\n');
                    if (!end) end = g + std::strlen(g);
                    const char *c1 = static_cast<const char *>(std::memchr(g, ':', static_cast<size_t>(end - g)));
                    const char *c2 = c1 ? static_cast<const char *>(std::memchr(c1 + 1, ':', static_cast<size_t>(end - c1 - 1))) : nullptr;
                    if (c2 && (v2 ? c2 == c1 + 1 && g[0] == '0' && c1 == g + 1
                                  : in_word_list(c1 + 1, static_cast<size_t>(c2 - c1 - 1), "cpu"))) {
                        // The path is seen from the mount's root, which a container's may not be.
                        const char *path = c2 + 1;
                        size_t path_length = static_cast<size_t>(end - path);
                        const size_t root_length = std::strcmp(root, "/") == 0 ? 0 : std::strlen(root);
                        if (root_length && path_length >= root_length && std::memcmp(path, root, root_length) == 0) {
                            path += root_length;
                            path_length -= root_length;
                        }
                        char dir[PATH_MAX];
                        const size_t mount_length = std::strlen(point);
                        if (mount_length + path_length < sizeof dir) {
                            std::memcpy(dir, point, mount_length);
                            std::memcpy(dir + mount_length, path, path_length);
                            dir[mount_length + path_length] = '\0';
                            while (std::strlen(dir) > mount_length && dir[std::strlen(dir) - 1] == '/')
                                dir[std::strlen(dir) - 1] = '\0';
                            unsigned n = group_quota(dir, mount_length, v2);
                            if (n && (!least || n < least)) least = n;
                        }
                        break;
                    }
                    g = *end ? end + 1 : end;
                }
            }
        }
        line = next;
    }
    return least;
}

}  // namespace

unsigned host_processors() {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    unsigned n = online > 0 ? static_cast<unsigned>(online) : 1u;
    // The processors this process may run on (taskset, a container's cpuset): the others
    // are there but not ours. A set wider than cpu_set_t fails, and the count stays.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int allowed = CPU_COUNT(&set);
        if (allowed > 0) n = static_cast<unsigned>(allowed);
    }
    // A CPU quota runs all our threads in the time of so many processors, whichever.
    unsigned quota = cgroup_quota();
    if (quota && quota < n) n = quota;
    return n;
}

namespace {

// A worker's stack is taken from the address space whole when it starts, while the main
// thread's stack grows into the space left as a deep walk needs it. Under a small limit
// (ulimit -v) the workers would take that space, and the main thread would die of a stack
// that can't grow. A worker starts only while this much is left beside its own stack,
// for the main thread's stack and the heap; the run has fewer workers, or none, instead.
constexpr uint64_t main_thread_room = 2u << 20;

bool room_for_worker() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
    // The address space in use, in pages: the first number of statm. A host that can't
    // tell gets no workers under a limit.
    int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[128];
    ssize_t n = read(fd, text, sizeof text - 1);
    (void)close(fd);  // only read
    if (n <= 0) return false;
    text[n] = '\0';
    char *end = nullptr;
    unsigned long long pages = std::strtoull(text, &end, 10);
    long page_size = sysconf(_SC_PAGESIZE);
    if (end == text || page_size <= 0) return false;
    const uint64_t used = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
    const uint64_t needed = used + thread_stack_size + main_thread_room;
    return needed <= static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace

int start_worker(void (*fn)(void *), void *arg) {
    if (!room_for_worker()) return 1;
    pthread_once(&conds_made, make_conds);
    WorkerStart *w = static_cast<WorkerStart *>(std::malloc(sizeof(WorkerStart)));
    if (!w) return 1;
    w->fn = fn;
    w->arg = arg;
    // The break signals stay blocked in the new thread, as in every thread: only the
    // watcher takes them.
    if (start_thread(run_worker, w) == 0) return 0;
    std::free(w);
    return 1;
}

void queue_lock() {
    pthread_once(&conds_made, make_conds);
    pthread_mutex_lock(&queue_mutex);
}
void queue_unlock() { pthread_mutex_unlock(&queue_mutex); }

bool queue_wait(int channel, unsigned ms) {
    const struct timespec t = deadline_in(CLOCK_MONOTONIC, ms);
    return pthread_cond_timedwait(&queue_conds[channel ? 1 : 0], &queue_mutex, &t) == ETIMEDOUT;
}

void queue_signal(int channel, bool all) {
    pthread_cond_t *c = &queue_conds[channel ? 1 : 0];
    if (all)
        pthread_cond_broadcast(c);
    else
        pthread_cond_signal(c);
}
