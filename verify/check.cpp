// The check of one file entry: name, size and checksum from the line, the file looked up
// and checksummed in the directory of the entries (the working directory, or the one the
// reader holds by a handle), one result on standard output, the counts. It never changes
// directory, and it opens only files in that directory.
#include <cstdlib>
#include <cstring>

#include "app/app.h"
#include "crc/crc.h"
#include "listing/listing.h"
#include "verify/verify_impl.h"

uint32_t entries_missing = 0;

namespace {

// Files only, hidden and system ones included. A file found is opened next. The name is
// the name of one file, never a pattern: on POSIX "*" and "?" are bytes a name may hold.
constexpr unsigned entry_search_mask = files_mask | search_to_read | search_exact_name;

bool is_decimal(char c) { return c >= '0' && c <= '9'; }

// A number wider than 32 bits keeps its low 32 bits, like the sizes the list holds.
uint32_t decimal_value(const char *s) {
    uint32_t v = 0;
    for (; is_decimal(*s); ++s) v = v * 10u + static_cast<uint32_t>(*s - '0');
    return v;
}

uint32_t hex_value(const char *s) {
    uint32_t v = 0;
    for (;; ++s) {
        if (is_decimal(*s))
            v = (v << 4) | static_cast<uint32_t>(*s - '0');
        else if (*s >= 'A' && *s <= 'F')
            v = (v << 4) | static_cast<uint32_t>(*s - 'A' + 10);
        else
            return v;
    }
}

// An entry names a file beside the list's directory record. A name with a path in it
// would have the check open any file on the machine, so it is never handed to the host.
// A backslash separates only where the host says so: on POSIX it is a byte of the name,
// as the listing wrote it.
bool names_a_path(const char *name) {
    if (std::strchr(name, '/')) return true;
    if (host_traits.separator == '\\' && std::strchr(name, '\\')) return true;
    return host_traits.has_drives && std::strchr(name, ':');
}

}  // namespace

int parse_entry(char *name, uint32_t *size, uint32_t *crc) {
    unsigned n = next_token(name);
    if (n == 0) return 1;
    if (!std::strchr(name, '.')) {
        // A short-form entry has its name part and extension apart; a name without an
        // extension stands with the lone dot of its empty one.
        unsigned m = next_token(token_buffer);
        if (m == 0) return 1;
        // Too long for any name the host can hold: passed over like a line that is no
        // entry, never cut to some other name.
        if (n + m > path_buffer_size - 1) return 1;
        std::memcpy(name + n, token_buffer, m + 1);
        if (!std::strchr(name, '.')) return 1;
    }
    if (next_token(token_buffer) == 0 || is_number_token(token_buffer) == 0 ||
        !is_decimal(token_buffer[0]))
        return 1;
    *size = decimal_value(token_buffer);
    // Every token that passes the number test begins with a hexadecimal digit.
    if (next_token(token_buffer) == 0 || is_number_token(token_buffer) == 0) return 1;
    *crc = hex_value(token_buffer);
    return 0;
}

int parse_entry_time(FileTime *time) {
    char token[path_buffer_size];
    while (next_token(token) != 0)
        if (parse_file_time(token, time) == 0) return 0;
    return 1;
}

int look_up_entry(const char *name, DirEntry *found, ReadHandle *file, bool *opened, DirIdentity *id,
                  bool *id_known) {
    if (names_a_path(name)) return 1;
    DirSearch s{};
    int r = dir_search_begin(&s, name, file ? entry_search_mask : entry_search_mask & ~search_to_read);
    if (r != 0) return r;
    *found = s.entry;
    // The file found, and no other that takes its name before the open.
    if (file) *opened = open_entry(&s, file) == 0;
    if (id) *id_known = false;
    if constexpr (host_traits.dir_descriptors)
        if (id) *id_known = search_entry_identity(&s, id) == 0;
    dir_search_end(&s);
    return 0;
}

