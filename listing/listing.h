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
