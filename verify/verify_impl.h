// Compare mode's own parts, shared by the files of verify/, their tests and the bench:
// the line state and tokenizer, the list reader, the entry check and discovery.
// Nothing outside verify/ includes this; other folders see verify/verify.h only.
#pragma once

#include <cstdint>
#include <cstdio>

#include "host/descriptors.h"
#include "host/files.h"

// ---- Line state and tokenizer (tokenizer.cpp) ----------------------------------------

// read_text_line gets this size: pieces of at most 511 bytes.
constexpr unsigned list_piece_size = 512;
// One piece of a list line, at most 511 bytes and its terminator, converted to the ANSI
// code page. The buffer holds any piece converted: from the OEM code page the length
// stays, and UTF-8 (a code page's text on POSIX) takes at most three bytes for one.
constexpr unsigned line_buffer_size = 3 * list_piece_size;
// A UTF-8 list read in UTF-8 mode, whose text keeps its length, comes in pieces as long
// as this, so that a directory record of the longest path is one piece: line_buffer is
// then a buffer of this size from the heap, and line_buffer_room tells which it is.
constexpr unsigned long_line_size = long_path_size + list_piece_size;

extern char *line_buffer;
extern unsigned line_buffer_room;
// Index of the next byte next_token looks at; 0 after every new piece.
extern unsigned line_position;
// Tokens are at most 259 characters.
extern char token_buffer[path_buffer_size];

// Copies the next token of line_buffer into dest (path_buffer_size bytes) with its
// terminator and returns its length: 0 when the line holds no further token, and for
// an empty quoted token. A token of more than 259 characters fits no buffer: dest is
// left empty, 0 is returned and the position moves to the end of the line, so the rest
// of that line is passed over. Main thread only: the line state is shared.
unsigned next_token(char *dest);
// The same into dest of size bytes: a token of up to size - 1 bytes.
unsigned next_token_into(char *dest, unsigned size);

// The token's length when it is made of digits and capitals A-F, the last character
// of a token of two or more also 'H' or ':'; otherwise 0 (and 0 for an empty token).
unsigned is_number_token(const char *token);

// ---- List lines, records and the reader (lines.cpp, reader.cpp) ---------------------

// The checksum list that discovery found; it stays open for the reader and only the
// closing of all files at the end of the run closes it.
extern FILE *list_file;

// In UTF-8 mode, from a list's first line on: the reader's long buffers, and the piece
// a long line is read in (nullptr, or the line buffer still short: without the memory).
char *reader_long_piece();
// Reads the next piece of f into line_buffer, converted as read_lines_as says, and
// sets line_position to 0. 0: a piece is there. 1: end of the list or a read failure.
int read_list_line(FILE *f);

// What a list's lines are converted from: the OEM code page (every candidate until it
// is identified, and a list that says nothing of its code page), UTF-8 (a list whose
// identifier line is marked so), or the code page --codepage names.
enum ListCode { list_oem, list_utf8, list_codepage };
void read_lines_as(ListCode code);
// From the next piece on, f is read from its first byte: a UTF-8 byte-order mark there
// (an editor such as Notepad saves a list so) is taken off the piece and remembered.
void read_list_from_start();
// True when the list being identified began with a UTF-8 byte-order mark: its text is
// UTF-8, as a list marked UTF-8 on its identifier line.
bool list_has_utf8_mark();
// How the conversion of the piece in line_buffer went: text_converted, or why the names
// in it can't be looked up (line_buffer then holds the piece as far as it shows).
extern int line_conversion;
// False when the names of the piece in line_buffer did not convert: a message on
// standard error names name (as line_buffer shows it) and the reason. The caller
// reports the entry "can't open", or the record's directory as not entered.
bool line_names_convert(const char *name);

enum EntryMode {
    skip_entries = 0,    // entries are passed over, neither checked nor counted
    check_entries = 1,   // entries are checked in the working directory
    directory_lost = 2,  // the entries' directory could not be entered
};

// The base directory the records start from: start_directory, or with /b the path of
// the list's base directory record. path_buffer_size bytes; in UTF-8 mode, from the
// first line of the list on, base_directory_room bytes of the heap, as long as the
// host's paths.
extern char *base_directory;
extern size_t base_directory_room;

// 1: token_buffer holds BASEDIRECTORY, 2: DIRECTORY (ASCII letters in any case); else 0.
int lookup_keyword();

// True when a directory record may be followed: a relative path without a drive, a
// root or a ".." component, so a list can't steer the check out of the tree it
// describes. On POSIX the record's "\" must already have become "/".
bool directory_record_is_safe(const char *path);

