// The freedesktop.org file types for the user: writes and removes a MIME package and a
// desktop entry under $XDG_DATA_HOME, the type's default in $XDG_CONFIG_HOME/mimeapps.list,
// and runs the databases' update tools where they exist. Prints nothing; what a file
// holds is shell/'s business. Touches nothing of the desktop that is not ours.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "host/posix/posix_impl.h"

extern char **environ;

namespace {

constexpr unsigned dir_size = PATH_MAX;
// A mimeapps.list holds a line or two an application; one larger than this is refused
// rather than cut.
constexpr unsigned list_size = 256 * 1024;
constexpr unsigned max_lines = 8192;

// What update-mime-database makes beside packages/: with no package left it describes
// nothing, so it goes with our package.
const char *const mime_database[] = {"XMLnamespaces", "aliases", "generic-icons", "globs",
                                     "globs2", "icons", "magic", "mime.cache",
                                     "subclasses", "treemagic", "types", "version"};

const char default_section[] = "[Default Applications]";

void note(char *failed, unsigned size, const char *what) {
    if (size == 0 || failed[0] != '\0') return;  // the first failure is the one told
    std::snprintf(failed, size, "%s", what);
}

// $name when it is absolute (the base directory rules ignore a relative one), else
// $HOME/fallback. 0: dir holds it. 1: neither, or too long.
int base_dir(const char *name, const char *fallback, char *dir) {
    const char *base = std::getenv(name);
    int n;
    if (base && base[0] == '/') {
        n = std::snprintf(dir, dir_size, "%s", base);
    } else {
        const char *home = std::getenv("HOME");
        if (!home || home[0] != '/') return 1;
        n = std::snprintf(dir, dir_size, "%s/%s", home, fallback);
    }
    return n < 0 || static_cast<unsigned>(n) >= dir_size ? 1 : 0;
}

int join_path(char *out, const char *dir, const char *name) {
    size_t d = std::strlen(dir), n = std::strlen(name);
    if (d + 1 + n >= dir_size) return 1;
    std::memcpy(out, dir, d);
    out[d] = '/';
    std::memcpy(out + d + 1, name, n + 1);
    return 0;
}

// mkdir -p. 0: path is a directory.
int make_dirs(const char *path) {
    char part[dir_size];
    std::snprintf(part, sizeof part, "%s", path);
    for (char *p = part + 1; *p; ++p) {
        if (*p != '/') continue;
        *p = '\0';
        (void)mkdir(part, 0777);  // exists already, or the last mkdir or stat tells
        *p = '/';
    }
    (void)mkdir(part, 0777);
    struct stat st;
    return stat(part, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : 1;
}

// Replaces path with text whole: a reader sees the old file or the new one, never a part.
// A link in path's place is replaced, not followed. mode: the new file's, or 0 for the
// usual 0666 less the umask.
int write_whole(const char *path, const char *text, size_t length, mode_t mode) {
    char temp[dir_size];
    int n = std::snprintf(temp, sizeof temp, "%s.sumlark-new", path);
    if (n < 0 || static_cast<unsigned>(n) >= sizeof temp) return 1;
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(temp, flags, 0666);
    if (fd < 0 && errno == EEXIST) {
        (void)unlink(temp);  // left by a run that was stopped; the open tells
        fd = open(temp, flags, 0666);
    }
    if (fd < 0) return 1;
    int result = (mode != 0 && fchmod(fd, mode) != 0) || write_all(fd, text, length) != 0 ? 1 : 0;
    if (close(fd) != 0) result = 1;
    if (result == 0 && rename(temp, path) != 0) result = 1;
    if (result != 0) (void)unlink(temp);  // a failed write leaves nothing behind
    return result;
}

// 0: removed, or it was not there (*removed tells which). 1: it is there and stays.
int remove_file(const char *path, bool *removed) {
    *removed = unlink(path) == 0;
    return *removed || errno == ENOENT || errno == ENOTDIR ? 0 : 1;
}

// True when dir holds nothing but the names in keep.
bool holds_only(const char *dir, const char *const *keep, unsigned keep_count) {
    DIR *d = opendir(dir);
    if (!d) return false;
    bool only = true;
    while (struct dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        bool kept = false;
        for (unsigned i = 0; i < keep_count; ++i) kept = kept || std::strcmp(e->d_name, keep[i]) == 0;
        if (!kept) {
            only = false;
            break;
        }
    }
    (void)closedir(d);  // read only
    return only;
}

// Runs a database tool on dir when it is on PATH, quietly: its words are no part of
// either stream. Only absolute PATH entries are looked in, so the working directory
// never supplies a tool. 0: ran and succeeded, or there is no such tool.
int run_tool(const char *tool, const char *dir) {
    const char *path = std::getenv("PATH");
    char found[dir_size];
    found[0] = '\0';
    for (const char *p = path; p && *p && !found[0];) {
        const char *end = std::strchr(p, ':');
        size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
        if (len > 0 && p[0] == '/') {
            int n = std::snprintf(found, sizeof found, "%.*s/%s", static_cast<int>(len), p, tool);
            struct stat st;
            if (n < 0 || static_cast<unsigned>(n) >= sizeof found || stat(found, &st) != 0 ||
                !S_ISREG(st.st_mode) || access(found, X_OK) != 0)
                found[0] = '\0';
        }
        p = end ? end + 1 : p + len;
    }
    if (!found[0]) return 0;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return 1;
    if (posix_spawnattr_init(&attr) != 0) {
        (void)posix_spawn_file_actions_destroy(&actions);  // only frees
        return 1;
    }
    // Our threads block the break signals (a watcher takes them); the tool gets them back.
    sigset_t none, breaks;
    sigemptyset(&none);
    break_signals(&breaks);
    int failed = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
                 posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) != 0 ||
                 posix_spawn_file_actions_adddup2(&actions, 1, 2) != 0 ||
                 posix_spawnattr_setsigmask(&attr, &none) != 0 ||
                 posix_spawnattr_setsigdefault(&attr, &breaks) != 0 ||
                 posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) != 0;
    char *argv[] = {const_cast<char *>(tool), const_cast<char *>(dir), nullptr};
    pid_t pid = 0;
    if (!failed) failed = posix_spawn(&pid, found, &actions, &attr, argv, environ) != 0;
    (void)posix_spawn_file_actions_destroy(&actions);  // only frees
    (void)posix_spawnattr_destroy(&attr);
    if (failed) return 1;
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    return waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

// ---- mimeapps.list -------------------------------------------------------------------

struct Line {
    unsigned start, len;  // len without the line break
    bool dropped;
};

char list_text[list_size];
char list_out[list_size];
Line lines[max_lines];

struct Out {
    unsigned n;
    bool full;
    void put(const char *s, size_t len) {
        if (full || len > list_size - n) {
            full = true;
            return;
        }
        std::memcpy(list_out + n, s, len);
        n += static_cast<unsigned>(len);
    }
    void put(const char *s) { put(s, std::strlen(s)); }
};

// 0: text holds the file (length 0 when there is none). 1: it can't be read, or is too big.
int read_list(const char *path, unsigned *length, mode_t *mode) {
    *length = 0;
    *mode = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : 1;
    struct stat st;
    int result = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? 0 : 1;
    if (result == 0) *mode = st.st_mode & 07777;
    while (result == 0) {
        if (*length == list_size) {
            result = 1;
            break;
        }
        ssize_t r = read(fd, list_text + *length, list_size - *length);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) result = 1;
        if (r <= 0) break;
        *length += static_cast<unsigned>(r);
    }
    (void)close(fd);  // read only
    return result;
}