namespace {

bool set_entry_name(const char *name, DirEntry *e) {
    const size_t n = std::strlen(name);
    if (n >= sizeof e->name) return false;
    std::memcpy(e->name, name, n + 1);
    return true;
}

// look_up_entry in the directory of the entries, which the reader may hold by a handle:
// looked up there, and the file found opened as a worker opens what its look-up found.
int look_up_here(const char *name, DirEntry *e, ReadHandle *file, bool *opened, DirIdentity *id, bool *id_known) {
    const DirHandle *dir = reader_directory_handle();
    if (file && recorded_regular(name) && set_entry_name(name, e)) {
        // Opened as it is recorded; only its kind is taken from the entry: a regular file.
        uint64_t size = 0;
        FileTime time{};
        const OpenResult o = open_in_directory(dir, name, FileKnown{known_recorded, false, {}, 0}, file, &size, &time);
        e->size = static_cast<uint32_t>(size);
        e->large = (size >> 32) != 0;
        e->time = time;
        e->attrib = attr_archive;
        *opened = o == open_done;
        if (*opened) return 0;
        close_read(file);
        // Something else took its place since the directory was read, as after a look-up:
        // it can't be opened. A name that is gone, or whose open failed, is looked up.
        if (o == open_gone && exists_as_spelled(name)) {
            e->size = 0;
            e->large = false;
            e->time = FileTime{};
            return 0;
        }
    }
    if (!dir) return look_up_entry(name, e, file, opened, id, id_known);
    DirIdentity own_id;
    bool own_known = false, plain = false;
    uint64_t size = 0;
    if (!id) id = &own_id;
    if (!id_known) id_known = &own_known;
    const int r = look_up_in_directory(dir, name, entry_search_mask & ~search_to_read, e, id, id_known, &plain, &size);
    if (r != 0 || !file) return r;
    // Only a regular file, and only the one described.
    *opened = (e->attrib & attr_archive) && !(e->attrib & (attr_device | attr_directory | attr_volume)) &&
              *id_known &&
              open_in_directory(dir, e->name, FileKnown{plain ? known_plain : known_described, true, *id, size},
                                file) == open_done;
    return 0;
}

}  // namespace

// "\n", the quoted name (at most 261 characters; the padding reaches only 70), "| ".
// Put together by hand, as "\n%-40s| " and "\n%-70s| " would: it is made for every entry.
void format_prefix(const char *name, char *prefix) {
    char text[2 * path_buffer_size + 80];
    size_t n = 0;
    text[n++] = '\n';
    size_t width = 40;
    const size_t length = std::strlen(name);
    if (is_short_name(name)) {
        std::memcpy(text + n, name, length);
        n += length;
    } else {
        // As a buffer of a path and two quotes held it: at most 261 characters, the
        // closing quote the first to be cut.
        constexpr size_t most = path_buffer_size + 1;
        const size_t kept = length < most - 1 ? length : most - 1;
        text[n++] = '"';
        std::memcpy(text + n, name, kept);
        n += kept;
        size_t quoted = kept + 1;
        if (quoted < most) {
            text[n++] = '"';
            ++quoted;
        }
        if (quoted > 39) width = 70;
    }
    while (n < 1 + width) text[n++] = ' ';
    text[n++] = '|';
    text[n++] = ' ';
    if (n > prefix_size - 1) n = prefix_size - 1;
    std::memcpy(prefix, text, n);
    prefix[n] = '\0';
}

