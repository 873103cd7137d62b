// Calculate mode: the walk of the tree, one directory level per call, and the checksum
// part of each file's entry. Every record goes to the list stream as soon as it is
// known; the walk keeps nothing but one open directory search, one return path and one
// directory identity per level, so a tree of any size runs in the same memory.
#include <cstring>

#include "app/app.h"
#include "crc/crc.h"
#include "listing/listing.h"
#include "listing/listing_impl.h"

FILE *list_stream = stdout;
FILE *message_stream = stderr;
DirectorySwitch listing_switch = switch_to_path;
namespace {
char short_relative_path[1024];
char *long_relative_path = nullptr;
}  // namespace
char *relative_path = short_relative_path;
unsigned relative_path_room = sizeof short_relative_path;

namespace {

// Both passes ask for every entry: files (hidden and system ones included) and
// directories. The file pass lists the files, which it opens, and passes over the
// directories (the same files as a search for all but directories would give), noting
// their names, so a directory is read once. The directory pass, for a directory whose
// subdirectories' names were not all kept, wants only the directories.
constexpr unsigned file_mask = files_and_dirs_mask | search_to_read;
constexpr unsigned dir_mask = files_and_dirs_mask | search_directories_only;

// One directory of the walk: what identifies it, so that a link back to it is not
// walked again, and its full path as the host reported it on arrival, so that the walk
// comes back to it the way it went in (".." from a directory reached through a link
// leads somewhere else).
struct Level {
    DirIdentity id;
    bool id_known;
    char own_home[path_buffer_size];
    char *home;  // own_home, or in UTF-8 mode in homes
    const Level *up;
};

// UTF-8 mode's paths of the levels, each after its parent's: such a path may be far
// longer than a level could hold in its own buffer. A directory whose path finds no room
// left is not entered.
constexpr size_t homes_size = 1024 * 1024;
char *homes = nullptr;
size_t homes_used = 0;

// Reads the working directory into the level's home, which stays empty when it can't
// be read or finds no room.
void read_home(Level *level) {
    level->home = level->own_home;
    level->home[0] = '\0';
    if (!(host_utf8_names() && utf8_mode_buffer(&homes, homes_size))) {
        current_directory(level->home, sizeof level->own_home);
        return;
    }
    size_t room = homes_size - homes_used;
    if (room > long_path_size) room = long_path_size;
    if (room < 2) return;
    char *home = homes + homes_used;
    home[0] = '\0';
    current_directory(home, static_cast<unsigned>(room));
    if (!home[0]) return;
    homes_used += std::strlen(home) + 1;
    level->home = home;
}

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

// A name the list can't carry gets no entry; the user learns which one it is, and the
// error count keeps a list that misses a file from passing as complete.
void report_unlisted(const char *name) {
    char shown[4 * path_buffer_size];
    escape_name(name, shown, sizeof shown);
    fprintfANSI2OEM(message_stream, " \n\acan't list name : <%s%s%s>", relative_path, relative_path[0] ? "\\" : "",
                    shown);
    ++run_counters.errors;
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
                    relative_path[0] ? relative_path : run_options.list_name);
    ++run_counters.errors;
}

// A file without an extension is written with the lone dot of its empty one, and a check
// looks "NAME." up before "NAME": beside a file (or anything) named "NAME." its entry
// would check that other file. Windows names don't end in a dot, so its build never asks.
bool has_dotted_twin(const char *name) {
    if (host_traits.is_win32) return false;
    // A POSIX name holds no separator and no double-byte character: any dot in it
    // begins an extension.
    if (std::strchr(name, '.')) return false;
    char dotted[path_buffer_size];
    size_t n = std::strlen(name);
    if (n + 2 > sizeof dotted) return false;
    std::memcpy(dotted, name, n);
    dotted[n] = '.';
    dotted[n + 1] = '\0';
    // Everything counts, directories, hidden names and links to nothing too: the check
    // would find it.
    return name_exists_as_spelled(dotted);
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
};

void note_met(Met *met, const char *name) {
    if (!met->complete) return;
    size_t n = std::strlen(name) + 1;
    if (n > sizeof met_names - met_used) {
        met->complete = false;
        return;
    }
    std::memcpy(met_names + met_used, name, n);
    met_used += n;
}

