// The inside of calculate mode, for listing's own files and their tests: the record
// writers, the steps of the walk, and the seams through which a test shows a failure
// the disk won't produce on demand. Other folders include listing/listing.h only.
#pragma once

#include <cstdint>
#include <cstdio>

#include "host/descriptors.h"
#include "host/files.h"

// ---- The form of the list (forms.cpp) --------------------------------------------------

// What calculate writes on the list stream: the program's own list, an SFV list (--sfv)
// or JSON lines (--json). The message stream gets the same texts in every form.
enum ListForm { form_list, form_sfv, form_json };
extern ListForm list_form;

// Before the first entry: the SFV list's comment lines; nothing for JSON.
void form_write_head(FILE *out);
// One file's line, whole: label is its path below the base directory with the host's
// separators, size the size the search showed, read what reading it gave (opened false:
// "can't open"; failed: "can't read"). SFV has no place for a failure: the file gets a
// message on the message stream instead of a line. A failure counts an error. Called in
// the entries' serial order: the text waits its turn behind the files queued before it.
void form_write_entry(const char *label, uint32_t size, const FileRead &read);
// After the last entry: for JSON the summary line with the counts, the run's exit
// status and its duration; nothing for SFV.
void form_write_end(int status);
// True when the form can carry an entry of this path: an SFV reader takes a line that
// begins with ";" for a comment, and splits paths at backslashes too, which on POSIX
// are bytes of a name. JSON carries every name.
bool form_label_fits(const char *label);

// ---- Records (format.cpp). Each writes one record through fprintfANSI2OEM to out. --------

// "CRC32_IDENTIFIER 1032", the first bytes of every list.
void write_identifier_record(FILE *out);
// The base directory for the list, then the same path as a line for the user.
void write_base_records(FILE *list, FILE *messages, const char *base);
// The relative path of a directory, its names joined by backslashes.
void write_directory_record(FILE *out, const char *relative);
// The head of a file entry: the name in the short or the long form and the size field,
// ending in the blank that the checksum part follows.
void write_entry_head(FILE *out, const char *name, uint32_t size);
// The head and the text that follows it (rest), written as one: the same bytes as
// write_entry_head and then rest.
void write_entry_with(FILE *out, const char *name, uint32_t size, const char *rest);
// The summary block with the run's files, dirs and errors.
void write_summary(FILE *out);

// True when a file name can be written into a list and read back as the same name: no
// byte below 0x20 (a line feed would end the record and could forge one), no double
// quote (it ends a quoted name), and on a host where it separates no backslash. Only
// POSIX names can hold these bytes. A UTF-8 list (utf8_lists) also takes only names
// that are UTF-8 (POSIX: valid UTF-8; Win32: always) and, for a file, at most 259 bytes
// of it, the longest token a reader takes back.
bool name_fits_list(const char *name);
// The same for a directory name, which may hold no backslash anywhere: directory records
// join their names with it.
bool directory_name_fits_list(const char *name);
// The same test for the base directory, a path of the host: its separators are its own.
bool path_fits_list(const char *path);
// name for a message: every byte below 0x20, double quote and backslash written as \xHH,
// so the user can tell which file is meant; for a UTF-8 list also every byte above 127
// of a name that is no UTF-8. Cut to fit size bytes, terminator included.
void escape_name(const char *name, char *out, unsigned size);

// ---- The walk (scan.cpp) ------------------------------------------------------------------

// The exit status of a run with /s: the error count, but never more than the host can
// report and never 0 while errors were counted (a plain cut to 16 or 8 bits would turn
// 65536 or 256 errors into success).
uint32_t calculate_status(uint32_t errors);

// Where the list and the messages go: standard output and standard error. Tests point
// them at files of their own.
extern FILE *list_stream;
extern FILE *message_stream;

// How the walk enters a directory and goes back: switch_to_path. A test swaps in one
// that fails, to show a walk that can't return to where it was.
typedef int (*DirectorySwitch)(const char *path);
extern DirectorySwitch listing_switch;
// Whether the walk enters directories by handle where the host can (true), leaving the
// working directory where it is, or switches to every one of them, as Windows does. A
// test turns it off to show the way of a walk that switches.
extern bool listing_by_handle;

// The directory being walked, relative to the base directory: empty at the base, else
// its names from the base down joined by backslashes. The host limits full paths to
// 260 bytes, but a walk through links can go deeper; a directory whose relative path
// would not fit relative_path_room bytes is reported like one that can't be entered:
// 1024, in UTF-8 mode, whose paths are as long as the host allows, long_path_size (the
// buffer then taken from the heap by run_calculate).
constexpr unsigned short_relative_path_room = 1024;
extern char *relative_path;
extern unsigned relative_path_room;

// A name the list can't carry gets no entry: a message names it (below the walk's
// relative_path) and counts an error.
void report_unlisted(const char *name);

// Walks the working directory: its file entries, then with /s each subdirectory's record
// and group. Returns 0 without /s, else the run's error count. The working directory is
// where it started when it returns, unless a return to it failed (reported and counted).
uint32_t scan_directory();

// The entry of one file the directory search found: head, then the checksum part and,
// when the file's length changed since the search, the length warning. Counts the file,
// and an error for a failure word. A file of size 0 is not opened. found: the search
// whose current entry it is, which opens it (nullptr: the file is opened by its name).
void write_file_entry(const DirEntry &entry, DirSearch *found = nullptr);

