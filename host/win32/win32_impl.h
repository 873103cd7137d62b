// What the Win32 backend's files share. Only they include it: it names platform types.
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

// ---- UTF-8 names (names.cpp) ----------------------------------------------------

// True in UTF-8 mode: every name goes to the system through the wide API.
bool wide_names();
// A wide text: in its own small buffer, or in memory that wide_free gives back.
struct WidePath {
    wchar_t small[MAX_PATH + 16];
    wchar_t *text;
    size_t length;  // units, without the terminator
};
void wide_free(WidePath *w);
// UTF-8 as UTF-16 (invalid UTF-8 refused). 0: w holds it. 1: not; nothing to free.
int utf8_to_wide(const char *src, WidePath *w);
// UTF-16 as UTF-8 into dst (size bytes). 0: done. 1: it does not fit; dst is empty.
int wide_to_utf8(const wchar_t *src, char *dst, unsigned size);
// What the final component of a path handed to wide_full_path is. Resolved: the name as
// it is where something of that name is there (NTFS holds names ending in dots and
// blanks), else without its one final dot where that is there (a list's lone dot of an
// empty extension), else without its trailing dots and blanks, as Windows resolves a
// name (MAKEFILE. is MAKEFILE). Pattern: a search's pattern, and spelled: a name looked
// up as spelled; both stay as they are.
enum WideName { wide_resolved, wide_pattern, wide_spelled };
// The literal full path of a UTF-8 path taken relative to the working directory kept in
// UTF-8 mode: "\\?\C:\dir\name" (a share: "\\?\UNC\srv\share\..."), "." and ".."
// folded, the final component as form says. Being literal, a name such as aux.txt is the
// file of that name, never the device. 0: out holds it (free it with wide_free). 1: no
// such path (invalid UTF-8, too long); nothing to free. Any thread.
int wide_full_path(const char *path, WidePath *out, WideName form);
// A literal full path as the user sees it, in UTF-8: without "\\?\" (a share as \\srv\share).
int wide_shown_utf8(const wchar_t *full, char *dst, unsigned size);
// UTF-8 mode's working directory: change_directory (0: it is now path; 1: path is no
// directory that can be reached, nothing changed), current_directory into buf (1: it does
// not fit), current_drive and set_current_drive.
int wide_change_directory(const char *path);
int wide_current_directory(char *buf, unsigned size);
int wide_current_drive();
void wide_set_current_drive(int n);
// A search of UTF-8 mode, behind DirSearch's handle with its lowest bit set (no handle
// of the system's has it), so a search begun before the mode began still ends right.
struct WideSearch {
    HANDLE find;
    WIN32_FIND_DATAW data;  // the current entry as the system spells it
    wchar_t *folder;        // the literal full path searched, up to its last "\\"
    size_t folder_length;
};
// The wide search of s, or nullptr: none open, or one of the ANSI code page.
WideSearch *wide_search_of(const DirSearch *s);
// The literal full path of the search's current entry (free it with wide_free).
int wide_entry_path(const WideSearch *w, WidePath *out);
// Opens the file at a literal full path for reading untranslated bytes, as
// backend_open_read opens a name (only a file on a disk; a checksummed file unbuffered).
FILE *wide_open_read(const wchar_t *full, bool text);

// A FILETIME (100 ns ticks since 1601-01-01, UTC) as the program's FileTime.
inline FileTime file_time_of(const FILETIME &ft) {
    const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // 11644473600: the seconds from 1601-01-01 to 1970-01-01.
    FileTime t;
    t.seconds = static_cast<int64_t>(ticks / 10000000u) - INT64_C(11644473600);
    t.nanoseconds = static_cast<uint32_t>(ticks % 10000000u) * 100u;
    t.known = true;
    return t;
}
