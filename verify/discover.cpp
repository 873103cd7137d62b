// Compare mode from its start: finds a checksum list in the working directory or a
// parent, identifies it, hands it to the reader and writes the summary. Discovery only
// opens candidates for reading; it never writes or removes a file.
#include <cstring>

#include "app/app.h"
#include "verify/verify.h"
#include "listing/listing.h"
#include "verify/verify_impl.h"

// Candidate 4 is the list named on the command line, read where the options left it.
const char *const list_candidates[candidate_count] = {
    "*.zzz",
    "*.crc",
    "*.\xb0\xb0\xb0",
    run_options.list_name,
};
char list_path[path_buffer_size];
char list_full_path[path_buffer_size];

namespace {

// Files only, hidden and system ones included.
constexpr unsigned candidate_search_mask = files_mask;
constexpr long list_version = 1032;
constexpr long dos_list_version = 1;

// The list being identified when it is standard input, which has no path.
FILE *list_from_input = nullptr;

enum VersionToken { not_a_number, version_current, version_dos, version_other };

// An optional sign and at least one digit; whatever follows the digits is ignored.
VersionToken read_version(const char *t) {
    bool negative = false;
    if (*t == '+' || *t == '-') negative = *t++ == '-';
    if (*t < '0' || *t > '9') return not_a_number;
    long v = 0;
    for (; *t >= '0' && *t <= '9'; ++t)
        if (v <= list_version) v = v * 10 + (*t - '0');  // past 1032 only "other" is left
    if (negative && v != 0) return version_other;
    if (v == list_version) return version_current;
    if (v == dos_list_version) return version_dos;
    return version_other;
}

// Behind the version of an accepted list: a list marked UTF-8 is read as UTF-8 (older
// readers never look there), any other in the code page --codepage names, or OEM. A
// list that begins with UTF-8's byte-order mark is UTF-8 whatever its first line says:
// an editor that saves with the mark writes every character in UTF-8.
void take_list_code() {
    // The marks stand in the order calculate writes them: UTF-8 first, then TIMES.
    bool utf8 = false;
    list_has_times = false;
    while (next_token(token_buffer) != 0) {
        if (same_word(token_buffer, "UTF-8")) utf8 = true;
        else if (same_word(token_buffer, times_mark)) list_has_times = true;
    }
    if (utf8 || list_has_utf8_mark()) {
        // The list's own path in the form the names take from now on.
        char path[path_buffer_size];
        if (ansi_to_utf8(list_path, path, sizeof path) == text_converted) std::memcpy(list_path, path, sizeof path);
        enter_utf8_mode();
        read_lines_as(list_utf8);
    } else {
        read_lines_as(run_options.codepage ? list_codepage : list_oem);
    }
}

// true: the open candidate is a list and stands behind its identifier record.
// false: it is none and has been closed.
bool identify(FILE *f) {
    // The identifier line is ASCII in every code page; what the list is in, it says there.
    read_lines_as(list_oem);
    read_list_from_start();
    while (read_list_line(f) == 0) {
        allow_break();
        for (;;) {
            if (next_token(token_buffer) == 0) break;
            if (!same_word(token_buffer, "CRC32_IDENTIFIER")) continue;
            if (next_token(token_buffer) == 0) break;
            switch (read_version(token_buffer)) {
            case not_a_number:
                write_problem(" - Invalid file\a");
                // Only read: nothing of the file depends on how the close goes.
                (void)close_file(f);
                return false;
            case version_current:
                break;
            case version_dos:
                write_note(stderr, " - Version 1 (DOS) detected");
                break;
            case version_other:
                write_problem_message(" - Invalid version of file - \a");
                break;
            }
            write_note(stderr, " - ok");
            candidate_accepted();
            // Taken now, while the working directory is the one the list was found in.
            if (f == list_from_input || resolve_full_path(list_path, list_full_path, sizeof list_full_path) != 0)
                list_full_path[0] = '\0';
            take_list_code();
            return true;
        }
    }
    write_problem(" - not a CRC-file\a");
    (void)close_file(f);
    return false;
}

// "*.\xb0\xb0\xb0" is the degree signs of the code page the list's name was made in. A
// POSIX shell writes them in UTF-8, two bytes each: on POSIX, and in UTF-8 mode on
// Windows, both spellings are lists.
constexpr int degrees_candidate = 2;
const char utf8_degrees[] = "*.\xc2\xb0\xc2\xb0\xc2\xb0";

// list_path for a match: the candidate's drive and directory, then the found name.
// 1 when that does not fit; list_path then holds as much of it as fits.
int build_list_path(const char *candidate, const char *found) {
    PathParts parts;
    split_path(candidate, &parts);
    const char *pieces[] = {parts.drive, parts.dir, found};
    size_t n = 0;
    int result = 0;
    for (const char *piece : pieces) {
        size_t len = std::strlen(piece);
        if (n + len > path_buffer_size - 1) {
            len = path_buffer_size - 1 - n;
            result = 1;
        }
        std::memcpy(list_path + n, piece, len);
        n += len;
    }
    list_path[n] = '\0';
    return result;
}

[[noreturn]] void report_no_list() {
    progress_stop();
    // A quiet check writes for a mail: the degree signs as a POSIX terminal shows them
    // (Windows converts them to its console's code page as every text).
    const char *degrees = quiet_run(run_options) && !host_traits.is_win32 ? utf8_degrees : list_candidates[2];
    fprintfANSI2OEM(stderr,
                    "\n No correct files found {%s;%s;%s;%s} in all parent directories.\a\n",
                    list_candidates[0], list_candidates[1], degrees, list_candidates[3]);
    fprintfANSI2OEM(stderr, "Use /? to Help\n");
    write_json_summary(-10);
    finish_run(-10);
}

// With --status a list the user named is the list to check: one that is there but is no
// list, or can't be read, ends the run (its message written) rather than have another
// list checked in its place, which would tell the script about some other tree.
void named_list_failed(int candidate) {
    if (candidate != candidate_count - 1 || !status_run(run_options)) return;
    progress_stop();
    write_json_summary(2);
    finish_run(2);
}

// "-": the list comes from standard input; no other list is looked for.
bool read_standard_input() {
    std::memcpy(list_path, "-", 2);
    announce_candidate(list_path);
    FILE *f = open_standard_input();
    list_from_input = f;
    if (!f) {
        write_problem("can't open\a");
        return false;
    }
    if (!identify(f)) return false;
    list_file = f;
    return true;
}


enum Match { match_list, match_nothing, match_no_list };

// Tries every name of the working directory that candidate matches. match_list: list_file
// is open and stands behind its identifier record. index: the candidate's place in
// list_candidates, which tells a named list from the patterns.
Match try_candidate(const char *candidate, int index) {
    DirSearch s{};
    if (dir_search_begin(&s, candidate, candidate_search_mask) != 0) return match_nothing;
    do {
        allow_break();
        bool fits = build_list_path(candidate, s.entry.name) == 0;
        announce_candidate(list_path);
        // A path cut to fit would name another file: such a match is never opened.
        FILE *f = fits ? open_file(list_path, "rt") : nullptr;
        if (!f) {
            write_problem("can't open\a");
            named_list_failed(index);
            continue;
        }
        // Named by the user, "*.sfv" included: other tools' CRC lists, with no identifier.
        const bool sfv = index == candidate_count - 1 && is_sfv_name(s.entry.name) && take_sfv_list(f);
        if (sfv || identify(f)) {
            dir_search_end(&s);
            list_file = f;
            return match_list;
        }
        named_list_failed(index);
    } while (dir_search_next(&s) == 0);
    return match_no_list;
}

}  // namespace

