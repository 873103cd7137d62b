// The registry on POSIX: a key tree on disk under
// $XDG_DATA_HOME/sumlark/registry/HKEY_CLASSES_ROOT/. A key is a directory, a value a file
// in it (the default value is the file "@"), holding the text without its terminator.
// It keeps Windows' refusals (no delete of a key with subkeys, no open of a missing key).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host.h"

namespace {

// Room for a deep XDG_DATA_HOME; a key path that does not fit fails like a refused key.
constexpr unsigned key_path_size = 1024;
// Registration holds at most four keys open at once besides the root.
constexpr unsigned max_open_keys = 16;

struct PosixKey {
    bool open;
    char path[key_path_size];
};

PosixKey root_key;
PosixKey open_keys[max_open_keys];

// 0: buf holds the root's directory. 1: no home to put it in, or it does not fit.
int root_path(char *buf, unsigned size) {
    const char *base = std::getenv("XDG_DATA_HOME");
    const char *suffix = "/sumlark/registry/HKEY_CLASSES_ROOT";
    // A relative or empty XDG_DATA_HOME is ignored, as the base directory rules ask.
    if (!base || base[0] != '/') {
        const char *home = std::getenv("HOME");
        if (!home || home[0] == '\0') return 1;
        base = home;
        suffix = "/.local/share/sumlark/registry/HKEY_CLASSES_ROOT";
    }
    int n = std::snprintf(buf, size, "%s%s", base, suffix);
    return n < 0 || static_cast<unsigned>(n) >= size ? 1 : 0;
}

PosixKey *key_of(RegKey key) {
    PosixKey *k = static_cast<PosixKey *>(key);
    if (k == &root_key) return root_key.open ? k : nullptr;
    for (PosixKey &slot : open_keys) {
        if (&slot == k) return slot.open ? k : nullptr;
    }
    return nullptr;
}

// One path component: a name with "/" or a name of "." or ".." would reach another key.
bool is_plain_name(const char *name) {
    return name && name[0] != '\0' && std::strchr(name, '/') == nullptr &&
           std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

int join(char *out, const char *dir, const char *name) {
    int n = std::snprintf(out, key_path_size, "%s/%s", dir, name);
    return n < 0 || static_cast<unsigned>(n) >= key_path_size ? 1 : 0;
}

// Keys are opened for all access, so a key we may not write is refused like on Windows.
bool is_usable_key(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode) && access(path, W_OK | X_OK) == 0;
}

// Makes the root's directories, as a first key under it needs; failures show at the key.
void make_root(const char *root) {
    char part[key_path_size];
    std::strcpy(part, root);
    for (char *p = part + 1; *p; ++p) {
        if (*p != '/') continue;
        *p = '\0';
        (void)mkdir(part, 0777);  // exists already, or the key's own mkdir fails below
        *p = '/';
    }
    (void)mkdir(part, 0777);
}

RegKey hand_out(const char *path) {
    for (PosixKey &slot : open_keys) {
        if (slot.open) continue;
        std::strcpy(slot.path, path);
        slot.open = true;
        return &slot;
    }
    return nullptr;
}

}  // namespace

RegKey reg_classes_root() {
    // Read each time, so a run (or a test) that changes XDG_DATA_HOME gets its own tree.
    root_key.open = root_path(root_key.path, key_path_size) == 0;
    return &root_key;
}

int reg_create_key(RegKey parent, const char *name, RegKey *out) {
    PosixKey *p = key_of(parent);
    char path[key_path_size];
    if (!p || !is_plain_name(name) || join(path, p->path, name) != 0) return 1;
    if (p == &root_key) make_root(p->path);
    if (mkdir(path, 0777) != 0 && errno != EEXIST) return 1;
    if (!is_usable_key(path)) return 1;
    RegKey key = hand_out(path);
    if (!key) return 1;
    *out = key;
    return 0;
}

int reg_open_key(RegKey parent, const char *name, RegKey *out) {
    PosixKey *p = key_of(parent);
    char path[key_path_size];
    if (!p || !is_plain_name(name) || join(path, p->path, name) != 0) return 1;
    if (!is_usable_key(path)) return 1;
    RegKey key = hand_out(path);
    if (!key) return 1;
    *out = key;
    return 0;
}

int reg_set_string(RegKey key, const char *value_name, const char *text) {
    PosixKey *k = key_of(key);
    if (!k) return 1;
    // An empty value name is the default value on Windows too.
    const char *file = value_name && value_name[0] ? value_name : "@";
    char path[key_path_size];
    if (!is_plain_name(file) || join(path, k->path, file) != 0) return 1;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return 1;
    size_t left = std::strlen(text);
    const char *p = text;
    int result = 0;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            result = 1;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (close(fd) != 0) result = 1;
    return result;
}

int reg_delete_key(RegKey parent, const char *name) {
    PosixKey *p = key_of(parent);
    char path[key_path_size];
    if (!p || !is_plain_name(name) || join(path, p->path, name) != 0) return 1;
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return 1;

    // Two passes: a key with a subkey is refused before any of its values is touched.
    for (int pass = 0; pass < 2; ++pass) {
        DIR *d = opendir(path);
        if (!d) return 1;
        int result = 0;
        while (struct dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            char entry[key_path_size];
            struct stat est;
            if (join(entry, path, e->d_name) != 0) {
                result = 1;
            } else if (pass == 0) {
                if (lstat(entry, &est) != 0 || S_ISDIR(est.st_mode)) result = 1;
            } else if (unlink(entry) != 0 && errno != ENOENT) {
                result = 1;  // a subkey that came meanwhile gives EISDIR
            }
            if (result != 0) break;
        }
        if (closedir(d) != 0) result = 1;
        if (result != 0) return 1;
    }
    return rmdir(path) == 0 ? 0 : 1;
}

int reg_close_key(RegKey key) {
    PosixKey *k = key_of(key);
    if (!k) return 1;
    // The root is predefined: closing it succeeds and changes nothing, as on Windows.
    if (k != &root_key) k->open = false;
    return 0;
}
