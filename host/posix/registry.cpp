// The registry on POSIX: a key tree on disk under
// $XDG_DATA_HOME/sumlark/registry/HKEY_CLASSES_ROOT/. A key is a directory, a value a file
// in it (the default value is the file "@"), holding the text without its terminator.
// It keeps Windows' refusals (no delete of a key with subkeys, no open of a missing key).
// Below HKEY_CLASSES_ROOT nothing is reached through a symbolic link: each key is opened
// from its parent's open directory without following links, so a link planted in the
// tree can't make a write or a delete land outside it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "host/posix/posix_impl.h"

namespace {

// Room for a deep XDG_DATA_HOME; a root path that does not fit fails like a refused key.
constexpr unsigned key_path_size = 1024;
// Registration holds at most four keys open at once besides the root.
constexpr unsigned max_open_keys = 16;

// The root is known by its path (the user may reach it through links of their own); every
// key below it holds its open directory.
struct PosixKey {
    bool open;
    int fd;
};

char root_dir[key_path_size];
PosixKey root_key;
PosixKey open_keys[max_open_keys];

// A key below the root is entered only as itself: a link in its place is refused
// (ELOOP), and so is anything that is no directory.
constexpr int key_open_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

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

// The open directory a key's subkeys and values live in: the key's own, or for the root
// one opened from its path, links and all. -1 when there is none; close it with
// release_dir.
int key_dir(PosixKey *k) {
    if (k != &root_key) return k->fd;
    return open(root_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void release_dir(PosixKey *k, int fd) {
    if (k == &root_key && fd >= 0) (void)close(fd);  // opened for reading only
}

// Keys are opened for all access, so a key we may not write is refused like on Windows.
// -1: refused (missing, a link, no directory, or no right to change it).
int open_subkey(int parent, const char *name) {
    int fd = openat(parent, name, key_open_flags);
    if (fd < 0) return -1;
    if (faccessat(fd, ".", W_OK | X_OK, 0) != 0) {
        (void)close(fd);  // opened for reading only
        return -1;
    }
    return fd;
}

RegKey hand_out(int fd) {
    for (PosixKey &slot : open_keys) {
        if (slot.open) continue;
        slot.fd = fd;
        slot.open = true;
        return &slot;
    }
    (void)close(fd);  // no slot: the key is refused, nothing was written through it
    return nullptr;
}

// The two ways to a key: made first when missing, or only opened.
int take_key(RegKey parent, const char *name, bool create, RegKey *out) {
    PosixKey *p = key_of(parent);
    if (!p || !is_plain_name(name)) return 1;
    if (create && p == &root_key) make_root(root_dir);
    int dir = key_dir(p);
    if (dir < 0) return 1;
    int fd = -1;
    if (!create || mkdirat(dir, name, 0777) == 0 || errno == EEXIST) fd = open_subkey(dir, name);
    release_dir(p, dir);
    if (fd < 0) return 1;
    RegKey key = hand_out(fd);
    if (!key) return 1;
    *out = key;
    return 0;
}

// What a key may hold: a value is a regular file, a subkey a directory, and anything else
// (a link above all) is neither, so it is never written to, followed or removed.
enum EntryKind { entry_value, entry_subkey, entry_foreign };

EntryKind kind_of(int dir, const char *name) {
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return entry_foreign;
    if (S_ISREG(st.st_mode)) return entry_value;
    return S_ISDIR(st.st_mode) ? entry_subkey : entry_foreign;
}

}  // namespace

RegKey reg_classes_root() {
    // Read each time, so a run (or a test) that changes XDG_DATA_HOME gets its own tree.
    root_key.open = root_path(root_dir, key_path_size) == 0;
    root_key.fd = -1;
    return &root_key;
}

int reg_create_key(RegKey parent, const char *name, RegKey *out) {
    return take_key(parent, name, true, out);
}

int reg_open_key(RegKey parent, const char *name, RegKey *out) {
    return take_key(parent, name, false, out);
}

int reg_set_string(RegKey key, const char *value_name, const char *text) {
    PosixKey *k = key_of(key);
    if (!k) return 1;
    // An empty value name is the default value on Windows too.
    const char *file = value_name && value_name[0] ? value_name : "@";
    if (!is_plain_name(file)) return 1;
    int dir = key_dir(k);
    if (dir < 0) return 1;
    int fd = -1;
    struct stat st;
    // Only a regular file is a value: a FIFO or device in its place is never opened, and
    // O_NOFOLLOW refuses a link that comes between the look and the open.
    if (fstatat(dir, file, &st, AT_SYMLINK_NOFOLLOW) != 0 ? errno == ENOENT : S_ISREG(st.st_mode))
        fd = openat(dir, file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                    0666);
    release_dir(k, dir);
    if (fd < 0) return 1;
    int result = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && write_all(fd, text, std::strlen(text)) == 0 ? 0 : 1;
    if (close(fd) != 0) result = 1;
    return result;
}

int reg_delete_key(RegKey parent, const char *name) {
    PosixKey *p = key_of(parent);
    if (!p || !is_plain_name(name)) return 1;
    int dir = key_dir(p);
    if (dir < 0) return 1;
    int fd = openat(dir, name, key_open_flags);
    int result = fd < 0 ? 1 : 0;

    // Two passes: a key with a subkey (or anything that is no value) is refused before any
    // of its values is touched.
    for (int pass = 0; pass < 2 && result == 0; ++pass) {
        int list_fd = dup(fd);
        DIR *d = list_fd < 0 ? nullptr : fdopendir(list_fd);
        if (!d) {
            if (list_fd >= 0) (void)close(list_fd);  // opened for reading only
            result = 1;
            break;
        }
        // A fresh listing from the start: the duplicate shares the offset of the last pass.
        rewinddir(d);
        while (struct dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            if (pass == 0) {
                if (kind_of(fd, e->d_name) != entry_value) result = 1;
            } else if (unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT) {
                result = 1;  // a subkey that came meanwhile gives EISDIR
            }
            if (result != 0) break;
        }
        if (closedir(d) != 0) result = 1;
    }
    // A link that took the key's place meanwhile is no directory: AT_REMOVEDIR refuses it.
    if (result == 0 && unlinkat(dir, name, AT_REMOVEDIR) != 0) result = 1;
    if (fd >= 0) (void)close(fd);  // opened for reading only
    release_dir(p, dir);
    return result;
}

int reg_close_key(RegKey key) {
    PosixKey *k = key_of(key);
    if (!k) return 1;
    // The root is predefined: closing it succeeds and changes nothing, as on Windows.
    if (k == &root_key) return 0;
    k->open = false;
    return close(k->fd) == 0 ? 0 : 1;
}