// Lists the files of the working directory, and notes its subdirectories in met. True
// when it has a subdirectory. ahead: its entries, when a worker read them ahead.
bool file_pass(Met *met, DirAhead *ahead) {
    bool subdirectories = false;
    met->begin = met_used;
    met->complete = run_options.subdirs;
    DirSearch s{};
    // With workers the search opens nothing and passes regular files on without a look:
    // the workers open them and find their sizes themselves.
    const unsigned mask = jobs_running() ? (file_mask & ~search_to_read) | search_undescribed : file_mask;
    int r = ahead ? dir_search_begin_ahead(&s, mask, ahead) : dir_search_begin(&s, "*.*", mask);
    for (; r == 0; r = dir_search_next(&s)) {
        allow_break();
        const DirEntry &e = s.entry;
        if ((e.attrib & attr_directory) && !is_dot_entry(e.name)) {
            subdirectories = true;
            note_met(met, e.name);
        }
        if (!is_content_file(e)) continue;
        // The list being written: its entry would show the size it had at that moment,
        // and every later check would find it changed.
        if (search_entry_is_standard_output(&s)) continue;
        if (!name_fits_list(e.name) || has_dotted_twin(e.name)) {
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

    int entered = listing_switch(name);
    const Level *loop = nullptr;
    const size_t homes_before = homes_used;
    if (entered == 0) {
        child.id_known = current_directory_identity(&child.id) == 0;
        read_home(&child);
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
        // What a worker read ahead of this very directory, if anything: one that changed
        // since is read again. Only the outermost walk's result is the run's.
        (void)walk(child, jobs_take_ahead(&here, name, child.id_known ? &child.id : nullptr));
        relative_path[keep] = '\0';
    } else {
        report_not_entered(name);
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
constexpr unsigned read_ahead_depth = 10;

uint32_t walk(const Level &here, DirAhead *ahead) {
    ++run_counters.dirs;
    Met met;
    bool subdirectories = file_pass(&met, ahead);
    if (!run_options.subdirs || !subdirectories) {
        met_used = met.begin;
        return run_options.subdirs ? run_counters.errors : 0;
    }

    Level child;
    child.up = &here;
    if (met.complete) {
        // The names from asked on were not asked to be read ahead; window of them, the
        // ones before asked and after the one being walked, were.
        size_t asked = met.begin;
        unsigned window = 0;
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
                unsigned n = jobs_read_ahead(&here, met_names + asked, met_names + met.end, read_ahead_depth - window);
                for (window += n; n; --n) asked += std::strlen(met_names + asked) + 1;
            }
            if (!walk_subdirectory(here, child, met_names + at)) break;
        }
        jobs_drop_aheads(&here);
        met_used = met.begin;
        return run_counters.errors;
    }

    met_used = met.begin;
    DirSearch s{};
    int r = dir_search_begin(&s, "*.*", dir_mask);
    for (; r == 0; r = dir_search_next(&s)) {
        allow_break();
        const DirEntry &e = s.entry;
        if (!(e.attrib & attr_directory) || is_dot_entry(e.name)) continue;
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

namespace {

// The checksum part of an entry, from what reading the file gave. 0: a checksum.
int write_checksum_part(const FileRead &read) {
    if (!read.opened) {
        fprintfANSI2OEM(list_stream, "can't open");
        ++run_counters.errors;
        return 1;
    }
    if (read.failed) {
        // Also a read that failed part-way: a checksum of the first part would later
        // pass or fail the file for the wrong reason.
        fprintfANSI2OEM(list_stream, "can't read");
        ++run_counters.errors;
        return 1;
    }
    fprintfANSI2OEM(list_stream, "%08lX", static_cast<unsigned long>(read.crc));
    return 0;
}

void write_length_warning(uint32_t length, uint32_t size) {
    if (length != size)
        fprintfANSI2OEM(list_stream, "\tWARNING! real file len is <%lu> !\a",
                        static_cast<unsigned long>(length));
}

// A file a worker read: its entry's head went out before it.
void entry_read(const FileRead &read, const void *data) {
    uint32_t size;
    std::memcpy(&size, data, sizeof size);
    if (write_checksum_part(read) == 0) write_length_warning(read.length, size);
}

// The head of an undescribed file's entry, from the size its open found, written while
// the main thread waits for the rest, as the serial run writes it before it reads.
void entry_undescribed_head(const FileRead &read, const void *data) {
    // Gone before it was opened: a search a moment later would not have shown it.
    if (read.gone) return;
    ++run_counters.files;
    write_entry_head(list_stream, static_cast<const char *>(data), static_cast<uint32_t>(read.size));
}

// A file a worker opened undescribed: the whole entry, from the size the open found, or
// what follows its head when that went out already.
void entry_undescribed(const FileRead &read, const void *data) {
    if (read.gone) return;
    const char *name = static_cast<const char *>(data);
    const uint32_t size = static_cast<uint32_t>(read.size);
    if (!read.head_written) ++run_counters.files;
    if (read.unknown) {
        // As the serial search shows a name whose status can't be read.
        if (!read.head_written) write_entry_head(list_stream, name, 0);
        (void)write_checksum_part(read);
        return;
    }
    // The usual entry, a checksum that needs no warning, is formatted as one text: this
    // is the main thread's work for every file.
    if (read.size == 0 || (read.opened && !read.failed && read.length == size)) {
        static const char digits[] = "0123456789ABCDEF";
        const uint32_t crc = read.size == 0 ? 0 : read.crc;
        char hex[9];
        for (int i = 0; i < 8; ++i) hex[i] = digits[(crc >> (28 - 4 * i)) & 15];
        hex[8] = '\0';
        if (read.head_written)
            fprintfANSI2OEM(list_stream, "%s", hex);
        else
            write_entry_with(list_stream, name, size, hex);
        return;
    }
    if (!read.head_written) write_entry_head(list_stream, name, size);
    if (write_checksum_part(read) == 0) write_length_warning(read.length, size);
}

}  // namespace

void write_file_entry(const DirEntry &entry, DirSearch *found) {
    if (found && search_entry_undescribed(found)) {
        jobs_queue_undescribed(found, entry_undescribed, entry_undescribed_head, entry.name,
                               static_cast<unsigned>(std::strlen(entry.name) + 1));
        return;
    }
    ++run_counters.files;
    write_entry_head(list_stream, entry.name, entry.size);
    if (entry.attrib & attr_unknown) {
        // What the name is can't be told (its status can't be read): never an empty file.
        (void)write_checksum_part(FileRead{});
        return;
    }
    if (entry.size == 0 && !entry.large) {
        // Never opened, so an empty file that is locked against reading lists cleanly.
        fprintfANSI2OEM(list_stream, "%08lX", 0ul);
        return;
    }
    if (found && jobs_running()) {
        DirIdentity id;
        bool known = search_entry_identity(found, &id) == 0;
        uint64_t size_hint = entry.size;
        jobs_queue_file(entry.name, known ? &id : nullptr, true, size_hint, entry_read, &entry.size,
                        sizeof entry.size);
        return;
    }
    uint32_t length = 0;
    if (checksum_file(entry.name, &length, found) == 0) write_length_warning(length, entry.size);
}

int checksum_file(const char *name, uint32_t *length, DirSearch *found) {
    // Only what the open of its kind needs: this is every file of a serial run.
    FileRequest r;
    r.how = found ? request_search_entry : request_described;
    r.dir = nullptr;
    r.size_hint = 0;
    r.search = found;
    if (!found) std::snprintf(r.name, sizeof r.name, "%s", name);
    r.read_content = true;
    FileRead read;
    jobs_read_now(r, &read);
    if (write_checksum_part(read) != 0) return 1;
    *length = read.length;
    return 0;
}

uint32_t scan_directory() {
    Level base;
    base.up = nullptr;
    base.id_known = current_directory_identity(&base.id) == 0;
    // The base directory's path was read when the run entered it; if the host could not
    // give it, the name the run was started with is the best way back.
    homes_used = 0;
    read_home(&base);
    if (!base.home[0]) std::memcpy(base.home, run_options.list_name, sizeof base.own_home);
    (void)walk(base);
    // The outermost walk's result is the error count at its end: every file it queued
    // counted in.
    jobs_drain();
    return run_options.subdirs ? run_counters.errors : 0;
}

uint32_t run_calculate() {
    RunOptions &o = run_options;
    fprintfANSI2OEM(message_stream, "\n");
    write_identifier_record(list_stream);
    if (listing_switch(o.list_name) != 0) finish_run(-1);
    char base[path_buffer_size] = "";
    current_directory(base, sizeof base);
    if (!base[0]) {
        // The host can't give its path back: longer than the 259 bytes a base directory
        // may have (POSIX, or UTF-8 mode, enters deeper). The record would name another
        // directory, or none, and the list could never be checked where it was made.
        fprintfANSI2OEM(message_stream, " \n\abase directory too long : <%s>", o.list_name[0] ? o.list_name : ".");
        ++run_counters.errors;
        finish_run(-1);
    }
    std::memcpy(o.list_name, base, sizeof base);
    if (!path_fits_list(o.list_name)) {
        // A line feed or a double quote in the base directory record would break the
        // list at its second record; such a directory is refused like one that can't be
        // entered.
        char shown[4 * path_buffer_size];
        escape_name(o.list_name, shown, sizeof shown);
        fprintfANSI2OEM(message_stream, " \n\acan't list name : <%s>", shown);
        ++run_counters.errors;
        finish_run(-1);
    }
    write_base_records(list_stream, message_stream, o.list_name);
    if (host_utf8_names() && utf8_mode_buffer(&long_relative_path, long_path_size)) {
        relative_path = long_relative_path;
        relative_path_room = long_path_size;
    }
    relative_path[0] = '\0';
    uint32_t result = scan_directory();
    // The summary stands on the screen as it would without the display.
    progress_stop();
    write_summary(list_stream);
    write_summary(message_stream);
    write_names_hint();
    return calculate_status(result);
}

uint32_t calculate_status(uint32_t errors) {
    return errors > host_traits.max_error_status ? host_traits.max_error_status : errors;
}