// Follows the last lines of a list to tell a complete one from one whose writing was
// cut short. A list is complete when it ends in the summary block as calculate writes
// it: a line of exactly 23 underscores, then "|Files", "|Dirs" and "|Errors" lines, each
// the word, two TABs and a decimal count and nothing else. Only line breaks may follow
// (text reading has dropped CR bytes and ended the list at a Ctrl-Z already).
struct ListEnd {
    unsigned summary_lines = 0;  // lines of the summary block met in a row, 0 to 4
    bool line_start = true;      // the next piece begins a line
};
// Takes the next piece of the list as read_list_line left it in line_buffer.
void note_list_piece(ListEnd *end, const char *piece);
// True when the pieces noted so far end in a whole summary block.
bool list_is_complete(const ListEnd &end);

// Reads list_file from where discovery left it to its end, following the records and
// checking every entry; leaves the working directory where the last record put it. A
// list that ends without its summary block gets a message on standard error and counts
// an error.
void read_list();
// After read_list: the list ended in its summary block.
extern bool list_was_complete;

// ---- Entry check (check.cpp, entry_names.cpp) --------------------------------------

// Checks the file entry in line_buffer from line_position (which the caller has set to
// 0) in the working directory, writes its result to standard output and counts it.
// mode is check_entries or directory_lost.
// 0: unchanged (or missing under /l). 1: no file entry, or the file can't be opened or
// read. 2: changed in content or size, or missing.
int check_entry(EntryMode mode);
// The entries checked whose file was not there: deleted, or in a directory lost.
extern uint32_t entries_missing;

// The same for a file named by an entry already parsed: name (no path), the listed size
// when size_listed (an SFV list has none: only the checksum tells a change), the listed
// checksum. Results and counts as check_entry's.
int check_listed_file(const char *name, bool size_listed, uint32_t listed_size, uint32_t listed_crc,
                      EntryMode mode);

// ---- SFV lists (sfv.cpp) -------------------------------------------------------------

// True when the list named is an SFV list: its name ends in ".sfv" (ASCII case ignored).
bool is_sfv_name(const char *name);
// The candidate open in f, list_path, is an SFV list: it becomes the list, read from its
// first line. Always true.
bool take_sfv_list(FILE *f);
// True once the list found is an SFV list.
extern bool list_is_sfv;
// Reads the SFV list_file to its end, checking each line's file from the base directory
// (start_directory, or with /b the list's own directory).
void read_sfv_list();
// The directory the results name from now on (reader_directory), kept by the caller.
void set_reader_directory(const char *directory);

// A list writes a file without an extension as NAME with the lone dot of its empty one,
// and a file named NAME. the same way. Windows' names in the ANSI code page never end in
// a dot; on POSIX, and in UTF-8 mode on Windows (NTFS holds such names), where both files
// may be there, the entry could stand for either, so it vouches for neither. A NAME with
// a dot of its own is written as it is: NAME. is only the file of that name.
enum Dotless {
    dotless_as_listed,  // looked up as the list spells it
    dotless_bare,       // the directory holds no NAME.: NAME is looked up, and only that
    dotless_twins,      // both are there
};
// How the check looks up the entry name (NAME.: bare gets NAME), from what the directory
// of the entries holds.
Dotless dotless_look_up(const char *name, char *bare);
// True when the directory of the entries recorded name as a regular file, no link, when it
// was read (a check without workers only: else false).
bool recorded_regular(const char *name);
// True when the directory of the entries holds something of exactly this name, as
// name_exists_as_spelled tells it of the working directory.
bool exists_as_spelled(const char *name);

// Takes name (path_buffer_size bytes), listed size and checksum from the line at
// line_position. 0: a file entry. 1: the line is no file entry; it is passed over.
int parse_entry(char *name, uint32_t *size, uint32_t *crc);
// After parse_entry: the time the rest of the line holds (the first token in the form of
// format_file_time, which calculate's --times writes last). 0: *time set. 1: none.
int parse_entry_time(FileTime *time);
// The list's identifier line is marked TIMES: its entries hold times (--times), and an
// --update writes them again.
extern bool list_has_times;
// Looks an entry name up in the working directory as the check does: files only,
// hidden and system ones included, never a name that holds a path. With file, the file
// found (and no other that takes its name meanwhile) is opened into it, *opened telling
// whether that worked. 0: found, *found describes it (its name as the disk spells it).
// 1: no such file. search_failed: the look-up itself failed, so whether the file is
// there is unknown.
// id: where to put the identity of the file found, for a worker to open that very file
// (*id_known false when the host can't tell).
int look_up_entry(const char *name, DirEntry *found, ReadHandle *file, bool *opened,
                  DirIdentity *id = nullptr, bool *id_known = nullptr);
// The display prefix of a name: "\n", the name (quoted when it is no short name)
// padded to 40 or 70 columns, "| ". prefix has prefix_size bytes.
constexpr unsigned prefix_size = 1 + (path_buffer_size + 1) + 2 + 1;
void format_prefix(const char *name, char *prefix);

