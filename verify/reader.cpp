// Reads a found checksum list line by line: base directory and directory records move
// the working directory, every other line goes to the entry check. It follows only
// directory records that stay inside the tree the list describes.
#include <cstdio>
#include <cstring>

#include "app/app.h"
#include "listing/listing.h"
#include "verify/verify_impl.h"

FILE *list_file;
bool list_was_complete = false;
bool list_has_times = false;
namespace {
char short_base_directory[path_buffer_size];
}  // namespace
char *base_directory = short_base_directory;
size_t base_directory_room = path_buffer_size;

namespace {

// The texts of a record's path, as long as a path of the host's: in UTF-8 mode a
// record's path may pass 259 bytes, and the buffers are then one block of the heap.
constexpr unsigned reader_texts = 6;
char short_texts[reader_texts][path_buffer_size];
char *directory_token = short_texts[0];
char *last_loop = short_texts[1];
char *record_prefix = short_texts[2];
char *loop_link = short_texts[3];
char *loop_target = short_texts[4];
char *record_path_text = short_texts[5];  // the last record's path (RecordPath)
size_t record_room = path_buffer_size;
char *long_texts = nullptr;
char *long_piece = nullptr;

// In UTF-8 mode, from its first line on: the long buffers, and the list read in long
// pieces. Without the memory the reader goes on with the short ones.
void take_long_buffers() {
    if (line_buffer_room == long_line_size || !host_utf8_names()) return;
    if (!utf8_room(true, &long_texts, reader_texts * static_cast<size_t>(long_path_size), nullptr, 0).grown ||
        !utf8_room(true, &long_piece, long_line_size, nullptr, 0).grown)
        return;
    static char *long_line = nullptr;
    if (!utf8_room(true, &long_line, long_line_size, nullptr, 0).grown) return;
    char *t = long_texts;
    directory_token = t;
    last_loop = t + long_path_size;
    std::memcpy(last_loop, short_texts[1], path_buffer_size);
    record_prefix = t + 2 * long_path_size;
    loop_link = t + 3 * long_path_size;
    loop_target = t + 4 * long_path_size;
    char *path = t + 5 * long_path_size;
    std::memcpy(path, record_path_text, path_buffer_size);
    record_path_text = path;
    record_room = long_path_size;
    std::memcpy(long_line, line_buffer, line_buffer_size);
    line_buffer = long_line;
    line_buffer_room = long_line_size;
}
}  // namespace

char *reader_long_piece() {
    take_long_buffers();
    return long_piece;
}