unsigned split_lines(unsigned length) {
    unsigned count = 0;
    for (unsigned i = 0; i < length && count < max_lines;) {
        const char *nl = static_cast<const char *>(std::memchr(list_text + i, '\n', length - i));
        unsigned len = nl ? static_cast<unsigned>(nl - (list_text + i)) : length - i;
        lines[count++] = Line{i, len, false};
        i += len + 1;
    }
    return count;
}

bool is_header(const Line &l) { return l.len > 0 && list_text[l.start] == '['; }

bool is_default_header(const Line &l) {
    unsigned len = l.len;
    while (len > 0 && (list_text[l.start + len - 1] == ' ' || list_text[l.start + len - 1] == '\r' ||
                       list_text[l.start + len - 1] == '\t'))
        --len;
    return len == sizeof default_section - 1 && std::memcmp(list_text + l.start, default_section, len) == 0;
}

bool is_blank(const Line &l) {
    for (unsigned i = 0; i < l.len; ++i) {
        char c = list_text[l.start + i];
        if (c != ' ' && c != '\t' && c != '\r') return false;
    }
    return true;
}

// The offset of the value (behind "=") when the line is the type's key, else 0.
unsigned value_of(const Line &l, const char *type) {
    size_t tlen = std::strlen(type);
    if (l.len <= tlen || std::memcmp(list_text + l.start, type, tlen) != 0) return 0;
    unsigned i = static_cast<unsigned>(tlen);
    while (i < l.len && (list_text[l.start + i] == ' ' || list_text[l.start + i] == '\t')) ++i;
    return i < l.len && list_text[l.start + i] == '=' ? i + 1 : 0;
}