// ---- Reports for scripts (report.cpp) ------------------------------------------------

enum ResultKind {
    result_ok,
    result_crc,
    result_size,
    result_deleted,
    result_directory_lost,
    result_cant_open,
    result_cant_read,
    result_new,
    result_new_directory,
    // Entries with a time: content or size changed, the time as listed (damaged); content
    // changed, the file older than listed (an old version put back).
    result_damaged,
    result_older,
    // --new or --update: an entry gone and a new file with its size and CRC, each the
    // only one of its kind: one file under a new name.
    result_moved,
};

// Writes one result. Normally the display prefix and the result's text (value: the
// checksum or size it shows) on standard output. Under --quiet a line
// "path<TAB>word\n" for a result that is not ok, nothing for one that is: path is name
// (as the disk spells it, or the entry's name) in the reader's directory, relative to
// the base directory and joined with the host's separator.
//
// Under --json a line of JSON in place of either: the path, the result's word, and what
// facts tells of the entry and the file found (none: the path and the word alone).
struct ResultFacts {
    bool size_listed;  // false: the list holds no size (SFV)
    uint32_t listed_size, listed_crc;
    bool found;        // the file is there: size is the size it has
    uint32_t size;
    bool read;         // it was read: crc is its checksum
    uint32_t crc;
};
void write_result(const char *prefix, const char *name, ResultKind kind, unsigned long value,
                  const ResultFacts *facts = nullptr);
// The same for a file checked in directory (the reader's directory when it was queued).
void write_result_in(const char *directory, const char *prefix, const char *name, ResultKind kind,
                     unsigned long value, const ResultFacts *facts = nullptr);
// A move (result_moved): the entry gone (old_dir, old_name) is the file found new (new_dir,
// new_name). Its line names both, by their paths from the base: "old -> new".
void write_move(const char *old_dir, const char *old_name, const char *new_dir, const char *new_name,
                const ResultFacts *facts);

// ---- Moves (moves.cpp) ---------------------------------------------------------------

// Before the list is read: whether moves are told (--new or --update).
void moves_begin();
// An entry found gone, or a new file: held for the pairing at the end instead of
// reported now. false: not held (moves not told, or no room); report it as ever.
bool moves_hold_deleted(const char *dir, const char *prefix, const char *name, const ResultFacts &facts);
bool moves_hold_new(const char *prefix, const char *name, uint32_t size);
// The CRC of the new file held last, as --update read it.
void moves_new_crc(uint32_t crc);
// After the list: pairs what was held and writes the report held back.
void moves_end();

// Under --json, the last line: the counts, status (the run's exit status) and the
// run's duration. Nothing without --json.
void write_json_summary(int status);
// True when a compare run writes JSON lines on standard output (--json).
bool json_run();
// The name a result shows for an entry that was not found: the entry name without the
// lone dot that stands for a missing extension. out has path_buffer_size bytes.
void entry_name_shown(const char *entry_name, char *out);

