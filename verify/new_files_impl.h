// What the parts of --new share: the search of one directory for files its list does not
// name (new_files.cpp), the ends of sections told in the queue's turn (section_ends.cpp)
// and SFV lists' new files (sfv_new.cpp). Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "verify/verify_impl.h"

namespace new_files {

// Every entry, as calculate mode looks at them: files (hidden and system ones included)
// and directories.
constexpr unsigned new_search_mask = files_and_dirs_mask;
// A directory's key: its base (the base directory record's path under /b, else empty),
// a byte 1, and its path from the base, written the same way whatever the spelling:
// separators as "\", none doubled or at the end, and on Windows ASCII letters upper-case.
// Outside UTF-8 mode its buffers hold two paths of 259 bytes.
constexpr size_t short_key_size = 2 * path_buffer_size + 4;
extern char short_section_key[short_key_size];
// Where --new's link test puts the path a link leads to.
extern char *link_target;

// The records' keys, sorted, each with how many sections it starts and how many of
// them are still to come.
extern TextSet keys;
extern uint32_t *sections_total, *sections_left;
// The names the list gives for the directory being checked, as the disk spells them.
extern TextSet names;
extern bool names_lost;  // memory ran out: this directory's new files can't be told
// New files are told in this run (false again once memory ran out).
extern bool active;

struct Section {
    char *key = short_section_key;
    EntryMode mode;
    bool first;  // before the list's first record
    uint32_t files_at_begin;
};
extern Section section;
// The base directory of the section whose end is being told: the reader's, or the one
// it had when that section ended.
extern const char *section_base;
extern DirIdentity list_identity;
extern bool list_identity_known;
// The entries of the directory whose section end is being told, read on a worker when
// the reader left it (nullptr: none were, and its searches read it now).
extern DirAhead *listing_ahead;

// The key of the section the record in line_buffer starts; a base directory record
// under /b also moves the base of the keys after it, as it moves the reader's.
void record_key(int keyword, char *key);
// Says that new files can't be told for want of memory, and stops telling them: false.
bool out_of_memory();
// Reads the list from the start once, with every line through fn; the list then stands
// where it stood. 0: done. 1: the list can't be read again.
int read_list_again(void (*fn)(int keyword, const char *key, void *data), void *data);
// For read_list_again: the names of the sections of the key wanted, into names.
void gather_names(int keyword, const char *key, void *wanted);
// Every file of the working directory that the list does not name, in the order the
// directory gives them, and with /s its subdirectories that no record names.
void report_directory();
// One new file or directory of the working directory, as its result; may_move: it may
// be held to be told as a move (size: its size).
void report_new(const char *name, ResultKind kind, uint32_t size = 0, bool may_move = false);
// A subdirectory that leads back up (leads_back), as calculate mode tells it.
void report_loop(const char *name, const char *target);
// True when the subdirectory name is a link back to the working directory or to one of
// the directories above it up to the base directory: target gets that directory's path.
bool leads_back(const char *name, char *target);
// True when name is the list itself.
bool is_the_list(const char *name);

}  // namespace new_files
