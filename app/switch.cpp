// Enters a directory, drive included, and proves it by reading the working directory
// back. Its messages are plain output, not code-page converted.
#include <cstdlib>
#include <cstring>

#include "app/app.h"

namespace {

bool ends_with_separator(const char *s) {
    size_t n = std::strlen(s);
    return n > 0 && (s[n - 1] == host_traits.separator || s[n - 1] == '/');
}

// Appends the separator where it fits size bytes; a path that can't take it has no room
// to be entered anyway, and fails the comparison.
void add_separator(char *s, size_t size) {
    size_t n = std::strlen(s);
    if (ends_with_separator(s) || n + 1 >= size) return;
    s[n] = host_traits.separator;
    s[n + 1] = '\0';
}

// A path that can't even be resolved (too long for a path of the host's) can't be
// entered either. Windows says only why; POSIX, where such paths are common, gives it its
// own line and the prefix of any directory that can't be entered, so it never runs on
// from the line before.
void report_unresolved(const char *shown) {
    if (!host_traits.is_win32) write_unconverted(stderr, "\ncan't change dir ");
    write_unconverted(stderr, "\asetpath error \"%s\"", shown);
}

}  // namespace

unsigned long directory_changes = 0;

int switch_to_path(const char *path) {
    // Even a switch that fails may have moved: the files queued next open where it went.
    jobs_directory_changed();
    ++directory_changes;
    // A path of the host's and its terminator: 259 bytes, in UTF-8 mode as long as the
    // wide paths, in buffers of the heap that only the main work uses (a break's finish
    // only once the main work is parked for good).
    char short_paths[2 * path_buffer_size];
    static char *long_paths = nullptr;
    const TextRoom paths = utf8_room(host_utf8_names(), &long_paths, 2 * static_cast<size_t>(long_path_size),
                                     short_paths, sizeof short_paths);
    char *wanted = paths.text, *full = paths.text + paths.room / 2;
    const size_t size = paths.grown ? host_path_limit() + 1 : path_buffer_size;
    PathParts parts;

    size_t len = std::strlen(path);
    if (len > size - 1) {
        // Too long to resolve: the message names the path as given, cut to fit.
        std::memcpy(wanted, path, size - 1);
        wanted[size - 1] = '\0';
        report_unresolved(wanted);
        return 1;
    }
    std::memcpy(wanted, len ? path : ".", len ? len + 1 : 2);

    if (resolve_full_path(wanted, full, static_cast<unsigned>(size)) != 0) {
        // No full path exists here; the path as given is the best name for it.
        report_unresolved(wanted);
        return 1;
    }
    if (!ends_with_separator(full)) {
        if (std::strlen(full) + 1 >= size) {
            report_unresolved(full);
            return 1;
        }
        add_separator(full, size);
    }
    const char *dir = parts.dir;
    if (size == path_buffer_size) {
        split_path(full, &parts);
    } else {
        // A path longer than split_path's parts: the drive, and the rest its directory,
        // as split_path takes a path that ends in a separator.
        parts.drive[0] = '\0';
        dir = full;
        if (host_traits.has_drives && full[0] && full[1] == ':') {
            parts.drive[0] = full[0];
            parts.drive[1] = ':';
            parts.drive[2] = '\0';
            dir = full + 2;
        }
    }

    if (parts.drive[0]) {
        int old_drive = current_drive();
        int wanted_drive = ascii_upper(parts.drive[0]) - 'A';
        if (wanted_drive != old_drive) {
            set_current_drive(wanted_drive);
            // Only whether the drive moved at all is known here, not where it went.
            if (current_drive() == old_drive) {
                write_unconverted(stderr, "\ncan't change drive to \"%s\" ", parts.drive);
                write_unconverted(stderr, "\asetpath error \"%s\"", full);
                return 1;
            }
        }
    }
    if (!dir[0]) return 0;

    change_directory(dir);
    // A working directory that can't be read back leaves the buffer alone: it must not
    // pass for the path it still holds.
    wanted[0] = '\0';
    current_directory(wanted, static_cast<unsigned>(size));
    add_separator(wanted, size);
    if (host_same_directory(full, wanted)) return 0;
    write_unconverted(stderr, "\ncan't change dir ");
    write_unconverted(stderr, "\asetpath error \"%s\"", full);
    return 1;
}

int switch_path_from(const char *base, const char *name, char *full, size_t size) {
    // As resolve_full_path takes a bare name: the base, a separator and the name.
    const size_t bl = std::strlen(base), nl = std::strlen(name);
    const bool joined = bl > 0 && !ends_with_separator(base);
    const size_t length = bl + (joined ? 1 : 0) + nl;
    if (length > size - 1 || bl == 0) {
        report_unresolved(name);
        return 1;
    }
    std::memcpy(full, base, bl);
    if (joined) full[bl] = host_traits.separator;
    std::memcpy(full + length - nl, name, nl + 1);
    if (length + 1 >= size) {
        report_unresolved(full);
        return 1;
    }
    add_separator(full, size);
    return 0;
}

char *working_directory_copy() {
    const unsigned room = host_utf8_names() ? host_directory_limit() + 2 : path_buffer_size;
    char *here = static_cast<char *>(std::malloc(room));
    if (!here) return nullptr;
    here[0] = '\0';
    current_directory(here, room);
    if (here[0]) return here;
    std::free(here);
    return nullptr;
}