// A text that tells of a problem beside the results, on standard output (a rejected
// candidate, a directory that can't be entered, a length warning); under --quiet on
// standard error, after the announcement of the candidate it concerns, if any.
void write_problem(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The same for a problem text that always goes to standard error (a list of an unknown
// version).
void write_problem_message(const char *format, ...) __attribute__((format(printf, 1, 2)));
// A text that only tells how the check goes, on stream ("Directory : ...", "Current
// path", " - ok"): none under --quiet.
void write_note(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
// "\nFound file : path" on standard error. Under --quiet it is held back and written
// only with a problem of that candidate.
void announce_candidate(const char *path);
// The candidate announced last is the list: its announcement is never written now.
void candidate_accepted();
// The summary block on standard error; under --quiet only when the run has something
// to tell (a text was written, or the outcome is not 0). With --new a "New files" line.
void write_compare_summary();
// What the check found: 0 at least one file tested and all ok; 1 changes (new files
// under --new included) and no errors; 2 errors, or no file tested; damaged_status when a
// file was damaged, whatever else was found.
int compare_outcome();
// The status of a check under --status that found damage: no other run ends with it
// (252 on POSIX).
constexpr int damaged_status = -4;

// ---- Sets of texts and keys for --new (keys.cpp) ---------------------------------------

// A growing set of texts: one buffer for the bytes, one for where each begins. Zeroed
// at first; its buffers stay for the run.
struct TextSet {
    char *bytes;
    size_t used, capacity;
    size_t *starts;
    size_t count, slots;
};
// false: no memory for it; the set is as it was.
bool add_text(TextSet *set, const char *text);
void clear_texts(TextSet *set);
const char *text_at(const TextSet &set, size_t i);
void sort_texts(TextSet *set);
// In a sorted set: the first text not less than text, and whether text is one of them.
size_t lower_bound(const TextSet &set, const char *text);
bool contains(const TextSet &set, const char *text);
// A copy of text in memory of the heap (std::free it); nullptr without the memory.
char *copy_text(const char *text);
// Appends a record's path to key (size bytes) in the one spelling of keys: separators as
// "\", none doubled or at the end (after a byte 1, none at the start), on Windows ASCII
// letters upper-case.
void append_normalized(char *key, size_t size, const char *path);

// ---- New files (new_files.cpp, section_ends.cpp, sfv_new.cpp) ------------------------

// With --new, before the reader's first line: learns the list's directory records
// (one pass over the list, which is then read from here again) and the list's own file.
void new_files_begin();
// The reader at a record (keyword 1 base directory, 2 directory, with the line in
// line_buffer) or at the end of the list (keyword 0): the section that ends there is
// done. With --new, when it was the last section of a checked directory, every file
// there that no section named is reported new, and with /s every subdirectory that no
// record names a new directory.
void new_files_section_end();
// After the reader handled a record: the section it starts, in mode.
void new_files_section_begin(int keyword, EntryMode mode);
// The entry check found a listed file; found_name as the disk spells it, in directory
// (from the base: the reader's when the file was listed, which workers' results may
// come after).
void new_files_note_found(const char *directory, const char *found_name);
// The same for an SFV list, which has no records: before its first line; at each
// directory its lines enter (from the base, as the list spells it; entered: in mode
// check_entries); each file found
// (through new_files_note_found); and after its last line, when with --new every file of
// the base directory, and with /s of each directory below it that the list names, that
// no line names is reported new, and each subdirectory that holds no named path a new
// directory. base_entered: the base directory could be entered.
void new_files_sfv_begin();
void new_files_sfv_directory(const char *dir, bool entered);
void new_files_sfv_found(const char *directory, const char *found_name);
void new_files_sfv_end(bool base_entered);

// The directory of the entries being checked relative to the base directory, with the
// host's separators: empty at the base.
const char *reader_directory();
// The handle by which the entries of the directory record being read are reached, when
// the reader entered it by handles and left the working directory at the base; nullptr:
// they are in the working directory.
const DirHandle *reader_directory_handle();

// ---- Discovery (discover.cpp) --------------------------------------------------------

// The four candidates by number minus one: "*.zzz", "*.crc", "*.\xb0\xb0\xb0" and the
// list named on the command line. Tried from the last to the first.
constexpr int candidate_count = 4;
extern const char *const list_candidates[candidate_count];
// The candidate file under examination: the candidate's drive and directory and the
// name the search found.
extern char list_path[path_buffer_size];
// The accepted list's full path, for a hint that gives the command to check it; empty
// for a list read from standard input or one whose full path did not fit.
extern char list_full_path[path_buffer_size];

// Looks for a checksum list in the working directory. true: list_file is open and
// stands behind its identifier record. false: none here, and no candidate is left open.
bool find_list();

// ---- Keeping the list current (update.cpp) -------------------------------------------

// --update: while the check goes on, a new list is written beside the old one, and put in
// its place once whole. Main thread only; entries are written in the order their
// results are, which is the list's.
bool update_running();
// --update --quick: files whose size and time are as listed are not read.
bool quick_update();
// Before the list's first line: refuses a list from standard input, opens the new list
// beside the old one and writes its identifier line with the old one's marks. A refusal
// or a file that can't be made ends the run with -1, its reason on standard error.
void update_begin();
// A base directory record of the list, its path as the list gave it.
void update_base_record(const char *path);
// A directory record whose directory is checked, its path as a list writes it.
void update_directory_record(const char *path);
// A line of a section that is not checked (a directory record without /s, and its
// entries), taken over as it stands. entry: the line is a file entry, else the record.
void update_copy_line(const char *line, bool entry);
// A file's entry: name, size, checksum, with the list's times the time (when known), and
// the length warning when the file's real length differs from size.
void update_entry(const char *name, uint32_t size, uint32_t crc, const FileTime &time, uint32_t length);
// A new file's entry whose checksum could not be computed: the failure word in its place.
void update_failed_entry(const char *name, uint32_t size, const char *word);
// After the list's last line. complete: the list ended in its summary block. The new
// list gets its summary, goes to the disk and takes the old one's place; a list cut
// short is refused. A failure ends the run with -1, the old list as it was.
void update_end(bool complete);
// True when the damaged file name of directory (the reader's) is to be listed anew
// (--accept all, or its path from the base directory).
bool update_accepts(const char *directory, const char *name);
// The new list's file, which is no file of the tree to report new.
bool update_is_own_file(const char *name);
