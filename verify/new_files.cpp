// --new: the files of a checked directory that its list does not name, reported after
// the directory's last entry, and with /s its subdirectories that no record names. It
// holds the names of one directory at a time and one key per directory record, never
// anything per file of the whole list: a list may name a directory in several places,
// and such a directory's names are gathered by reading the list once more.
#include <cstdlib>
#include <cstring>

#include "app/app.h"
#include "listing/listing.h"
#include "verify/new_files_impl.h"

namespace new_files {


// A directory's key: its base (the base directory record's path under /b, else empty),
// a byte 1, and its path from the base, written the same way whatever the spelling:
// separators as "\", none doubled or at the end, and on Windows ASCII letters upper-case.
// The keys' buffers hold two paths: outside UTF-8 mode of 259 bytes each, in it as long
// as the host's (new_files_begin takes them from the heap then).
constexpr size_t long_key_size = 2 * static_cast<size_t>(long_path_size) + 4;
size_t key_size = short_key_size;
// A base directory record's path, normalized: the base of the keys after it.
char short_key_base[path_buffer_size + 2];
char *key_base = short_key_base;
size_t key_base_size = sizeof short_key_base;
// The keys built while the list is read (the record's, the one read again, the one
// looked for), the record's path token and what --new's link test puts together.
char short_scratch[3][short_key_size];
char *record_path = short_scratch[0];
char *again_key = short_scratch[1];
char *wanted_key = short_scratch[2];
char short_section_key[short_key_size];
char short_link_texts[2][path_buffer_size];
char *link_path = short_link_texts[0];
char *link_target = short_link_texts[1];
size_t link_room = path_buffer_size;
char *long_keys = nullptr;
// The entries before the list's first record: checked where the list was found.
const char first_section_key[] = "\x02";

// The records' keys, sorted, each with how many sections it starts and how many of
// them are still to come.
TextSet keys;
uint32_t *sections_total, *sections_left;

// The names the list gives for the directory being checked, as the disk spells them.
TextSet names;
bool names_lost;  // memory ran out: this directory's new files can't be told

bool active;
Section section;
// The base directory of the section whose end is being told: the reader's, or the one
// it had when that section ended.
const char *section_base = nullptr;
TextPosition list_start;
DirIdentity list_identity;
bool list_identity_known;

// The key of the section the record in line_buffer starts; a base directory record
// under /b also moves the base of the keys after it, as it moves the reader's.
void record_key(int keyword, char *key) {
    unsigned saved = line_position;
    char word[path_buffer_size];
    char *path = record_path;
    line_position = 0;
    (void)next_token(word);
    if (next_token_into(path, static_cast<unsigned>(key_base_size - 2)) == 0) path[0] = '\0';
    line_position = saved;
    if (keyword == 1) {
        if (run_options.use_base_directory) {
            key_base[0] = '\0';
            append_normalized(key_base, key_base_size, path);
        }
        path[0] = '\0';
    }
    std::snprintf(key, key_size, "%s\x01", key_base);
    append_normalized(key, key_size, path);
}

bool out_of_memory() {
    write_problem_message("\n\anot enough memory to tell new files");
    ++run_counters.errors;
    active = false;
    return false;
}

// Reads the list from the start once, with every line through fn; the list then stands
// where it stood. 0: done. 1: the list can't be read again.
int read_list_again(void (*fn)(int keyword, const char *key, void *data), void *data) {
    TextPosition here;
    // A line of UTF-8 mode may be as long as its longest path: its copy is on the heap.
    char short_saved[line_buffer_size];
    static char *long_saved = nullptr;
    const TextRoom saved = utf8_room(line_buffer_room > sizeof short_saved, &long_saved, line_buffer_room, short_saved,
                                     sizeof short_saved);
    if (saved.room < line_buffer_room) return 1;
    char *saved_line = saved.text;
    char saved_token[path_buffer_size];
    unsigned saved_position = line_position;
    // The reader may take its long line buffer while the list is read again: only what
    // was saved goes back.
    const unsigned saved_room = line_buffer_room;
    std::memcpy(saved_line, line_buffer, saved_room);
    std::memcpy(saved_token, token_buffer, sizeof saved_token);
    // The base of the keys, normalized: at most a record's path.
    char short_saved_base[sizeof short_key_base];
    static char *long_saved_base = nullptr;
    const TextRoom saved_key_base = utf8_room(key_base_size > sizeof short_saved_base, &long_saved_base, key_base_size,
                                              short_saved_base, sizeof short_saved_base);
    if (saved_key_base.room < key_base_size) return 1;
    char *saved_base = saved_key_base.text;
    std::memcpy(saved_base, key_base, key_base_size);
    if (text_tell(list_file, &here) != 0 || text_seek(list_file, &list_start) != 0) return 1;

    key_base[0] = '\0';
    char *key = again_key;
    std::memcpy(key, first_section_key, sizeof first_section_key);
    while (read_list_line(list_file) == 0) {
        allow_break();
        if (next_token(token_buffer) == 0) continue;
        int keyword = lookup_keyword();
        if (keyword != 0) record_key(keyword, key);
        fn(keyword, key, data);
    }
    int failed = text_seek(list_file, &here) != 0;
    std::memcpy(key_base, saved_base, key_base_size);
    std::memcpy(line_buffer, saved_line, saved_room);
    std::memcpy(token_buffer, saved_token, sizeof saved_token);
    line_position = saved_position;
    return failed;
}

void learn_record(int keyword, const char *key, void *) {
    if (keyword != 0 && active && !add_text(&keys, key)) out_of_memory();
}

// The names one directory's sections give, looked up as the entry check looks them up.
void gather_names(int keyword, const char *key, void *wanted) {
    if (keyword != 0 || std::strcmp(key, static_cast<const char *>(wanted)) != 0) return;
    line_position = 0;
    char name[path_buffer_size];
    uint32_t size = 0, crc = 0;
    if (parse_entry(name, &size, &crc) != 0) return;
    DirEntry e;
    if (look_up_entry(name, &e, nullptr, nullptr) == 0 && !add_text(&names, e.name)) names_lost = true;
}

// Sorts the keys and folds repeated ones into one with its count.
bool count_keys() {
    sort_texts(&keys);
    size_t kept = 0;
    sections_total = static_cast<uint32_t *>(std::malloc((keys.count + 1) * sizeof(uint32_t)));
    sections_left = static_cast<uint32_t *>(std::malloc((keys.count + 1) * sizeof(uint32_t)));
    if (!sections_total || !sections_left) return false;
    for (size_t i = 0; i < keys.count; ++i) {
        if (kept && std::strcmp(text_at(keys, kept - 1), text_at(keys, i)) == 0) {
            ++sections_total[kept - 1];
            continue;
        }
        keys.starts[kept] = keys.starts[i];
        sections_total[kept++] = 1;
    }
    keys.count = kept;
    std::memcpy(sections_left, sections_total, kept * sizeof(uint32_t));
    return true;
}

bool is_the_list(const char *name) {
    DirIdentity id;
    return list_identity_known && path_identity(name, &id) == 0 && id.volume == list_identity.volume &&
           id.index == list_identity.index;
}

// True when a record names the subdirectory, or a directory below it.
bool has_record(const char *name) {
    char *key = wanted_key;
    if (section.first) {
        // Before the list's first record, and so before any base record moved the base.
        std::memcpy(key, "\x01", 2);
    } else {
        std::snprintf(key, key_size, "%s", section.key);
        size_t n = std::strlen(key);
        if (key[n - 1] != '\x01' && n + 1 < key_size) std::memcpy(key + n, "\\", 2);
    }
    append_normalized(key, key_size, name);
    if (contains(keys, key)) return true;
    size_t n = std::strlen(key);
    if (n + 1 >= key_size) return false;
    std::memcpy(key + n, "\\", 2);
    size_t i = lower_bound(keys, key);
    return i < keys.count && std::strncmp(text_at(keys, i), key, n + 1) == 0;
}

bool same_identity(const DirIdentity &a, const DirIdentity &b) { return a.volume == b.volume && a.index == b.index; }

// True when the subdirectory name is a link back to the working directory or to one of
// the directories above it up to the base directory, as calculate mode leaves it out of
// the list: target gets that directory's path. Asked only of subdirectories without a
// record, which a list from calculate mode has for every other one.
bool leads_back(const char *name, char *target) {
    DirIdentity id, up;
    if (path_identity(name, &id) != 0) return false;
    if (section.first) {
        if (current_directory_identity(&up) != 0 || !same_identity(id, up)) return false;
        current_directory(target, static_cast<unsigned>(link_room));
        return true;
    }
    // The base, then each directory of the reader's below it.
    char *path = link_path;
    const char *base = section_base ? section_base : base_directory;
    size_t n = std::strlen(base);
    if (n >= link_room) return false;
    std::memcpy(path, base, n + 1);
    for (const char *p = reader_directory();;) {
        if (path_identity(path[0] ? path : ".", &up) == 0 && same_identity(id, up)) {
            std::memcpy(target, path, n + 1);
            return true;
        }
        while (*p && is_separator(*p)) ++p;
        if (!*p) return false;
        const char *end = p;
        while (*end && !is_separator(*end)) ++end;
        const size_t len = static_cast<size_t>(end - p);
        const bool sep = n && !is_separator(path[n - 1]);
        if (n + sep + len >= link_room) return false;
        if (sep) path[n++] = host_traits.separator;
        std::memcpy(path + n, p, len);
        n += len;
        path[n] = '\0';
        p = end;
    }
}

// As calculate mode tells it: the link's path from the base as a list writes it, and
// where it leads. A note: under --quiet a tree with a loop is as quiet as any.
void report_loop(const char *name, const char *target) {
    char short_shown[2 * path_buffer_size];
    static char *long_shown = nullptr;
    const TextRoom room = utf8_room(link_room > path_buffer_size, &long_shown, 2 * link_room, short_shown,
                                    sizeof short_shown);
    char *shown = room.text;
    std::snprintf(shown, room.room, "%s%s%s", reader_directory(), reader_directory()[0] ? "\\" : "", name);
    for (char *c = shown; *c; ++c)
        if (*c == '/') *c = '\\';
    write_note(stderr, " \nlink loop : <%s> -> <%s>", shown, target);
}

void report_new(const char *name, ResultKind kind, uint32_t size, bool may_move) {
    char prefix[prefix_size];
    format_prefix(name, prefix);
    if (!may_move || !moves_hold_new(prefix, name, size)) write_result(prefix, name, kind, 0);
    ++run_counters.new_files;
}

// --update: a new file of the working directory read and listed, as calculate lists it.
// reported: it was just reported new, so its CRC may tell its move.
void list_new_file(const DirEntry &e, bool reported = false) {
    if (!update_running()) return;
    FileRequest r;
    r.how = request_described;
    r.dir = nullptr;
    r.id_known = false;
    r.size_hint = 0;
    r.search = nullptr;
    std::snprintf(r.name, sizeof r.name, "%s", e.name);
    r.read_content = e.size != 0 || e.large;
    FileRead read;
    FileRead *into = &read;
    jobs_queue_now(r, jobs_read_into, nullptr, &into, sizeof into);
    if (!read.opened) {
        update_failed_entry(e.name, e.size, "can't open");
    } else if (r.read_content && read.failed) {
        update_failed_entry(e.name, e.size, "can't read");
    } else {
        update_entry(e.name, e.size, r.read_content ? read.crc : 0, e.time, r.read_content ? read.length : e.size);
        if (reported && (!r.read_content || read.length == e.size)) moves_new_crc(r.read_content ? read.crc : 0);
    }
}

bool is_dot_name(const char *name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// --update with /s: a new directory of the working directory, walked as calculate walks
// it: its record, its files, then its subdirectories. relative: its parent's path from
// the base, with the host's separators (room bytes).
void list_new_directory(const char *name, char *relative, size_t room) {
    if (!update_running()) return;
    const size_t keep = std::strlen(relative);
    const size_t n = std::strlen(name);
    if (keep + 1 + n >= room) return;
    char here[path_buffer_size];
    current_directory(here, sizeof here);
    if (!here[0] || switch_to_path(name) != 0) return;
    if (keep) relative[keep] = host_traits.separator;
    std::memcpy(relative + keep + (keep ? 1 : 0), name, n + 1);
    update_directory_record(relative);
    DirSearch s{};
    for (int r = dir_search_begin(&s, "*.*", new_search_mask); r == 0; r = dir_search_next(&s)) {
        allow_break();
        const DirEntry &e = s.entry;
        if (!(e.attrib & attr_directory) && file_gets_entry(e) && !search_entry_is_standard_output(&s) &&
            !is_the_list(e.name) && !update_is_own_file(e.name) && !excluded(relative, e.name, false, false))
            list_new_file(e);
    }
    for (int r = dir_search_begin(&s, "*.*", new_search_mask | search_directories_only); r == 0;
         r = dir_search_next(&s)) {
        allow_break();
        const DirEntry &e = s.entry;
        if ((e.attrib & attr_directory) && !is_dot_name(e.name) && directory_gets_record(e) &&
            !excluded(relative, e.name, true, false)) {
            DirIdentity id, up;
            // A link back to where the walk is would be walked without end.
            if (path_identity(e.name, &id) == 0 && current_directory_identity(&up) == 0 && same_identity(id, up))
                continue;
            list_new_directory(e.name, relative, room);
        }
    }
    relative[keep] = '\0';
    // Back by the full path: ".." from a directory reached through a link leads elsewhere.
    (void)switch_to_path(here);
}

// The entries of the directory whose section end is being told, read on a worker when
// the reader left it (nullptr: none were, and its searches read it now).
DirAhead *listing_ahead = nullptr;

// A search of the working directory, from what was read ahead of it when that is still
// the directory read.
int search_begin(DirSearch *s, unsigned mask) {
    if constexpr (host_traits.dir_descriptors) {
        DirIdentity id;
        if (listing_ahead && current_directory_identity(&id) == 0 && same_identity(id, listing_ahead->id))
            return dir_search_begin_ahead(s, mask, listing_ahead, &listing_ahead->dir);
    }
    return dir_search_begin(s, "*.*", mask);
}

// Whether the list names the file, from names. A list made by calculate names a
// directory's files in the order its search gives them: each is looked for first right
// after the one found before it, and the names are sorted for a search only once one is
// not there (a new file, a list in another order, a directory of several sections).
struct ListedNames {
    size_t next = 0;
    bool sorted = false;
    bool has(const char *name) {
        if (!sorted) {
            if (next < names.count && std::strcmp(text_at(names, next), name) == 0) {
                ++next;
                return true;
            }
            sort_texts(&names);
            sorted = true;
        }
        return contains(names, name);
    }
};

// Every file of the working directory that the list does not name, in the order the
// directory gives them.
void report_directory() {
    ListedNames listed;
    bool new_directories = false;
    DirSearch s{};
    // A listed file was looked at by its check: only a new one needs its size and time,
    // so the search gives regular files without a look, and a new one is looked up.
    for (int r = search_begin(&s, new_search_mask | search_undescribed); r == 0; r = dir_search_next(&s)) {
        allow_break();
        const DirEntry &e = s.entry;
        DirEntry seen;
        const DirEntry *found = &e;
        if (e.attrib & attr_directory) {
            // Not file by file: the one line tells the user where to look.
            if (!run_options.subdirs || !directory_gets_record(e) || has_record(e.name) ||
                excluded(reader_directory(), e.name, true, true))
                continue;
            if (leads_back(e.name, link_target)) {
                report_loop(e.name, link_target);
            } else {
                report_new(e.name, result_new_directory);
                new_directories = true;
            }
        } else if (file_gets_entry(e) && !search_entry_is_standard_output(&s) &&
                   !listed.has(e.name) && !is_the_list(e.name) && !update_is_own_file(e.name) &&
                   !excluded(reader_directory(), e.name, false, true)) {
            bool undescribed = false;
            if constexpr (host_traits.dir_descriptors) undescribed = search_entry_undescribed(&s);
            if (undescribed) {
                // Gone since, or no file any more: the described search would not show it.
                if (look_up_entry(s.entry.name, &seen, nullptr, nullptr) != 0 || !file_gets_entry(seen)) continue;
                found = &seen;
            }
            const DirEntry &f = *found;
            // A file of 4 GiB or more is never taken for a moved entry: a list's size of it
            // is not whole.
            report_new(f.name, result_new, f.size, !f.large);
            list_new_file(f, true);
        }
    }
    // A directory none of whose subdirectories is new has none to list: the search for
    // them would cost every directory of an update a second one.
    if (!update_running() || !run_options.subdirs || !new_directories) return;
    // The new directories after the directory's own files, which their records would
    // otherwise take into the section of the last of them.
    for (int r = search_begin(&s, new_search_mask | search_directories_only); r == 0; r = dir_search_next(&s)) {
        allow_break();
        const DirEntry &e = s.entry;
        if (!(e.attrib & attr_directory) || !directory_gets_record(e) || has_record(e.name) ||
            excluded(reader_directory(), e.name, true, true) || leads_back(e.name, link_target))
            continue;
        char relative[1024];
        std::snprintf(relative, sizeof relative, "%s", reader_directory());
        list_new_directory(e.name, relative, sizeof relative);
    }
}

// In UTF-8 mode a record's path, and with it a key, may be as long as the host's paths.
// Without the memory the short buffers stay, and records past them are keyed as before.
void take_long_keys() {
    if (!host_utf8_names() || long_keys) return;
    const size_t path_room = long_path_size;
    if (!utf8_room(true, &long_keys, 4 * long_key_size + (path_room + 2) + 2 * path_room, nullptr, 0).grown) return;
    char *t = long_keys;
    record_path = t;
    again_key = t + long_key_size;
    wanted_key = t + 2 * long_key_size;
    std::memcpy(t + 3 * long_key_size, section.key, short_key_size);
    section.key = t + 3 * long_key_size;
    t += 4 * long_key_size;
    std::memcpy(t, key_base, key_base_size);
    key_base = t;
    key_base_size = path_room + 2;
    t += key_base_size;
    link_path = t;
    link_target = t + path_room;
    link_room = path_room;
    key_size = long_key_size;
}

}  // namespace new_files

using namespace new_files;

void new_files_begin() {
    // An update lists the new files: it finds them as --new does.
    active = run_options.report_new || update_running();
    if (!active) return;
    take_long_keys();
    // A list read from standard input is no file of the tree.
    list_identity_known = !run_options.list_from_input && path_identity(list_path, &list_identity) == 0;
    std::memcpy(section.key, first_section_key, sizeof first_section_key);
    section.mode = check_entries;
    section.first = true;
    section.files_at_begin = run_counters.files;
    if (text_tell(list_file, &list_start) != 0 || read_list_again(learn_record, nullptr) != 0) {
        write_problem_message("\n\acan't read the list again to tell new files");
        ++run_counters.errors;
        active = false;
        return;
    }
    if (active && !count_keys()) out_of_memory();
    key_base[0] = '\0';
}