// The value's entries without id, each with the ";" that followed it. True when anything
// but separators and blanks is left.
bool put_without(Out *out, const char *value, unsigned len, const char *id) {
    size_t idlen = std::strlen(id);
    bool left = false;
    for (unsigned i = 0; i < len;) {
        const char *semi = static_cast<const char *>(std::memchr(value + i, ';', len - i));
        unsigned tlen = semi ? static_cast<unsigned>(semi - (value + i)) : len - i;
        unsigned with_semi = semi ? tlen + 1 : tlen;
        if (!(tlen == idlen && std::memcmp(value + i, id, idlen) == 0)) {
            out->put(value + i, with_semi);
            for (unsigned k = 0; k < tlen; ++k) left = left || (value[i + k] != ' ' && value[i + k] != '\t' && value[i + k] != '\r');
        }
        i += with_semi;
    }
    return left;
}

void put_line(Out *out, const Line &l, unsigned length) {
    out->put(list_text + l.start, l.len);
    if (l.start + l.len < length) out->put("\n");
}

// Where mimeapps.list is written: where a link of the user's leads, else its own place.
void list_target(const char *path, char *target) {
    char *real = realpath(path, nullptr);
    std::snprintf(target, dir_size, "%s", real ? real : path);
    std::free(real);
}

// The entry first among the type's defaults: in its line of the first default section,
// else in a line after that section's header, else in a section of its own at the end.
int list_add(const char *config, const char *type, const char *id) {
    char path[dir_size], target[dir_size];
    if (join_path(path, config, "mimeapps.list") != 0) return 1;
    list_target(path, target);
    unsigned length = 0;
    mode_t mode = 0;
    if (read_list(target, &length, &mode) != 0) return 1;
    unsigned count = split_lines(length);
    int header = -1, key = -1;
    bool in_default = false;
    for (unsigned i = 0; i < count && key < 0; ++i) {
        if (is_header(lines[i])) {
            in_default = is_default_header(lines[i]);
            if (in_default && header < 0) header = static_cast<int>(i);
        } else if (in_default && value_of(lines[i], type)) {
            key = static_cast<int>(i);
        }
    }
    Out out{0, false};
    for (unsigned i = 0; i < count; ++i) {
        const Line &l = lines[i];
        if (static_cast<int>(i) == key) {
            unsigned v = value_of(l, type);
            out.put(list_text + l.start, v);
            out.put(id);
            out.put(";");
            (void)put_without(&out, list_text + l.start + v, l.len - v, id);  // the others stay
            if (l.start + l.len < length) out.put("\n");
            continue;
        }
        put_line(&out, l, length);
        if (key < 0 && static_cast<int>(i) == header) {
            if (l.start + l.len >= length) out.put("\n");
            out.put(type);
            out.put("=");
            out.put(id);
            out.put(";\n");
        }
    }
    if (header < 0) {
        if (out.n > 0 && list_out[out.n - 1] != '\n') out.put("\n");
        if (out.n > 0 && !(out.n >= 2 && list_out[out.n - 2] == '\n')) out.put("\n");
        out.put(default_section);
        out.put("\n");
        out.put(type);
        out.put("=");
        out.put(id);
        out.put(";\n");
    }
    if (out.full) return 1;
    if (out.n == length && std::memcmp(list_out, list_text, length) == 0) return 0;  // so already
    if (make_dirs(config) != 0) return 1;
    return write_whole(target, list_out, out.n, mode);
}

