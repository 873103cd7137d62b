// The check of an SFV list, the "path CRC" lines of cksfv, rhash and the Windows tools:
// each line's file checked by its CRC alone (SFV has no sizes), its directory entered
// from the base as a directory record's would be. Comments (";") and blank lines are
// passed over; it never follows a path out of the tree.
#include <cstring>

#include "app/app.h"
#include "verify/verify_impl.h"

bool list_is_sfv = false;

namespace {

// The directory the list itself is in, for /b: an SFV list's paths are below it.
char list_directory[path_buffer_size];

// A line of the list, put together from its pieces: two paths' worth, which any line a
// path of the host can be in fits.
char short_line[2 * path_buffer_size + 16];
char shown_line[sizeof short_line];
// The directory part of the last line, with the host's separators, and its name.
char short_directory[2 * path_buffer_size];
char short_name[path_buffer_size];
// The directory of the entries being checked, which reader_directory shows.
char section[sizeof short_directory];

bool is_blank(char c) { return c == ' ' || c == '\t'; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// 0: path and crc taken from the line (its line break gone). 1: a comment or a blank
// line. 2: a line that is neither and no entry.
int parse_sfv_line(char *line, char **path, uint32_t *crc) {
    size_t n = std::strlen(line);
    while (n && (line[n - 1] == '\n' || line[n - 1] == '\r' || is_blank(line[n - 1]))) line[--n] = '\0';
    size_t first = 0;
    while (first < n && is_blank(line[first])) ++first;
    if (first == n || line[first] == ';') return 1;
    size_t blank = n;
    while (blank > 0 && !is_blank(line[blank - 1])) --blank;
    if (blank == 0 || n - blank != 8) return 2;
    uint32_t v = 0;
    for (size_t i = blank; i < n; ++i) {
        int d = hex_digit(line[i]);
        if (d < 0) return 2;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    // The path ends where the blanks before the CRC begin: some writers line the CRCs up.
    size_t end = blank - 1;
    while (end > 0 && is_blank(line[end - 1])) --end;
    if (end == 0) return 2;
    line[end] = '\0';
    *path = line;
    *crc = v;
    return 0;
}

// Splits path at its last separator ("/" or "\", which Windows writers use) into the
// directory, with the host's separators, and the name. 1: no name, or too long a part.
int split_sfv_path(const char *path, char *directory, char *name) {
    const char *last = nullptr;
    for (const char *p = path; *p; ++p)
        if (*p == '/' || *p == '\\') last = p;
    const char *base = last ? last + 1 : path;
    const size_t dir_length = last ? static_cast<size_t>(last - path) : 0;
    const size_t name_length = std::strlen(base);
    if (name_length == 0 || name_length >= path_buffer_size || dir_length >= sizeof short_directory) return 1;
    for (size_t i = 0; i < dir_length; ++i)
        directory[i] = path[i] == '/' || path[i] == '\\' ? host_traits.separator : path[i];
    directory[dir_length] = '\0';
    std::memcpy(name, base, name_length + 1);
    return 0;
}

// Enters directory (below the base) for the lines that follow; the mode their entries
// are checked in.
EntryMode enter_directory(const char *directory) {
    // Every line names its file from the base, as a directory record does.
    if (switch_to_path(base_directory) != 0) return directory_lost;
    if (!directory[0]) return check_entries;
    if (!line_names_convert(directory) || !directory_record_is_safe(directory)) {
        write_problem("\ncan't enter Directory : \"%s\"", directory);
        return directory_lost;
    }
    if (switch_to_path(directory) != 0) {
        write_problem("\ncan't enter Directory : \"%s\"", directory);
        return directory_lost;
    }
    write_note(stdout, "\nDirectory : \"%s\"", directory);
    return check_entries;
}

}  // namespace

bool is_sfv_name(const char *name) {
    const size_t n = std::strlen(name);
    return n >= 4 && same_word(name + n - 4, ".sfv");
}

bool take_sfv_list(FILE *f) {
    // The directory the list is in, while discovery's working directory is the one it
    // was found from.
    PathParts parts;
    split_path(list_path, &parts);
    char dir[path_buffer_size];
    merge_path(dir, parts.drive, parts.dir, "", "");
    if (resolve_full_path(dir[0] ? dir : ".", list_directory, sizeof list_directory) != 0) list_directory[0] = '\0';
    write_note(stderr, " - ok");
    candidate_accepted();
    read_lines_as(host_utf8_names() ? list_utf8 : run_options.codepage ? list_codepage : list_oem);
    list_file = f;
    list_is_sfv = true;
    return true;
}

void read_sfv_list() {
    // An SFV list names no base directory: with /b its paths are taken from where it lies.
    const char *base = run_options.use_base_directory ? list_directory : start_directory;
    const size_t base_length = std::strlen(base);
    if (base_length < base_directory_room)
        std::memcpy(base_directory, base, base_length + 1);
    else
        base_directory[0] = '\0';
    new_files_sfv_begin();
    EntryMode mode = directory_lost;
    if (switch_to_path(base_directory) == 0) {
        write_note(stdout, "\nBasedirectory : \"%s\"", base_directory);
        mode = check_entries;
    } else {
        write_problem("\ncan't enter BaseDirectoryBasedirectory : \"%s\"", base_directory);
        if (status_run(run_options)) ++run_counters.errors;
    }
    const EntryMode base_mode = mode;
    bool in_base = true;
    set_reader_directory("");
    size_t used = 0;
    bool too_long = false;
    for (;;) {
        allow_break();
        const bool ended = read_list_line(list_file) != 0;
        if (!ended) {
            // Pieces of one line, up to its line break.
            const size_t n = std::strlen(line_buffer);
            if (used + n < sizeof short_line) {
                std::memcpy(short_line + used, line_buffer, n + 1);
                used += n;
            } else {
                too_long = true;
            }
            if (n == 0 || line_buffer[n - 1] != '\n') continue;
        } else if (used == 0 && !too_long) {
            break;
        }
        short_line[used] = '\0';
        used = 0;
        if (too_long) {
            too_long = false;
            write_problem_message("\n\aSFV line too long : <%.40s...>", short_line);
            ++run_counters.errors;
            if (ended) break;
            continue;
        }
        char *path = nullptr;
        uint32_t crc = 0;
        // The line as it came, for a message: parsing cuts it.
        std::memcpy(shown_line, short_line, sizeof shown_line);
        char *end = std::strchr(shown_line, '\n');
        if (end) *end = '\0';
        const int parsed = parse_sfv_line(short_line, &path, &crc);
        if (parsed == 2 || (parsed == 0 && split_sfv_path(path, short_directory, short_name) != 0)) {
            // Not passed over in silence: a line the list's writer meant as an entry would
            // otherwise leave a file unchecked.
            write_problem_message("\n\anot an SFV line : <%s>", shown_line);
            ++run_counters.errors;
        } else if (parsed == 0) {
            const bool here = in_base ? short_directory[0] == '\0'
                                      : std::strcmp(short_directory, reader_directory()) == 0;
            if (!here) {
                mode = short_directory[0] ? enter_directory(short_directory)
                                          : (switch_to_path(base_directory) == 0 ? base_mode : directory_lost);
                in_base = short_directory[0] == '\0';
                std::memcpy(section, short_directory, std::strlen(short_directory) + 1);
                set_reader_directory(section);
                new_files_sfv_directory(section, mode == check_entries);
            }
            (void)check_listed_file(short_name, false, 0, crc, mode);
        }
        if (ended) break;
    }
    jobs_drain();
    new_files_sfv_end(base_mode == check_entries);
}