namespace {

// The path of the list's first base directory record: where the list was made. As long
// as base_directory.
char short_listed_base[path_buffer_size];
char *listed_base = short_listed_base;
bool listed_base_known = false;
char *long_bases = nullptr;

// In UTF-8 mode, before the list's first line: the base directory and the listed one as
// long as the host's paths, so that a tree deeper than 259 bytes is checked where it was
// made (/b) or where the run started. Without the memory the short ones stay.
void take_long_bases() {
    if (base_directory != short_base_directory ||
        !utf8_room(host_utf8_names(), &long_bases, 2 * static_cast<size_t>(long_path_size), nullptr, 0).grown)
        return;
    base_directory = long_bases;
    listed_base = long_bases + long_path_size;
    std::memcpy(listed_base, short_listed_base, sizeof short_listed_base);
    base_directory_room = long_path_size;
}
// Entries passed over because the directory record before them is followed only with /s.
bool section_needs_subdirs = false;
unsigned long entries_not_followed = 0;

// A directory record's directory that can't be entered though it is there (no right to
// enter it): under --status an error, where one that is gone is a change.
bool directory_is_there(const char *path) {
    DirSearch s{};
    int r = dir_search_begin(&s, path, files_and_dirs_mask | search_exact_name);
    bool there = r == search_failed || (r == 0 && (s.entry.attrib & attr_directory));
    dir_search_end(&s);
    return there;
}

// Ends a path (a copy in out, of size bytes) with one separator, for host_same_directory.
void with_separator(const char *path, char *out, size_t size) {
    size_t n = std::strlen(path);
    if (n > size - 2) n = size - 2;
    std::memcpy(out, path, n);
    if (n == 0 || !is_separator(out[n - 1])) out[n++] = host_traits.separator;
    out[n] = '\0';
}
// The directory of the entries that follow, relative to the base: directory_token after
// a directory record, empty before the first and after a base directory record.
const char *section_directory = "";

// Reads the record's path into directory_token, with the host's separators: lists join
// their directories with "\" on every host. Returns its length, 0 for none.
unsigned take_directory_token() {
    unsigned n = next_token_into(directory_token, static_cast<unsigned>(record_room));
    if (host_traits.separator != '\\')
        for (char *p = directory_token; *p; ++p)
            if (*p == '\\') *p = host_traits.separator;
    return n;
}

// A component that climbs out of the directory it is taken in.
bool climbs(const char *begin, const char *end) {
    size_t n = static_cast<size_t>(end - begin);
    if (n == 2 && begin[0] == '.' && begin[1] == '.') return true;
    if (!host_traits.is_win32 || n < 2) return false;
    // Windows drops the trailing dots and blanks of a name, so "..." or ".. " may act as
    // "..", while no directory it holds can be spelled that way.
    for (const char *p = begin; p < end; ++p)
        if (*p != '.' && *p != ' ') return false;
    return true;
}


// The directories of the last record's path from the base, with what identifies them:
// records come depth first, so the next one shares most of them and only its new names
// are looked at. Forgotten at a base directory record.
constexpr unsigned record_depth_most = path_buffer_size / 2 + 1;
struct RecordPath {
    bool known;
    unsigned count;                           // directories, the base first
    DirIdentity ids[record_depth_most];
    size_t ends[record_depth_most];           // the length of the path up to each; 0: the base
};
RecordPath last_record;

// A record whose path, taken from the working directory (the base), passes a directory
// link back to a directory before it on that path: a list made by a walk that followed a
// loop. link gets the link's path as a list writes it, target where it leads.
bool record_passes_loop(const char *path, char *link, char *target) {
    RecordPath &r = last_record;
    unsigned n = 0;
    if (r.known) {
        // The directories the last record's path shares with this one, name for name.
        n = 1;
        while (n < r.count) {
            const size_t e = r.ends[n];
            if (std::strncmp(path, record_path_text, e) != 0 || (path[e] != '\0' && !is_separator(path[e]))) break;
            ++n;
        }
    } else {
        if (path_identity(".", &r.ids[0]) != 0) return false;
        r.ends[0] = 0;
        n = 1;
    }
    r.known = false;
    size_t begin = n > 1 ? r.ends[n - 1] : 0;
    for (size_t i = begin;; ++i) {
        const bool end = path[i] == '\0';
        if (!end && !is_separator(path[i])) continue;
        if (i > begin) {
            char *prefix = record_prefix;
            std::memcpy(prefix, path, i);
            prefix[i] = '\0';
            DirIdentity id;
            if (path_identity(prefix, &id) != 0) return false;
            for (unsigned j = 0; j < n; ++j) {
                if (r.ids[j].volume != id.volume || r.ids[j].index != id.index) continue;
                for (char *c = prefix; *c; ++c)
                    if (is_separator(*c)) *c = '\\';
                std::memcpy(link, prefix, i + 1);
                const size_t b = std::strlen(base_directory);
                const bool sep = j && b && !is_separator(base_directory[b - 1]);
                std::snprintf(target, record_room, "%s%.*s%.*s", base_directory, sep ? 1 : 0,
                              &host_traits.separator, static_cast<int>(r.ends[j]), path);
                return true;
            }
            if (n == record_depth_most) return false;
            r.ids[n] = id;
            r.ends[n++] = i;
        }
        if (end) break;
        begin = i + 1;
    }
    std::memcpy(record_path_text, path, std::strlen(path) + 1);
    r.count = n;
    r.known = true;
    return false;
}

// Directory records entered by a handle, not by switching: the working directory stays
// the base, and the files of a record's directory are looked up and opened through a
// handle of it, opened by the record's path from the base as the switch would resolve it
// (links on the way followed, and only a directory that may be entered). Only where
// nothing else of the run needs the working directory in the record's directory (--new
// and --update search it), and not on Win32, whose handles are paths entered by switching.
DirHandle section_dir{};
// The directory of the entries that follow, when they are reached by a handle.
const DirHandle *section_handle = nullptr;
// The working directory is the base, as its record (or the last switch back) left it,
// and what it is.
bool at_base = false;
DirIdentity base_id{};

bool records_by_handles() {
    return host_traits.dir_descriptors && !run_options.report_new && !update_running();
}

void drop_held() {
    // The entries that follow are no longer that directory's.
    if (section_handle) ++directory_changes;
    section_handle = nullptr;
    dir_handle_close(&section_dir);
}

// The working directory is still the base that base_directory names, as a switch to it
// would find: the record goes on from there without one.
bool still_at_base() {
    DirIdentity id;
    return at_base && records_by_handles() && path_identity(base_directory, &id) == 0 &&
           id.volume == base_id.volume && id.index == base_id.index;
}

// Any switch moves the working directory away from the base, or may have.
int switch_records_to(const char *path, bool base) {
    drop_held();
    const int r = switch_to_path(path);
    at_base = base && r == 0 && records_by_handles() && path_identity(".", &base_id) == 0;
    return r;
}

// Enters the record's path (from the base, the working directory) by a handle. False: not
// so (a link at its end, a directory that can't be entered or is gone, no handle left, a
// path the switcher would cut); the caller switches to it, which says why.
bool enter_by_handle(const char *path) {
    drop_held();
    if (!at_base || !records_by_handles()) return false;
    const size_t bl = std::strlen(base_directory), pl = std::strlen(path);
    // A path the switcher resolves as it is: below a full base, within a part's length.
    if (bl == 0 || !is_separator(base_directory[0]) || pl == 0 || bl + 1 + pl + 1 > path_part_limit) return false;
    if constexpr (host_traits.dir_descriptors) {
        DirIdentity id;
        if (dir_handle_enter(nullptr, path, &section_dir, &id) != 0) return false;
        section_handle = &section_dir;
        ++directory_changes;
        return true;
    }
    return false;
}

void base_directory_record(EntryMode *mode) {
    drop_held();
    at_base = false;
    section_directory = "";
    last_record.known = false;
    section_needs_subdirs = false;
    if (!listed_base_known) {
        const unsigned saved = line_position;
        listed_base_known = next_token_into(listed_base, static_cast<unsigned>(base_directory_room)) != 0;
        line_position = saved;
    }
    if (run_options.use_base_directory &&
        next_token_into(base_directory, static_cast<unsigned>(base_directory_room)) == 0) {
        // base_directory is empty now: later directory records start from wherever the
        // working directory is, since an empty path names the current directory.
        write_problem("\ncan't read Basedirectory : \"%s\"", base_directory);
        *mode = skip_entries;
        // A script's check that can't find its tree has tested nothing of it.
        if (status_run(run_options)) ++run_counters.errors;
        return;
    }
    // Without /b this returns to the start directory, also when the list lies above it.
    // A path that did not convert would lead to some other directory.
    if ((!run_options.use_base_directory || line_names_convert(base_directory)) &&
        switch_records_to(base_directory, true) == 0) {
        write_note(stdout, "\nBasedirectory : \"%s\"", base_directory);
        *mode = check_entries;
        if (run_options.report_new || update_running()) exclude_load_base();
    } else {
        write_problem("\ncan't enter BaseDirectoryBasedirectory : \"%s\"", base_directory);
        *mode = directory_lost;
        // A list made elsewhere, checked without its tree: for a script that is no
        // change of the tree but a check that could not be made.
        if (status_run(run_options)) ++run_counters.errors;
    }
}

void directory_record(EntryMode *mode) {
    section_needs_subdirs = !run_options.subdirs;
    if (!run_options.subdirs) {
        *mode = skip_entries;
        return;
    }
    directory_token[0] = '\0';
    section_directory = directory_token;
    // As long as the record's path (and the base before it, for target).
    char *link = loop_link, *target = loop_target;
    drop_held();
    // Every record names its directory from the base, never from the one before.
    if (!still_at_base() && switch_records_to(base_directory, true) != 0) {
        // Its entries' results still name the directory they were listed in.
        take_directory_token();
        *mode = directory_lost;
        return;
    }
    if (take_directory_token() == 0) {
        write_problem("\ncan't read Directory : \"%s\"", directory_token);
        *mode = skip_entries;
    } else if (!line_names_convert(directory_token) || !directory_record_is_safe(directory_token)) {
        write_problem("\ncan't enter Directory : \"%s\"", directory_token);
        *mode = directory_lost;
    } else if (record_passes_loop(directory_token, link, target)) {
        // Its files are those of the directory the link leads back to, checked there:
        // passed over as calculate mode passes over the link, and no error.
        // Named once for the records below it that follow one another, as a walk meets it.
        if (std::strcmp(link, last_loop) != 0) write_note(stderr, " \nlink loop : <%s> -> <%s>", link, target);
        std::memcpy(last_loop, link, std::strlen(link) + 1);
        *mode = skip_entries;
    } else if (enter_by_handle(directory_token)) {
        jobs_directory_changed(section_handle);
        write_note(stdout, "\nDirectory : \"%s\"", directory_token);
        *mode = check_entries;
    } else if (switch_records_to(directory_token, false) != 0) {
        write_problem("\ncan't enter Directory : \"%s\"", directory_token);
        *mode = directory_lost;
        // Back where the record started, which the failed switch may have left.
        if (status_run(run_options) && switch_records_to(base_directory, true) == 0 &&
            directory_is_there(directory_token))
            ++run_counters.errors;
    } else {
        write_note(stdout, "\nDirectory : \"%s\"", directory_token);
        *mode = check_entries;
    }
}

}  // namespace