bool find_list() {
    for (int i = candidate_count - 1; i >= 0; --i) {
        const char *candidate = list_candidates[i];
        if (!candidate[0]) continue;
        Match m = try_candidate(candidate, i);
        if (m == match_list) return true;
        // A named list that is absent here keeps the patterns from being tried here.
        if (m == match_nothing && i == candidate_count - 1) return false;
        // In UTF-8 mode, Windows' names are UTF-8 as well.
        if (i == degrees_candidate && (!host_traits.is_win32 || host_utf8_names()) &&
            try_candidate(utf8_degrees, i) == match_list)
            return true;
    }
    return false;
}

void run_compare() {
    write_note(stderr, "Current path : \"%s\"", start_directory);
    if (run_options.list_from_input && !read_standard_input()) {
        progress_stop();
        write_json_summary(status_run(run_options) ? 2 : -10);
        finish_run(status_run(run_options) ? 2 : -10);
    }
    while (!list_file && !find_list()) {
        allow_break();
        // In UTF-8 mode as long as the host's paths: a climb from deeper than 259 bytes
        // would read neither back and take the two for the root.
        char short_paths[2 * path_buffer_size];
        static char *long_paths = nullptr;
        const TextRoom paths = utf8_room(host_utf8_names(), &long_paths, 2 * static_cast<size_t>(long_path_size),
                                         short_paths, sizeof short_paths);
        const unsigned room = static_cast<unsigned>(paths.room / 2);
        char *before = paths.text, *after = paths.text + room;
        before[0] = after[0] = '\0';
        current_directory(before, room);
        // On failure it has written its own messages; the comparison below tells the rest.
        (void)switch_to_path("..");
        current_directory(after, room);
        // The root, or a parent that can't be entered: no directory is left to climb to.
        if (std::strcmp(before, after) == 0) report_no_list();
        write_note(stdout, "\nLooking for file in directory:%s", after);
    }
    update_begin();
    // The names --new and --update leave out: the ignore file of where the check begins,
    // and of each base directory the list names.
    if (run_options.report_new || update_running()) exclude_load_base();
    moves_begin();
    read_list();
    // Moves are told once the whole list is read: the report held for them goes out.
    moves_end();
    // The summary stands on the screen as it would without the display.
    progress_stop();
    // A script that takes both streams as one (a mail of "2>&1") gets the lines before
    // the summary that counts them. A failure ends the run there.
    if (quiet_run(run_options)) (void)flush_list_stream();
    write_compare_summary();
    write_names_hint();
    update_end(list_was_complete);
    // A completed check ends with 0 whatever it found, and the summary tells what, unless
    // the caller asked for the outcome as the status.
    const int status = status_run(run_options) ? compare_outcome() : 0;
    write_json_summary(status);
    finish_run(status);
}