// Takes the entry out of the type's defaults. A default section left empty by that goes
// too, and a file left with nothing in it.
int list_remove(const char *config, const char *type, const char *id) {
    char path[dir_size], target[dir_size];
    if (join_path(path, config, "mimeapps.list") != 0) return 1;
    list_target(path, target);
    unsigned length = 0;
    mode_t mode = 0;
    if (read_list(target, &length, &mode) != 0) return 1;
    if (length == 0) return 0;
    unsigned count = split_lines(length);
    // Each of the type's lines with the entry is written anew into list_out at once;
    // where it lands is kept in place of the line.
    Out values{0, false};
    unsigned value_at[max_lines];
    unsigned value_end[max_lines];
    bool changed = false;
    int section = -1;
    bool emptied = false;
    bool in_default = false;
    // Headers of default sections emptied here: dropped with their blanks when nothing else
    // is in them.
    auto settle = [&](unsigned end) {
        if (section < 0 || !emptied) return;
        for (unsigned k = static_cast<unsigned>(section) + 1; k < end; ++k)
            if (!lines[k].dropped && !is_blank(lines[k])) return;
        for (unsigned k = static_cast<unsigned>(section); k < end; ++k) lines[k].dropped = true;
        // At the end of the file the blank lines that set it apart go with it.
        if (end == count)
            for (int k = section - 1; k >= 0 && is_blank(lines[k]); --k) lines[k].dropped = true;
    };
    for (unsigned i = 0; i < count; ++i) {
        Line &l = lines[i];
        value_at[i] = value_end[i] = 0;
        if (is_header(l)) {
            settle(i);
            in_default = is_default_header(l);
            section = in_default ? static_cast<int>(i) : -1;
            emptied = false;
            continue;
        }
        unsigned v = in_default ? value_of(l, type) : 0;
        if (!v) continue;
        unsigned before = values.n;
        bool left = put_without(&values, list_text + l.start + v, l.len - v, id);
        if (values.n - before == l.len - v) {
            values.n = before;  // no entry of ours in it
            continue;
        }
        changed = true;
        if (!left) {
            l.dropped = true;
            values.n = before;
            emptied = true;
            continue;
        }
        value_at[i] = before;
        value_end[i] = values.n;
    }
    settle(count);
    if (values.full) return 1;
    if (!changed) return 0;
    // The new values sit at the front of list_out; the file is put together behind them.
    Out out{values.n, false};
    for (unsigned i = 0; i < count; ++i) {
        const Line &l = lines[i];
        if (l.dropped) continue;
        if (value_end[i] > 0) {
            out.put(list_text + l.start, value_of(l, type));
            out.put(list_out + value_at[i], value_end[i] - value_at[i]);
            if (l.start + l.len < length) out.put("\n");
        } else {
            put_line(&out, l, length);
        }
    }
    if (out.full) return 1;
    const char *text = list_out + values.n;
    const unsigned text_len = out.n - values.n;
    bool empty = true;
    for (unsigned i = 0; i < text_len && empty; ++i)
        empty = text[i] == '\n' || text[i] == ' ' || text[i] == '\t' || text[i] == '\r';
    if (empty) {
        bool removed;
        return remove_file(target, &removed);
    }
    return write_whole(target, text, text_len, mode);
}

}  // namespace