const char *reader_directory() { return section_directory; }

const DirHandle *reader_directory_handle() { return section_handle; }

void set_reader_directory(const char *directory) { section_directory = directory; }

namespace {

// --update: a section that is not checked (a directory record followed only with /s) is
// taken over as it stands, its entries too.
bool copy_section = false;

// --update: the record's path as the list gives it (the record is in line_buffer).
void update_record(int keyword, EntryMode mode) {
    copy_section = false;
    if (!update_running()) return;
    if (keyword == 2 && mode == skip_entries && section_needs_subdirs) {
        copy_section = true;
        update_copy_line(line_buffer, false);
        return;
    }
    // A directory that is gone takes its entries with it; one that can't be read or is
    // passed over as a loop has none of its own.
    if (mode != check_entries) return;
    const unsigned saved = line_position;
    line_position = 0;
    char word[path_buffer_size];
    (void)next_token(word);
    char short_path[path_buffer_size];
    static char *long_path = nullptr;
    const TextRoom record = utf8_room(line_buffer_room > path_buffer_size, &long_path, line_buffer_room, short_path,
                                      sizeof short_path);
    char *path = record.text;
    if (next_token_into(path, static_cast<unsigned>(record.room)) == 0) path[0] = '\0';
    line_position = saved;
    if (keyword == 1)
        update_base_record(path);
    else
        update_directory_record(path);
}

}  // namespace

