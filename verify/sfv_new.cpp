// --new of an SFV list: the files and directories of the tree that none of its paths
// names, told once the list is read.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/app.h"
#include "listing/listing.h"
#include "verify/new_files_impl.h"

using namespace new_files;

// ---- SFV lists -----------------------------------------------------------------------
// An SFV list has no directory records, only paths: the directories it names are those of
// its paths and all above them. The names of the whole list are kept (as the disk spells
// them) and the tree is looked at once the list is read: the base directory, and with /s
// every directory the list names, each file no line names new, and each subdirectory
// that holds no named path a new directory.

namespace {

TextSet sfv_files;  // "dir\name" keys of the files found
TextSet sfv_dirs;   // the keys of the directories the lines are in
TextSet sfv_lost;   // those of them that could not be entered: already reported
bool sfv_active;

// key of name in the directory dir (from the base, host separators), in the keys' spelling.
void sfv_key(char *key, size_t size, const char *dir, const char *name) {
    key[0] = '\0';
    append_normalized(key, size, dir);
    size_t n = std::strlen(key);
    if (n && n + 1 < size) std::memcpy(key + n, "\\", 2);
    append_normalized(key, size, name);
}

// True when the list names a path in or below the directory of key.
bool sfv_names_below(char *key, size_t size) {
    if (contains(sfv_dirs, key)) return true;
    size_t n = std::strlen(key);
    if (n + 1 >= size) return false;
    std::memcpy(key + n, "\\", 2);
    size_t i = lower_bound(sfv_dirs, key);
    bool below = i < sfv_dirs.count && std::strncmp(text_at(sfv_dirs, i), key, n + 1) == 0;
    key[n] = '\0';
    return below;
}

// The new files of the directory dir (from the base), then with /s those of its
// subdirectories that the list names, depth first.
void sfv_report_directory(const char *dir) {
    if (switch_to_path(base_directory) != 0) return;
    if (dir[0] && switch_to_path(dir) != 0) return;
    set_reader_directory(dir);
    section.first = false;
    TextSet below{};
    char key[short_key_size];
    // The reader has moved on: the first new entry of a directory says again where it is.
    bool announced = false;
    auto announce = [&]() {
        if (announced) return;
        announced = true;
        if (dir[0])
            write_note(stdout, "\nDirectory : \"%s\"", dir);
        else
            write_note(stdout, "\nBasedirectory : \"%s\"", base_directory);
    };
    DirSearch s{};
    for (int r = dir_search_begin(&s, "*.*", new_search_mask); r == 0; r = dir_search_next(&s)) {
        allow_break();
        const DirEntry &e = s.entry;
        sfv_key(key, sizeof key, dir, e.name);
        if (e.attrib & attr_directory) {
            if (!run_options.subdirs || !directory_gets_record(e) || contains(sfv_lost, key)) continue;
            if (sfv_names_below(key, sizeof key)) {
                if (!add_text(&below, e.name)) names_lost = true;
            } else if (leads_back(e.name, link_target)) {
                report_loop(e.name, link_target);
            } else {
                announce();
                report_new(e.name, result_new_directory);
            }
        } else if (file_gets_entry(e) && !search_entry_is_standard_output(&s) &&
                   !contains(sfv_files, key) && !is_the_list(e.name)) {
            announce();
            report_new(e.name, result_new);
        }
    }
    dir_search_end(&s);
    for (size_t i = 0; i < below.count && !names_lost; ++i) {
        char sub[2 * path_buffer_size];
        const char separator[2] = {host_traits.separator, '\0'};
        int n = std::snprintf(sub, sizeof sub, "%s%s%s", dir, dir[0] ? separator : "", text_at(below, i));
        if (n > 0 && static_cast<size_t>(n) < sizeof sub) sfv_report_directory(sub);
    }
    std::free(below.bytes);
    std::free(below.starts);
    set_reader_directory(dir);
}

}  // namespace

void new_files_sfv_begin() {
    sfv_active = run_options.report_new;
    active = false;  // the native lists' sections play no part
    if (!sfv_active) return;
    list_identity_known = !run_options.list_from_input && path_identity(list_path, &list_identity) == 0;
}

void new_files_sfv_directory(const char *dir, bool entered) {
    if (!sfv_active || !dir[0]) return;
    char key[short_key_size];
    sfv_key(key, sizeof key, "", dir);
    if (!add_text(&sfv_dirs, key) || (!entered && !add_text(&sfv_lost, key))) names_lost = true;
}

void new_files_sfv_found(const char *directory, const char *found_name) {
    if (!sfv_active) return;
    char key[short_key_size];
    sfv_key(key, sizeof key, directory, found_name);
    if (!add_text(&sfv_files, key)) names_lost = true;
}

void new_files_sfv_end(bool base_entered) {
    if (!sfv_active) return;
    jobs_drain();
    sfv_active = false;
    if (names_lost) {
        out_of_memory();
        return;
    }
    if (!base_entered) return;  // a base that can't be entered has nothing to tell
    sort_texts(&sfv_files);
    sort_texts(&sfv_dirs);
    sort_texts(&sfv_lost);
    sfv_report_directory("");
}
