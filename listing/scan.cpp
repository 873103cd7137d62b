// Calculate mode: the walk of the tree, one directory level per call, and the run around
// it. Every record goes to the list stream as soon as it is known; the walk keeps nothing
// but one open directory search, and one path, one directory identity and one directory
// handle per level, so a tree of any size runs in the same memory.
#include <algorithm>
#include <cstring>

#include "app/app.h"
#include "crc/crc.h"
#include "listing/listing.h"
#include "listing/listing_impl.h"

FILE *list_stream = stdout;
FILE *message_stream = stderr;
DirectorySwitch listing_switch = switch_to_path;
bool listing_by_handle = true;
namespace {
char short_relative_path[short_relative_path_room];
char *long_relative_path = nullptr;
}  // namespace
char *relative_path = short_relative_path;
unsigned relative_path_room = sizeof short_relative_path;
namespace {
// The base directory's full path once the run has entered it: run_options.list_name, or
// in UTF-8 mode a buffer of the heap as long as the host's paths.
char *long_base = nullptr;
const char *base_path = run_options.list_name;
}  // namespace

namespace {

// Both passes ask for every entry: files (hidden and system ones included) and
// directories. The file pass lists the files, which it opens, and passes over the
// directories (the same files as a search for all but directories would give), noting
// their names, so a directory is read once. The directory pass, for a directory whose
// subdirectories' names were not all kept, wants only the directories.
constexpr unsigned file_mask = files_and_dirs_mask | search_to_read;
constexpr unsigned dir_mask = files_and_dirs_mask | search_directories_only;

// One directory of the walk: what identifies it, so that a link back to it is not
// walked again; its full path as the host reported it on arrival (or, entered by its
// handle, as its parent's path and its name say it), which the limits of a path are
// told by and by which the walk comes back to it the way it went in (".." from a
// directory reached through a link leads somewhere else); and its handle.
struct Level {
    DirIdentity id;
    bool id_known;
    char own_home[path_buffer_size];
    char *home;  // own_home, or in UTF-8 mode in homes
    // The directory held open: the walk reads it and enters its subdirectories through
    // it, and the working directory stays where it is. Nothing held: the walk switched
    // to it and it is the working directory, as on Windows, which enters every directory
    // that way.
    DirHandle dir;
    const Level *up;
    uint64_t key;  // for the directories read ahead below it
};

// UTF-8 mode's paths of the levels, each after its parent's: such a path may be far
// longer than a level could hold in its own buffer. A directory whose path finds no room
// left is not entered.
constexpr size_t homes_size = 1024 * 1024;
char *homes = nullptr;
size_t homes_used = 0;

// True in UTF-8 mode once its long buffers are there: paths as long as the host's own.
bool long_paths() { return utf8_room(host_utf8_names(), &homes, homes_size, nullptr, 0).grown; }

// The room a level's home may take: the host's limit in UTF-8 mode, as far as homes has
// room left; else the level's own buffer.
char *home_room(Level *level, size_t *room) {
    level->home = level->own_home;
    level->home[0] = '\0';
    if (!long_paths()) {
        *room = sizeof level->own_home;
        return level->own_home;
    }
    *room = homes_size - homes_used;
    if (*room > long_path_size) *room = long_path_size;
    if (*room < 2) return nullptr;
    homes[homes_used] = '\0';
    return homes + homes_used;
}

// Keeps the home written at room (see home_room): homes past it are the levels below.
void keep_home(Level *level, char *room) {
    if (!room || !room[0]) return;
    if (room != level->own_home) homes_used += std::strlen(room) + 1;
    level->home = room;
}

// Reads the working directory into the level's home, which stays empty when it can't
// be read or finds no room.
void read_home(Level *level) {
    size_t room;
    char *home = home_room(level, &room);
    if (!home) return;
    current_directory(home, static_cast<unsigned>(room));
    keep_home(level, home);
}

// Handles left for the levels below: deeper ones (a walk through links can go hundreds of
// levels down) are switched to, so the walk never holds more descriptors than a few dozen.
unsigned handles_left = 0;
// The working directory was moved by a switch below a level walked by its handle: the
// walk goes back to the base at its end.
bool moved_away = false;
// The directory whose files were listed last, for the display: it may show it after the
// level is gone, while the last files are read. As long as a level's home in UTF-8 mode.
char short_shown_directory[path_buffer_size];
char *long_shown_directory = nullptr;

bool is_dot_entry(const char *name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// The directory of the walk's path, here or above it, that id identifies; nullptr: none.
const Level *ancestor_of(const Level *level, const DirIdentity &id) {
    for (; level; level = level->up)
        if (level->id_known && level->id.volume == id.volume && level->id.index == id.index)
            return level;
    return nullptr;
}

// A link back to a directory the walk is in is no error: the tree holds nothing the walk
// has not listed already, and the message tells the user where the link leads.
void report_loop(const char *name, const char *target) {
    fprintfANSI2OEM(message_stream, " \nlink loop : <%s%s%s> -> <%s>", relative_path, relative_path[0] ? "\\" : "",
                    name, target);
}

void report_not_entered(const char *name) {
    fprintfANSI2OEM(message_stream, " \n\acan't change dir : <%s>", name);
    ++run_counters.errors;
}

// A directory whose search failed (it can't be read, or no descriptor or memory was left)
// is not an empty one: its files, or the rest of them, and its subdirectories are missing
// from the list, and the error count says so. The base directory is named by its path.
void report_not_listed() {
    fprintfANSI2OEM(message_stream, " \n\acan't list dir : <%s>",
                    relative_path[0] ? relative_path : base_path);
    ++run_counters.errors;
}

// A file without an extension is written with the lone dot of its empty one, and a check
// looks "NAME." up before "NAME": beside a file (or anything) named "NAME." its entry
// would check that other file. Windows' names in the ANSI code page don't end in a dot,
// so that build asks only in UTF-8 mode, whose names are NTFS's as they are.
// in: the search that found name, which knows its directory's names (nullptr: the
// working directory's).
bool has_dotted_twin(const char *name, const DirSearch *in = nullptr) {
    if (host_traits.is_win32 && !host_utf8_names()) return false;
    // A POSIX name, and a UTF-8 one, holds no separator and no double-byte character:
    // any dot in it begins an extension.
    if (std::strchr(name, '.')) return false;
    char dotted[path_buffer_size];
    size_t n = std::strlen(name);
    if (n + 2 > sizeof dotted) return false;
    std::memcpy(dotted, name, n);
    dotted[n] = '.';
    dotted[n + 1] = '\0';
    // Everything counts, directories, hidden names and links to nothing too: the check
    // would find it.
    return in ? search_holds_name(in, dotted) : name_exists_as_spelled(dotted);
}

// The subdirectories a file pass met, kept for the walk to enter after it without
// reading the directory a second time: their names one after another, every level's
// above its parent's in one buffer. A level whose names don't all fit reads its
// directory again for them, as does one whose reading failed, so a failure is reported
// as often as before.
char met_names[64 * 1024];
size_t met_used = 0;

struct Met {
    size_t begin, end;
    bool complete;  // every subdirectory's name is in met_names[begin, end)
    // The first names, met_names[begin, asked_end), asked to be read ahead as the file
    // pass met them: asked of them.
    size_t asked_end;
    unsigned asked;
};

// Subdirectories the file pass asks to be read ahead as it meets them: the walk enters
// the first one as soon as the pass ends, and a worker reads it meanwhile. The walk asks
// for the others.
constexpr unsigned pass_ahead_depth = 2;

void note_met(Met *met, const char *name, const Level &here) {
    if (!met->complete) return;
    size_t n = std::strlen(name) + 1;
    if (n > sizeof met_names - met_used) {
        met->complete = false;
        return;
    }
    std::memcpy(met_names + met_used, name, n);
    met_used += n;
    // Only names that follow each other from the first: the walk asks from where these end.
    if (met->asked_end == met_used - n && met->asked < pass_ahead_depth &&
        jobs_read_ahead(here.key, &here.dir, met_names + met->asked_end, met_names + met_used, 1) == 1) {
        met->asked_end = met_used;
        ++met->asked;
    }
}

// Lists the files of here, and notes its subdirectories in met. True when it has a
// subdirectory. ahead: its entries, when a worker read them ahead.
bool file_pass(const Level &here, Met *met, DirAhead *ahead) {
    bool subdirectories = false;
    met->begin = met->asked_end = met_used;
    met->asked = 0;
    met->complete = run_options.subdirs;
    const TextRoom shown_directory = utf8_room(long_paths(), &long_shown_directory, long_path_size,
                                               short_shown_directory, sizeof short_shown_directory);
    char *shown = shown_directory.text;
    const size_t shown_room = shown_directory.room;
    const size_t home_length = std::min(std::strlen(here.home), shown_room - 1);
    std::memcpy(shown, here.home, home_length);
    shown[home_length] = '\0';
    walk_directory = shown;
    jobs_directory_changed(here.dir.impl ? &here.dir : nullptr);
    DirSearch s{};
    // With workers the search opens nothing and passes regular files on without a look:
    // the workers open them and find their sizes themselves.
    // The other forms write an entry whole, from a file queued with its size. --times
    // takes each file's time from the status its open takes. The display's total needs
    // every size as the walk finds it: then the search describes the files for the
    // workers (the list comes out the same).
    const bool described = progress_showing();
    const unsigned mask = jobs_running() && list_form == form_list
                              ? (file_mask & ~search_to_read) | (described ? 0u : unsigned{search_undescribed})
                              : file_mask;
    int r;
    if constexpr (host_traits.dir_descriptors)
        r = ahead ? dir_search_begin_ahead(&s, mask, ahead, &here.dir) : dir_search_begin_in(&s, &here.dir, mask);
    else
        r = dir_search_begin_in(&s, &here.dir, mask);
    for (; r == 0; r = dir_search_next(&s)) {
        allow_break();
        const DirEntry &e = s.entry;
        if ((e.attrib & attr_directory) && !is_dot_entry(e.name) && !excluded(relative_path, e.name, true, false)) {
            subdirectories = true;
            note_met(met, e.name, here);
        }
        if (!is_content_file(e)) continue;
        // What the user asked not to guard leaves no trace in the list.
        if (excluded(relative_path, e.name, false, false)) continue;
        // The list being written: its entry would show the size it had at that moment,
        // and every later check would find it changed.
        if (search_entry_is_standard_output(&s)) continue;
        // The list's own rules; the other forms test the whole path of the entry.
        if (list_form == form_list && (!name_fits_list(e.name) || has_dotted_twin(e.name, &s))) {
            report_unlisted(e.name);
            continue;
        }
        write_file_entry(e, &s);
    }
    dir_search_end(&s);
    jobs_ahead_done(ahead);
    if (r == search_failed) {
        report_not_listed();
        met->complete = false;
    }
    met->end = met_used;
    return subdirectories;
}

uint32_t walk(const Level &here, DirAhead *ahead = nullptr);

// Enters name in parent (nullptr: the working directory) by a handle for child, where the
// host walks by descriptors and a handle is left. True: child.dir holds it.
bool enter_held(const DirHandle *parent, const char *name, Level &child) {
    if constexpr (host_traits.dir_descriptors) {
        if (!handles_left || dir_handle_enter(parent, name, &child.dir, &child.id) != 0) return false;
        --handles_left;
        child.id_known = true;
        return true;
    }
    return false;
}

// After a switch into child: what it is and its path, read back, and a handle of it where
// one is left.
void arrived(Level &child) {
    read_home(&child);
    if (!enter_held(nullptr, ".", child)) child.id_known = current_directory_identity(&child.id) == 0;
}

// Enters the subdirectory name of here by here's handle, as switching to it would enter
// it: the same limits of its path, the same messages. 0: child entered, its handle held.
// 1: not entered, the switcher's message written. 2: the switcher is to try (a link, one
// that can't be entered, no handle left): full is the path to switch to. ahead: what a
// worker read of it, which child took over.
int enter_by_handle(const Level &here, Level &child, const char *name, char *full, size_t full_size,
                    DirAhead **ahead) {
    if (switch_path_from(here.home, name, full, full_size) != 0) return 1;
    // A path whose directory part, separator included, is longer than a part of a path
    // may be: the switcher cuts it, and enters it only where the cut took the separator
    // alone. UTF-8 mode's switcher cuts nothing.
    const size_t length = std::strlen(full);
    if ((full_size == path_buffer_size && length > path_part_limit) || !handles_left) return 2;
    size_t room;
    char *home = home_room(&child, &room);
    if (!home || length > room) return 2;
    // What a worker read, only if name still leads to the very directory it read.
    uint64_t key = 0;
    DirAhead *a = jobs_take_ahead(here.key, name, &key);
    if constexpr (!host_traits.dir_descriptors) {
        return 2;
    } else if (a && dir_handle_names(&here.dir, name, a->id)) {
        child.dir = a->dir;
        a->dir.impl = nullptr;
        child.id = a->id;
        child.key = key;
        *ahead = a;
    } else {
        if (a) {
            // Read ahead of another directory, and what was read below it too.
            jobs_ahead_done(a);
            jobs_drop_aheads(key);
        }
        if (dir_handle_enter(&here.dir, name, &child.dir, &child.id) != 0) return 2;
    }
    --handles_left;
    child.id_known = true;
    std::memcpy(home, full, length - 1);
    home[length - 1] = '\0';
    keep_home(&child, home);
    return 0;
}

// Enters the subdirectory name of here, walks it and comes back. False when the way back
// failed: the walk of here can't go on.
bool walk_subdirectory(const Level &here, Level &child, const char *name) {
    if (!directory_name_fits_list(name)) {
        report_unlisted(name);
        return true;
    }
    size_t keep = std::strlen(relative_path);
    size_t name_len = std::strlen(name);
    if (keep + (keep ? 1 : 0) + name_len >= relative_path_room) {
        report_not_entered(name);
        return true;
    }

    child.dir.impl = nullptr;
    child.key = jobs_new_key();
    DirAhead *ahead = nullptr;
    bool switched = false;
    int entered;
    const size_t homes_before = homes_used;
    if (here.dir.impl) {
        // The path to enter, used before the walk goes deeper: one buffer serves every
        // level.
        char short_full[path_buffer_size];
        static char *long_full = nullptr;
        const TextRoom full_room = utf8_room(long_paths(), &long_full, long_path_size, short_full, sizeof short_full);
        char *full = full_room.text;
        const size_t full_size = full_room.grown ? host_path_limit() + 1 : sizeof short_full;
        entered = enter_by_handle(here, child, name, full, full_size, &ahead);
        if (entered == 2) {
            // The switcher follows a link and reads back where it led, or says why the
            // directory can't be entered.
            switched = moved_away = true;
            entered = listing_switch(full);
            if (entered == 0) arrived(child);
        }
    } else {
        switched = true;
        entered = listing_switch(name);
        if (entered == 0) arrived(child);
    }
    const Level *loop = nullptr;
    if (entered == 0) {
        // A directory that is one of its own ancestors (a link or junction loop)
        // would be walked until the path limit, and two such links in one
        // directory double the walk at every level. One whose path can't be read
        // back could not be returned to.
        if (child.id_known) loop = ancestor_of(&here, child.id);
        if (loop || !child.home[0]) entered = 1;
    }
    if (loop) {
        report_loop(name, loop->home);
    } else if (entered == 0) {
        if (keep) relative_path[keep] = '\\';
        std::memcpy(relative_path + keep + (keep ? 1 : 0), name, name_len + 1);
        write_directory_record(list_stream, relative_path);
        // Only the outermost walk's result is the run's. The walk gives ahead back.
        (void)walk(child, ahead);
        ahead = nullptr;
        relative_path[keep] = '\0';
    } else {
        report_not_entered(name);
    }
    if (ahead) jobs_ahead_done(ahead);
    // What was read ahead below it, when it was not walked.
    jobs_drop_aheads(child.key);
    if (child.dir.impl) {
        dir_handle_close(&child.dir);
        ++handles_left;
    }
    // Walked by its handle, here needs no working directory.
    if (!switched || here.dir.impl) {
        homes_used = homes_before;
        return true;
    }

    // Back by the full path, also after a failed switch, which may have moved the
    // working directory before it found the result wrong. Going on anywhere else
    // would list another directory's files under this one's name.
    const bool back = listing_switch(here.home) == 0;
    homes_used = homes_before;
    if (!back) {
        fprintfANSI2OEM(message_stream, " \n\acan't return to dir : <%s>", here.home);
        ++run_counters.errors;
        return false;
    }
    return true;
}

// Subdirectories asked to be read ahead beyond the one being walked: enough that a worker
// has read the next before the walk gets there, few enough that a level deep down still
// finds slots free.
constexpr unsigned read_ahead_depth = 4;

uint32_t walk(const Level &here, DirAhead *ahead) {
    ++run_counters.dirs;
    Met met;
    bool subdirectories = file_pass(here, &met, ahead);
    if (!run_options.subdirs || !subdirectories) {
        met_used = met.begin;
        return run_options.subdirs ? run_counters.errors : 0;
    }

    Level child;
    child.up = &here;
    if (met.complete) {
        // The names from asked on were not asked to be read ahead; window of them, the
        // ones before asked and after the one being walked, were.
        size_t asked = met.asked_end;
        unsigned window = met.asked;
        for (size_t at = met.begin; at < met.end; at += std::strlen(met_names + at) + 1) {
            allow_break();
            if (asked <= at) {
                asked = at + std::strlen(met_names + at) + 1;
                window = 0;
            } else {
                --window;  // this one was asked for
            }
            // Asked for a few at a time: a worker woken once reads them all.
            if (window <= read_ahead_depth / 2) {
                unsigned n = jobs_read_ahead(here.key, &here.dir, met_names + asked, met_names + met.end,
                                             read_ahead_depth - window);
                for (window += n; n; --n) asked += std::strlen(met_names + asked) + 1;
            }
            if (!walk_subdirectory(here, child, met_names + at)) break;
        }
        jobs_drop_aheads(here.key);
        met_used = met.begin;
        return run_counters.errors;
    }

    met_used = met.begin;
    DirSearch s{};
    int r = dir_search_begin_in(&s, &here.dir, dir_mask);
    for (; r == 0; r = dir_search_next(&s)) {
        allow_break();
        const DirEntry &e = s.entry;
        if (!(e.attrib & attr_directory) || is_dot_entry(e.name) || excluded(relative_path, e.name, true, false))
            continue;
        if (!walk_subdirectory(here, child, e.name)) {
            dir_search_end(&s);
            return run_counters.errors;
        }
    }
    if (r == search_failed) report_not_listed();
    return run_counters.errors;
}

}  // namespace

bool is_content_file(const DirEntry &entry) {
    // FIFOs, sockets and devices are never read: one that never ends or never answers
    // would hold the run. They are no files of the tree's content.
    return !(entry.attrib & (attr_directory | attr_volume | attr_device));
}

bool directory_gets_record(const DirEntry &entry) {
    return (entry.attrib & attr_directory) && !is_dot_entry(entry.name) &&
           directory_name_fits_list(entry.name);
}

bool file_gets_entry(const DirEntry &entry) {
    return is_content_file(entry) && name_fits_list(entry.name) && !has_dotted_twin(entry.name);
}

uint32_t scan_directory() {
    Level base;
    base.up = nullptr;
    base.dir.impl = nullptr;
    base.key = jobs_new_key();
    moved_away = false;
    // A handle a level, unless the process is short of descriptors: a walk by switching
    // holds none.
    constexpr unsigned reserve = 16;
    handles_left = 0;
    if constexpr (host_traits.dir_descriptors)
        if (listing_by_handle && host_spare_descriptors(walk_handle_levels + reserve))
            handles_left = walk_handle_levels;
    // The base directory's path was read when the run entered it; if the host could not
    // give it, the name the run was started with is the best way back.
    homes_used = 0;
    read_home(&base);
    const bool read_back = base.home[0] != '\0';
    if (!read_back) std::memcpy(base.home, run_options.list_name, sizeof base.own_home);
    // Walked by its handle only with the path it has: one that can't be read back is
    // walked by switching, as it was entered.
    if (!read_back || !enter_held(nullptr, ".", base)) {
        base.dir.impl = nullptr;
        base.id_known = current_directory_identity(&base.id) == 0;
    }
    (void)walk(base);
    // Every file of the tree is found: what is left to read is in the queue.
    progress_total_complete();
    jobs_drop_aheads(base.key);
    // The outermost walk's result is the error count at its end: every file it queued
    // counted in.
    jobs_drain();
    walk_directory = nullptr;
    jobs_directory_changed();
    dir_handle_close(&base.dir);
    // A link below a level walked by its handle was switched to: back to where the walk
    // began, as a walk that switches everywhere comes back.
    if (moved_away && listing_switch(base.home) != 0) {
        fprintfANSI2OEM(message_stream, " \n\acan't return to dir : <%s>", base.home);
        ++run_counters.errors;
    }
    return run_options.subdirs ? run_counters.errors : 0;
}

uint32_t run_calculate() {
    RunOptions &o = run_options;
    list_form = o.json ? form_json : o.sfv ? form_sfv : form_list;
    fprintfANSI2OEM(message_stream, "\n");
    write_identifier_record(list_stream);
    if (listing_switch(o.list_name) != 0) finish_run(-1);
    // 259 bytes, in UTF-8 mode as many as the host's paths take.
    char short_base[path_buffer_size] = "";
    const TextRoom base_buffer = utf8_room(host_utf8_names(), &long_base, long_path_size, short_base, sizeof short_base);
    char *base = base_buffer.text;
    const size_t base_room = base_buffer.room;
    base[0] = '\0';
    current_directory(base, static_cast<unsigned>(base_room));
    if (!base[0]) {
        // The host can't give its path back: longer than the base directory may have
        // (outside UTF-8 mode 259 bytes, in it the host's limit), though POSIX enters
        // deeper. The record would name another directory, or none, and the list could
        // never be checked where it was made.
        fprintfANSI2OEM(message_stream, " \n\abase directory too long : <%s>", o.list_name[0] ? o.list_name : ".");
        ++run_counters.errors;
        finish_run(-1);
    }
    const size_t base_length = std::strlen(base);
    if (base_length < sizeof o.list_name) std::memcpy(o.list_name, base, base_length + 1);
    base_path = base == short_base ? o.list_name : base;
    if (!path_fits_list(base_path)) {
        // A line feed or a double quote in the base directory record would break the
        // list at its second record; such a directory is refused like one that can't be
        // entered.
        char shown[4 * path_buffer_size];
        escape_name(base_path, shown, sizeof shown);
        fprintfANSI2OEM(message_stream, " \n\acan't list name : <%s>", shown);
        ++run_counters.errors;
        finish_run(-1);
    }
    write_base_records(list_stream, message_stream, base_path);
    const TextRoom relative = utf8_room(host_utf8_names(), &long_relative_path, long_path_size, relative_path,
                                        relative_path_room);
    relative_path = relative.text;
    relative_path_room = static_cast<unsigned>(relative.room);
    relative_path[0] = '\0';
    exclude_load_base();
    uint32_t result = scan_directory();
    // The summary stands on the screen as it would without the display.
    progress_stop();
    if (list_form == form_list)
        write_summary(list_stream);
    else
        form_write_end(static_cast<int>(calculate_status(result)));
    write_summary(message_stream);
    write_names_hint();
    return calculate_status(result);
}

uint32_t calculate_status(uint32_t errors) {
    return errors > host_traits.max_error_status ? host_traits.max_error_status : errors;
}