int desktop_install(const DesktopFiles *files, char *failed, unsigned size) {
    if (size > 0) failed[0] = '\0';
    char data[dir_size], config[dir_size], mime[dir_size], packages[dir_size], apps[dir_size],
        file[dir_size];
    if (base_dir("XDG_DATA_HOME", ".local/share", data) != 0 ||
        base_dir("XDG_CONFIG_HOME", ".config", config) != 0) {
        note(failed, size, "$HOME");
        return 1;
    }
    if (join_path(mime, data, "mime") != 0 || join_path(packages, mime, "packages") != 0 ||
        join_path(apps, data, "applications") != 0) {
        note(failed, size, data);
        return 1;
    }
    if (join_path(file, packages, files->package_name) != 0 || make_dirs(packages) != 0 ||
        write_whole(file, files->package_text, std::strlen(files->package_text), 0) != 0) {
        note(failed, size, file);
        return 1;
    }
    if (run_tool("update-mime-database", mime) != 0) {
        note(failed, size, "update-mime-database");
        return 1;
    }
    if (join_path(file, apps, files->entry_name) != 0 || make_dirs(apps) != 0 ||
        write_whole(file, files->entry_text, std::strlen(files->entry_text), 0) != 0) {
        note(failed, size, file);
        return 1;
    }
    if (run_tool("update-desktop-database", apps) != 0) {
        note(failed, size, "update-desktop-database");
        return 1;
    }
    if (list_add(config, files->mime_type, files->entry_name) != 0) {
        (void)join_path(file, config, "mimeapps.list");
        note(failed, size, file);
        return 1;
    }
    return 0;
}

int desktop_remove(const DesktopFiles *files, char *failed, unsigned size) {
    if (size > 0) failed[0] = '\0';
    char data[dir_size], config[dir_size], mime[dir_size], packages[dir_size], apps[dir_size],
        file[dir_size];
    // Without a home there is nowhere anything of ours could be.
    if (base_dir("XDG_DATA_HOME", ".local/share", data) != 0 ||
        base_dir("XDG_CONFIG_HOME", ".config", config) != 0)
        return 0;
    if (join_path(mime, data, "mime") != 0 || join_path(packages, mime, "packages") != 0 ||
        join_path(apps, data, "applications") != 0) {
        note(failed, size, data);
        return 1;
    }
    int result = 0;
    // Every step is tried, so as much as can go goes.
    if (list_remove(config, files->mime_type, files->entry_name) != 0) {
        (void)join_path(file, config, "mimeapps.list");
        note(failed, size, file);
        result = 1;
    }

    bool removed = false;
    if (join_path(file, apps, files->entry_name) != 0 || remove_file(file, &removed) != 0) {
        note(failed, size, file);
        result = 1;
    }
    const char *const cache[] = {"mimeinfo.cache"};
    if (removed && holds_only(apps, cache, 1)) {
        // Only the cache of what was ours is left.
        if (join_path(file, apps, "mimeinfo.cache") != 0 || remove_file(file, &removed) != 0 ||
            (rmdir(apps) != 0 && errno != ENOENT)) {
            note(failed, size, apps);
            result = 1;
        }
    } else if (removed && run_tool("update-desktop-database", apps) != 0) {
        note(failed, size, "update-desktop-database");
        result = 1;
    }

    if (join_path(file, packages, files->package_name) != 0 || remove_file(file, &removed) != 0) {
        note(failed, size, file);
        result = 1;
    }
    // The database's file of our type, and its media type's directory ("text").
    char type_file[dir_size], media_dir[dir_size];
    int n = std::snprintf(type_file, sizeof type_file, "%s/%s.xml", mime, files->mime_type);
    bool named = n > 0 && static_cast<unsigned>(n) < sizeof type_file;
    std::snprintf(media_dir, sizeof media_dir, "%s", named ? type_file : mime);
    if (char *slash = std::strrchr(media_dir, '/')) *slash = '\0';
    if (removed && holds_only(packages, nullptr, 0)) {
        // No package left: the database describes nothing, and goes with the directories.
        bool gone = named && remove_file(type_file, &removed) == 0;
        (void)rmdir(media_dir);  // stays when something else is in it
        for (const char *name : mime_database)
            gone = gone && join_path(file, mime, name) == 0 && remove_file(file, &removed) == 0;
        gone = gone && rmdir(packages) == 0;
        if (!gone) {
            note(failed, size, mime);
            result = 1;
        }
        (void)rmdir(mime);  // stays when something else is in it
    } else if (removed) {
        if (run_tool("update-mime-database", mime) != 0) {
            note(failed, size, "update-mime-database");
            result = 1;
        }
        // The tool takes our type's file away, but not the directory it leaves empty.
        if (named) (void)rmdir(media_dir);  // stays when something else is in it
    }
    return result;
}
