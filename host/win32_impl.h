// What the Win32 backend's files (host_win32.cpp for the start and the console, and
// search_, lookup_, files_, threads_, process_ and registry_win32.cpp) share. Only they include
// it: it names platform types.
#pragma once

#include <windows.h>

#include "host/host.h"
#include "host/host_impl.h"

// The literal path of a file whose name Windows takes for a device (aux.txt, con.zzz):
// its full path behind "\\?\", which names the file of that name, never the device.
// 0: out holds it. 1: it can't be formed; the file is then neither found nor opened.
int literal_file_path(const char *name, char *out, unsigned size);
// Room for a literal path: the prefix, a full path and a name.
constexpr unsigned literal_path_size = 2 * MAX_PATH + 16;
// True when the final component of path is one Windows takes for a device.
bool names_device(const char *path);

// Answers dir_search_begin(s, pattern, mask) for one file name (search_exact_name, no
// directories in the mask) from a reading of the name's folder, kept for the folder's
// next names, on any thread. 0: s->entry is what the search would find, s->pattern the
// name's full path, s->handle &listed_search_mark. 1: no answer; the search asks the
// system. s->mask must be set.
int listed_look_up(DirSearch *s, const char *pattern);
// What the handle of an answered look-up points at: no search of the system's, nothing
// to step or close.
extern int listed_search_mark;