namespace {

// What the result of a found file needs besides reading it: kept beside it while a
// worker reads it.
struct CheckData {
    char prefix[prefix_size];
    char shown[path_buffer_size];
    char directory[path_buffer_size];  // the reader's, for --quiet's paths
    // The reader's directory (a path of UTF-8 mode) is longer than directory holds: the
    // result is written at once, while the reader is still in that directory.
    bool directory_cut;
    uint32_t listed_size, listed_crc;
    bool size_listed;  // false: an SFV list's entry, checked by its checksum alone
    uint32_t dir_size;
    bool dir_large;  // 4 GiB or more: a size of 0 is no empty file
    FileTime listed_time;  // known when the entry holds a time
    FileTime dir_time;     // the file's, as its look-up found it
};
static_assert(sizeof(CheckData) <= job_data_size, "a check's data travels with its file");

// The directory a result names: the one kept with it, or the reader's own.
const char *directory_of(const CheckData &d) { return d.directory_cut ? reader_directory() : d.directory; }

// --update: the entry as the list had it, for a file whose new bytes are not taken.
void keep_entry(const CheckData &d) {
    if (update_running()) update_entry(d.shown, d.listed_size, d.listed_crc, d.listed_time, d.listed_size);
}

// --update: the entry as the file is now.
void renew_entry(const CheckData &d, uint32_t crc, uint32_t length) {
    if (update_running()) update_entry(d.shown, d.dir_size, crc, d.dir_time, length);
}

// What a result of d tells under --json: the entry, and the file when found.
ResultFacts facts_of(const CheckData &d, bool found) {
    ResultFacts f{};
    f.size_listed = d.size_listed;
    f.listed_size = d.listed_size;
    f.listed_crc = d.listed_crc;
    f.found = found;
    f.size = d.dir_size;
    return f;
}

// For the display: what of the entry's listed size was not read (a file missing, that
// can't be opened or read, or shorter than listed) is done all the same.
void pass_rest(const CheckData &d, uint32_t read_length) {
    if (d.size_listed && d.listed_size > read_length) progress_pass(d.listed_size - read_length);
}

int finish_check(const FileRead &read, const CheckData &d) {
    const RunOptions &o = run_options;
    RunCounters &c = run_counters;
    ResultFacts facts = facts_of(d, true);
    pass_rest(d, read.opened && !read.failed && (d.dir_size != 0 || d.dir_large) ? read.length : 0);
    if (!read.opened) {
        write_result_in(directory_of(d), d.prefix, d.shown, result_cant_open, 0, &facts);
        ++c.errors;
        keep_entry(d);
        return 1;
    }
    uint32_t crc = 0;
    uint32_t length = d.dir_size;
    if (d.dir_size != 0 || d.dir_large) {
        if (read.failed) {
            write_result_in(directory_of(d), d.prefix, d.shown, result_cant_read, 0, &facts);
            ++c.errors;
            keep_entry(d);
            return 1;
        }
        crc = read.crc;
        length = read.length;
        if (read.length != d.dir_size)
            write_problem("\tWARN! real file size differ from directory one: %lu !\a",
                          static_cast<unsigned long>(read.length));
    }
    facts.read = true;
    facts.crc = crc;
    const bool differs = (d.size_listed && d.dir_size != d.listed_size) || crc != d.listed_crc;
    if (differs && d.listed_time.known && d.dir_time.known) {
        const int when = compare_file_times(d.listed_time, d.dir_time);
        if (when == 0) {
            // The bytes changed and the time did not: nobody wrote the file, the disk or a
            // copy did. No option hides it.
            write_result_in(directory_of(d), d.prefix, d.shown, result_damaged, 0, &facts);
            ++c.damaged;
            // Reported again by every check until the file is restored, or its new bytes
            // taken with --accept.
            if (update_accepts(directory_of(d), d.shown))
                renew_entry(d, crc, length);
            else
                keep_entry(d);
            return 2;
        }
        if (when < 0) {
            write_result_in(directory_of(d), d.prefix, d.shown, result_older, 0, &facts);
            ++c.changed;
            renew_entry(d, crc, length);
            return 2;
        }
    }
    if (d.size_listed && d.dir_size != d.listed_size) {
        if (!o.suppress_size)
            write_result_in(directory_of(d), d.prefix, d.shown, result_size, d.dir_size, &facts);
        ++c.changed;
        renew_entry(d, crc, length);
        return 2;
    }
    if (crc != d.listed_crc) {
        // No option hides it: a change of content at the same size is what the check is for.
        write_result_in(directory_of(d), d.prefix, d.shown, result_crc, crc, &facts);
        ++c.changed;
        renew_entry(d, crc, length);
        return 2;
    }
    // Unchanged, whatever its time says: a touch is no change. The list takes the new time,
    // so that damage after the touch is still told.
    if (!o.suppress_equal) write_result_in(directory_of(d), d.prefix, d.shown, result_ok, 0, &facts);
    renew_entry(d, crc, length);
    return 0;
}

void check_read(const FileRead &read, const void *data) {
    (void)finish_check(read, *static_cast<const CheckData *>(data));
}

// A file a worker looked up, and read when it found a file: the results of check_entry
// after its look-up, in their turn.
void check_looked_up(const FileRead &read, const void *data) {
    CheckData d = *static_cast<const CheckData *>(data);
    const RunOptions &o = run_options;
    RunCounters &c = run_counters;
    const ResultFacts missing = facts_of(d, false);
    if (read.look_up != 0) pass_rest(d, 0);
    if (read.look_up == search_failed) {
        write_result_in(directory_of(d), d.prefix, d.shown, result_cant_open, 0, &missing);
        ++c.errors;
        keep_entry(d);
        return;
    }
    if (read.look_up != 0) {
        ++entries_missing;
        if (!o.suppress_deleted && !moves_hold_deleted(directory_of(d), d.prefix, d.shown, missing))
            write_result_in(directory_of(d), d.prefix, d.shown, result_deleted, 0, &missing);
        if (!o.deleted_not_changed) ++c.changed;
        return;
    }
    const DirEntry &e = read.entry;
    d.dir_size = e.size;
    d.dir_large = e.large;
    d.dir_time = e.time;
    std::memcpy(d.shown, e.name, sizeof d.shown);
    new_files_note_found(directory_of(d), e.name);
    if (e.attrib & (attr_device | attr_directory | attr_volume)) {
        FileRead none{};
        (void)finish_check(none, d);
        return;
    }
    if (read.as_listed) {
        // As check_listed_file takes a quick update's file found as listed.
        if (!o.suppress_equal) write_result_in(directory_of(d), d.prefix, d.shown, result_ok, 0);
        keep_entry(d);
        return;
    }
    (void)finish_check(read, d);
}

// The display prefix and the name a result shows, before the file is looked for.
void begin_check(const char *name, uint32_t listed_size, uint32_t listed_crc, CheckData *d) {
    d->listed_size = listed_size;
    d->listed_crc = listed_crc;
    d->size_listed = true;
    format_prefix(name, d->prefix);
    // A result names the file as the disk spells it once it is found.
    entry_name_shown(name, d->shown);
    const char *directory = reader_directory();
    size_t n = std::strlen(directory);
    d->directory_cut = n >= sizeof d->directory;
    if (d->directory_cut) n = sizeof d->directory - 1;
    std::memcpy(d->directory, directory, n);
    d->directory[n] = '\0';
    d->dir_size = 0;
    d->dir_large = false;
    d->listed_time = FileTime{};
    d->dir_time = FileTime{};
}

// How the look-up of an entry went.
enum LookUp { look_up_found, look_up_missing, look_up_reported, look_up_queued };

// Looks the entry's file up in the working directory. Found: d holds its size and the
// name the disk spells, and *attrib its attributes; without workers the file is opened
// into *file (*opened says whether that worked), with them the identity a worker checks
// is in *id. Reported: the result was written and counted (a name that holds a path, a
// look-up that failed). Queued: a worker looks the file up and reads it; its results
// follow in their turn.
LookUp look_up_check(const char *name, EntryMode mode, bool queue, CheckData *d, unsigned *attrib,
                     ReadHandle *file, bool *opened, DirIdentity *id, bool *id_known) {
    // Even a file of that name here is not the listed one: the list's directory is gone.
    if (mode == directory_lost) return look_up_missing;
    // A name that did not convert would be looked up as some other name.
    if (!line_names_convert(name) || names_a_path(name)) {
        // Reported like a file that can't be opened: an error, not a change.
        const ResultFacts facts = facts_of(*d, false);
        write_result(d->prefix, d->shown, result_cant_open, 0, &facts);
        ++run_counters.errors;
        keep_entry(*d);
        return look_up_reported;
    }
    char bare[path_buffer_size];
    const Dotless dotless = dotless_look_up(name, bare);
    if (dotless == dotless_twins) {
        // Checked against neither: an error, and the user learns why.
        write_problem_message(" \n\acan't tell apart : <%s> and <%s>", bare, name);
        const ResultFacts facts = facts_of(*d, false);
        write_result(d->prefix, d->shown, result_cant_open, 0, &facts);
        ++run_counters.errors;
        keep_entry(*d);
        return look_up_reported;
    }
    // A quick update's worker compares the size and time it finds with the listed ones
    // and opens only a file that differs.
    const char *look = dotless == dotless_bare ? bare : name;
    if (queue && jobs_queue_look_up_unless(look, entry_search_mask & ~search_to_read, d->listed_size, d->listed_time,
                                           quick_update() ? compare_file_times : nullptr, check_looked_up, d,
                                           sizeof *d))
        return look_up_queued;
    // With workers the look-up opens nothing: a worker opens the file it found.
    DirEntry e;
    int r = queue ? look_up_here(look, &e, nullptr, nullptr, id, id_known)
                  : look_up_here(look, &e, file, opened, nullptr, nullptr);
    if (r == search_failed) {
        // The look-up itself failed (no descriptor or memory left, access denied):
        // whether the file is there is unknown, so it is an error, not a deletion.
        const ResultFacts facts = facts_of(*d, false);
        write_result(d->prefix, d->shown, result_cant_open, 0, &facts);
        ++run_counters.errors;
        keep_entry(*d);
        return look_up_reported;
    }
    if (r != 0) return look_up_missing;
    d->dir_size = e.size;
    d->dir_large = e.large;
    d->dir_time = e.time;
    *attrib = e.attrib;
    std::memcpy(d->shown, e.name, sizeof d->shown);
    new_files_note_found(directory_of(*d), e.name);
    return look_up_found;
}

}  // namespace

