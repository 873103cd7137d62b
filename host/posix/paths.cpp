// The POSIX backend's paths and working directory: full paths, the one change of the
// working directory, and its read-back kept until the next change.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "host/host_impl.h"
#include "host/posix/posix_impl.h"

// ---- Paths and the working directory -------------------------------------------------

namespace {

// The working directory as it was last read back, until the program changes directory:
// a walk asks for it on entering every directory, and again to resolve each name it
// enters next, and every getcwd walks the path up to the root once more.
char known_cwd[PATH_MAX];
bool cwd_known = false;

// A working directory deeper than PATH_MAX, which the system can't give back: entered in
// pieces it takes, and known by the full path it was entered by until the next change.
// Only UTF-8 mode's paths are that long.
char *long_cwd = nullptr;  // long_path_size bytes of the heap, once needed
bool long_cwd_known = false;

bool working_directory(char *buf, size_t size) {
    if (long_cwd_known) {
        size_t n = std::strlen(long_cwd);
        if (n + 1 > size) return false;
        std::memcpy(buf, long_cwd, n + 1);
        return true;
    }
    if (!cwd_known) {
        if (!getcwd(known_cwd, sizeof known_cwd)) return false;
        cwd_known = true;
    }
    size_t n = std::strlen(known_cwd);
    if (n + 1 > size) return false;
    std::memcpy(buf, known_cwd, n + 1);
    return true;
}

// Only a start that doesn't fit is kept, in memory of its own length: a run started
// where most are takes nothing from the heap.
char *long_start = nullptr;

}  // namespace

void backend_note_start() {
    char tmp[PATH_MAX];
    if (!working_directory(tmp, sizeof tmp) || std::strlen(tmp) <= directory_length_limit) return;
    long_start = strdup(tmp);
}

const char *noted_long_start() { return long_start; }

namespace {

int resolve_into(const char *path, char *out, unsigned size, char *work, char *result, size_t room) {
    if (path[0] == '/') {
        work[0] = '\0';
    } else if (!working_directory(work, room)) {
        return 1;
    }
    size_t wl = std::strlen(work), pl = std::strlen(path);
    if (wl + pl + 2 > room) return 1;
    work[wl] = '/';
    std::memcpy(work + wl + 1, path, pl + 1);

    // Fold "." and ".." lexically; ".." at the root stays at the root.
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
    if (rl + 1 > size || rl > host_path_limit()) return 1;
    std::memcpy(out, result, rl);
    out[rl] = '\0';
    return 0;
}

}  // namespace

int resolve_full_path(const char *path, char *out, unsigned size) {
    char work[2 * PATH_MAX], result[2 * PATH_MAX];
    // UTF-8 mode's paths, and a working directory entered in pieces, may pass PATH_MAX:
    // such a path is folded in memory of its own length. Folding only takes away.
    const size_t pl = std::strlen(path);
    const size_t wl = path[0] == '/' ? 0 : long_cwd_known ? std::strlen(long_cwd) : PATH_MAX;
    const size_t room = wl + pl + 2;
    if (room <= sizeof work) return resolve_into(path, out, size, work, result, sizeof work);
    char *heap = static_cast<char *>(std::malloc(2 * room));
    if (!heap) return 1;
    int r = resolve_into(path, out, size, heap, heap + room, room);
    std::free(heap);
    return r;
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

namespace {

// Enters the full path in pieces shorter than PATH_MAX, each up to a separator: the first
// from the root, the others from where the one before led. false: a piece failed, and
// the working directory may be anywhere on the way.
bool enter_in_pieces(const char *path) {
    const size_t n = std::strlen(path);
    char piece[PATH_MAX];
    for (size_t at = 0; at < n;) {
        size_t end = n - at < sizeof piece ? n : at + sizeof piece - 1;
        if (end < n)
            while (end > at && path[end] != '/') --end;
        if (end == at) return false;  // no name is that long
        std::memcpy(piece, path + at, end - at);
        piece[end - at] = '\0';
        if (chdir(piece) != 0) return false;
        at = end;
        while (at < n && path[at] == '/') ++at;
    }
    return true;
}

// A full path past PATH_MAX, entered in pieces: the working directory, known by that
// path (without a trailing separator), since the system can't give it back.
void enter_long(const char *path) {
    size_t n = std::strlen(path);
    while (n > 1 && path[n - 1] == '/') --n;
    if (path[0] != '/' || n + 1 > long_path_size) return;
    if (!long_cwd) long_cwd = static_cast<char *>(std::malloc(long_path_size));
    if (!long_cwd || !enter_in_pieces(path)) return;
    std::memcpy(long_cwd, path, n);
    long_cwd[n] = '\0';
    long_cwd_known = true;
}

}  // namespace

void change_directory(const char *path) {
    // A directory above the working directory (the walk's way back up) has the path it
    // had when the working directory was read back: the kernel just resolved it name by
    // name, so reading it back again would give the same text. Any other switch is read
    // back by the caller; the result of chdir tells it nothing more.
    const size_t ancestor = known_ancestor(path);
    cwd_known = false;
    long_cwd_known = false;
    if (chdir(path) == 0) {
        if (ancestor) {
            known_cwd[ancestor] = '\0';
            cwd_known = true;
        }
        return;
    }
    // A directory a walk by handles listed deeper than PATH_MAX: a check enters it too.
    if (errno == ENAMETOOLONG) enter_long(path);
}

void current_directory(char *buf, unsigned size) {
    if (long_cwd_known) {
        const size_t n = std::strlen(long_cwd);
        if (n > host_directory_limit() || n + 1 > size) return;
        std::memcpy(buf, long_cwd, n + 1);
        return;
    }
    char tmp[PATH_MAX];
    if (!working_directory(tmp, sizeof tmp)) return;
    size_t n = std::strlen(tmp);
    if (n > host_directory_limit() || n + 1 > size) return;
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
    *id = identity_of(st);
    return 0;
}

int current_directory_identity(DirIdentity *id) {
    struct stat st;
    if (stat(".", &st) != 0) return 1;
    *id = identity_of(st);
    return 0;
}
