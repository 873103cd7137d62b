// The POSIX backend's paths and working directory: full paths, the one change of the
// working directory, and its read-back kept until the next change.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "host/host_impl.h"
#include "host/posix_impl.h"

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
    if (rl + 1 > size || rl > host_path_limit()) return 1;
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