namespace {

const char summary_rule[] = "_______________________";
// The labels of the summary's count lines, in the order calculate writes them.
const char *const summary_labels[] = {"|Files\t\t", "|Dirs\t\t", "|Errors\t\t"};

// A count line: the label, then one or more decimal digits up to the end of the line.
bool is_count_line(const char *line, size_t length, const char *label) {
    size_t n = std::strlen(label);
    if (length <= n || std::strncmp(line, label, n) != 0) return false;
    for (size_t i = n; i < length; ++i)
        if (line[i] < '0' || line[i] > '9') return false;
    return true;
}

}  // namespace

void note_list_piece(ListEnd *end, const char *piece) {
    size_t length = std::strlen(piece);
    bool starts = end->line_start;
    bool whole = length > 0 && piece[length - 1] == '\n';
    end->line_start = whole;
    if (whole) --length;
    if (!starts) {
        // The line break of a line of exactly a piece's length, which filled the piece
        // before it: that line was whole.
        if (whole && length == 0) return;
        // The rest of a line longer than a piece: no summary line is that long.
        end->summary_lines = 0;
        return;
    }
    // Line breaks behind the summary (an editor's last one, say) keep it the end.
    if (length == 0 && end->summary_lines == 4) return;
    if (length == sizeof summary_rule - 1 && std::strncmp(piece, summary_rule, length) == 0)
        end->summary_lines = 1;
    else if (end->summary_lines >= 1 && end->summary_lines <= 3 &&
             is_count_line(piece, length, summary_labels[end->summary_lines - 1]))
        ++end->summary_lines;
    else
        end->summary_lines = 0;
}

bool list_is_complete(const ListEnd &end) { return end.summary_lines == 4; }

bool directory_record_is_safe(const char *path) {
    // A root (and with it a network path) or a drive leaves the tree.
    if (is_separator(path[0])) return false;
    if (host_traits.has_drives && std::strchr(path, ':')) return false;
    const char *begin = path;
    for (const char *p = path;; ++p) {
        if (*p == '\0' || is_separator(*p)) {
            if (climbs(begin, p)) return false;
            if (*p == '\0') return true;
            begin = p + 1;
        }
    }
}

