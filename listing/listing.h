// Calculate mode: walks a directory tree and writes its checksum list to standard output.
// It only reads the tree: no file is ever written, and special files are never opened.
#pragma once

#include <cstdint>

#include "host/files.h"

// Runs calculate mode on run_options.list_name (empty: the working directory). Returns
// the exit status: 0 without /s, else the error count, saturated at
// host_traits.max_error_status and never 0 while errors were counted. A directory that
// can't be entered ends the run itself with -1. Runs once per process: the counters it
// adds to are the run's.
uint32_t run_calculate();

// True when a file name (without directory) fits the fixed-column short form of an
// entry: name part at most 8 characters, extension at most 4 with its dot, and neither
// holds "=", " ", "+" or a further ".".
bool is_short_name(const char *name);

// True when a directory entry is a file of the tree's content, one a list holds: no
// directory, volume label or special file (FIFOs, sockets and devices are never read),
// a name the list can carry, and no dotless twin of a "NAME." beside it (the working
// directory is the entry's). Calculate lists these; a check with --new reports
// those of them that its list does not name.
bool file_gets_entry(const DirEntry &entry);
// The part of that test that the name plays no part in.
bool is_content_file(const DirEntry &entry);
// True when a directory entry is a subdirectory a walk with /s enters and records: a
// directory, not "." or "..", with a name a directory record can carry.
bool directory_gets_record(const DirEntry &entry);

// ---- What not to guard (exclude.cpp) -------------------------------------------------

// The ignore file a base directory may hold: one pattern a line, "#" for a comment.
extern const char ignore_file_name[];
// Takes the ignore file of the working directory, the base directory of what follows, in
// place of any earlier one's; --exclude's patterns stay. One that is there and can't be
// read is told and counted an error.
void exclude_load_base();
// True when some pattern is there at all.
bool excludes_any();
// True when the name in dir (its path below the base, "\" or "/" between its names, ""
// for the base) is left out. check_dirs: also when a directory of dir is (a walk that
// never enters such a directory needs no look at them).
bool excluded(const char *dir, const char *name, bool is_dir, bool check_dirs);

// The head of a file entry as calculate writes it ("\n", the name in the short or the
// long form, the size field and one blank) into out, entry_head_size bytes; returns its
// length. For a list written elsewhere than the list stream (a check's --update).
constexpr size_t entry_head_size = 2 * path_buffer_size + 32;
size_t format_entry_head(char *out, const char *name, uint32_t size);

// ---- Times beside the checksums (times.cpp) -------------------------------------------

// A list made with --times marks its identifier line so (after " UTF-8" where that
// stands), and each entry whose checksum was computed ends in the file's time:
// " 2027-01-05T02:07:07.123456789Z". Every reader leaves both unread.
constexpr const char *times_mark = "TIMES";
// "YYYY-MM-DDThh:mm:ss.nnnnnnnnnZ": the characters of a time, without its terminator.
constexpr unsigned file_time_length = 30;
// Writes t into out (file_time_length + 1 bytes). 0: written. 1: the time is not known
// or lies outside the years 0 to 9999; out untouched.
int format_file_time(const FileTime &t, char *out);
// Reads a time as format_file_time writes it, nothing before or after. 0: *t set.
int parse_file_time(const char *text, FileTime *t);
// 0: the two times are the same, as finely as both hosts keep times (100 ns where
// either side has no finer digits). 1: now is later than listed. -1: earlier.
int compare_file_times(const FileTime &listed, const FileTime &now);