int check_entry(EntryMode mode) {
    char name[path_buffer_size];
    uint32_t listed_size = 0, listed_crc = 0;
    if (parse_entry(name, &listed_size, &listed_crc) != 0) return 1;
    return check_listed_file(name, true, listed_size, listed_crc, mode);
}

int check_listed_file(const char *name, bool size_listed, uint32_t listed_size, uint32_t listed_crc,
                      EntryMode mode) {
    CheckData d;
    begin_check(name, listed_size, listed_crc, &d);
    d.size_listed = size_listed;
    if (list_has_times && parse_entry_time(&d.listed_time) != 0) d.listed_time = FileTime{};
    const RunOptions &o = run_options;
    RunCounters &c = run_counters;
    ++c.files;

    // A result that must name a directory longer than it can carry is not left for later.
    const bool queue = jobs_running() && !(d.directory_cut && quiet_run(o));
    ReadHandle file{};
    bool opened = false;
    DirIdentity id;
    bool id_known = false;
    unsigned attrib = 0;
    switch (look_up_check(name, mode, queue, &d, &attrib, &file, &opened, &id, &id_known)) {
    case look_up_reported:
        pass_rest(d, 0);
        return 1;
    case look_up_queued:
        return 0;
    case look_up_missing:
        pass_rest(d, 0);
        ++entries_missing;
        if (!o.suppress_deleted) {
            const ResultFacts facts = facts_of(d, false);
            if (mode == directory_lost || !moves_hold_deleted(reader_directory(), d.prefix, d.shown, facts))
                write_result(d.prefix, d.shown, mode == directory_lost ? result_directory_lost : result_deleted, 0,
                             &facts);
        }
        if (o.deleted_not_changed) return 0;
        ++c.changed;
        return 2;
    case look_up_found:
        break;
    }
    // A file whose size and time are as listed is taken as it was listed, unread: the
    // update is as quick as a walk, and blind to damage in such a file.
    if (quick_update() && d.listed_time.known && d.dir_time.known && !d.dir_large && d.dir_size == listed_size &&
        !(attrib & (attr_device | attr_directory | attr_volume)) && compare_file_times(d.listed_time, d.dir_time) == 0) {
        if (!o.suppress_equal) write_result(d.prefix, d.shown, result_ok, 0);
        keep_entry(d);
        // Opened by the serial look-up, and never read: held open, each one would keep
        // a slot of the host's, and the files read later (new ones) could not be opened.
        if (opened) close_read(&file);
        return 0;
    }

    if (queue) {
        // Anything but a file (a FIFO, device or directory found by the name) is never
        // opened, not even by a worker: opening a FIFO lets a writer that waits go on.
        if (attrib & (attr_device | attr_directory | attr_volume)) {
            FileRead none{};
            return finish_check(none, d);
        }
        // Its result follows in its turn; what it is, is the counters' business then.
        jobs_queue_file(d.shown, id_known ? &id : nullptr, d.dir_size != 0 || d.dir_large, d.dir_size,
                        check_read, &d, sizeof d);
        return 0;
    }
    // Only what the read of an opened file needs: this is every file of a serial run.
    FileRequest r;
    r.how = request_opened;
    r.dir = nullptr;
    r.size_hint = 0;
    r.handle = opened ? file : ReadHandle{};
    r.read_content = d.dir_size != 0 || d.dir_large;
    FileRead read;
    FileRead *into = &read;
    // The file is only read, and all of it is in crc: how the close goes changes nothing.
    jobs_queue_now(r, jobs_read_into, nullptr, &into, sizeof into);
    if (!opened) close_read(&file);
    return finish_check(read, d);
}