namespace {

// For the display: the listed sizes of the entries the check will read, in one pass over
// the list before its first file, which leaves the list where it stood. The entries
// before any record and after a base directory record are checked, those after a
// directory record only with /s. A list that can't be read again (standard input, a
// pipe) gives no total, and the display shows no share.
void total_listed_sizes() {
    if (!progress_showing() || run_options.list_from_input) return;
    TextPosition here;
    if (text_tell(list_file, &here) != 0) return;
    uint64_t total = 0;
    bool counted = true;
    while (read_list_line(list_file) == 0) {
        allow_break();
        if (next_token(token_buffer) == 0) continue;
        const int keyword = lookup_keyword();
        if (keyword != 0) {
            counted = keyword == 1 || run_options.subdirs;
            continue;
        }
        char name[path_buffer_size];
        uint32_t size = 0, crc = 0;
        line_position = 0;
        if (counted && parse_entry(name, &size, &crc) == 0) total += size;
    }
    // Back where the check begins. A list that can't go back there would be checked
    // from its end, finding nothing: the user learns why.
    if (text_seek(list_file, &here) != 0) {
        write_problem_message("\n\acan't read the list again to total its sizes");
        ++run_counters.errors;
        return;
    }
    progress_set_total(total);
}

}  // namespace

void read_list() {
    take_long_bases();
    if (list_is_sfv) {
        read_sfv_list();
        return;
    }
    // A start longer than the base holds (no memory for UTF-8 mode's) names no base: the
    // working directory is taken.
    const size_t start_length = std::strlen(start_directory);
    if (start_length < base_directory_room)
        std::memcpy(base_directory, start_directory, start_length + 1);
    else
        base_directory[0] = '\0';
    section_directory = "";
    // Nothing is known of where the working directory is before the list's first record.
    drop_held();
    at_base = false;
    new_files_begin();
    total_listed_sizes();
    EntryMode mode = check_entries;
    ListEnd end;
    for (;;) {
        allow_break();
        // A read failure ends the list like its end: what was checked stays reported.
        if (read_list_line(list_file) != 0) {
            new_files_section_end();
            break;
        }
        note_list_piece(&end, line_buffer);
        if (next_token(token_buffer) == 0) continue;
        int keyword = lookup_keyword();
        // The section of the records before ends here, before the working directory moves.
        if (keyword != 0) new_files_section_end();
        switch (keyword) {
        case 1:
            base_directory_record(&mode);
            update_record(keyword, mode);
            new_files_section_begin(keyword, mode);
            break;
        case 2:
            directory_record(&mode);
            update_record(keyword, mode);
            new_files_section_begin(keyword, mode);
            break;
        default:
            if (mode == skip_entries) {
                line_position = 0;
                char name[path_buffer_size];
                uint32_t size = 0, crc = 0;
                const bool entry = parse_entry(name, &size, &crc) == 0;
                if (section_needs_subdirs && status_run(run_options) && entry) ++entries_not_followed;
                if (copy_section && entry) update_copy_line(line_buffer, true);
                break;
            }
            line_position = 0;
            // The counters carry every outcome into the summary.
            (void)check_entry(mode);
            break;
        }
    }
    // A break or a failed write cuts a list before its summary: the files after the cut
    // went unchecked, so the check must not look complete.
    list_was_complete = list_is_complete(end);
    if (!list_is_complete(end)) {
        fprintfANSI2OEM(stderr, "\n\aincomplete list : <%s> has no summary block", list_path);
        ++run_counters.errors;
    }
    // The summary that follows counts every file checked.
    jobs_drain();
    drop_held();
    if (entries_not_followed) {
        // A script's check passes only when it tested what its list holds.
        write_problem_message("\n%lu entries in subdirectories not checked: /s checks them", entries_not_followed);
        ++run_counters.errors;
    }
    // Nothing found at all, where the list says it was made elsewhere: the check most
    // likely ran in the wrong place.
    const RunCounters &c = run_counters;
    if (c.files != 0 && entries_missing == c.files && listed_base_known) {
        char short_bases[2 * path_buffer_size];
        static char *long_compared = nullptr;
        const TextRoom bases = utf8_room(base_directory_room > path_buffer_size, &long_compared,
                                         2 * static_cast<size_t>(base_directory_room), short_bases, sizeof short_bases);
        const size_t room = bases.room / 2;
        char *listed = bases.text, *used = bases.text + room;
        with_separator(listed_base, listed, room);
        with_separator(base_directory, used, room);
        if (!host_same_directory(listed, used)) {
            // The command that checks it where it was made, to copy as it stands.
            const char *subdirs = run_options.subdirs ? " /s" : "";
            if (list_full_path[0])
                write_problem_message("\nnone of the listed files is here: the list was made in \"%s\", /b checks there: sumlark \"%s\" /b%s",
                                      listed_base, list_full_path, subdirs);
            else
                write_problem_message("\nnone of the listed files is here: the list was made in \"%s\", /b checks there: sumlark - /b%s",
                                      listed_base, subdirs);
            // Nothing of the tree was tested: for a script no change of it, but a check
            // that could not be made where it ran.
            if (status_run(run_options)) ++run_counters.errors;
        }
    }
}
