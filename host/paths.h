// The host's paths and text rules: path limits, UTF-8 names, the drive and working
// directory, splitting and merging paths, and code pages. No platform type, no platform
// header; the host prints nothing, it returns codes.
#pragma once

#include <cstddef>
#include <cstdint>

// Paths are held in buffers of this size: 259 characters and the terminator.
constexpr unsigned path_buffer_size = 260;
// The longest path a buffer holds, and the longest working directory current_directory
// gives: one shorter, so the separator switch_to_path appends still fits.
constexpr unsigned path_length_limit = path_buffer_size - 1;      // 259
constexpr unsigned directory_length_limit = path_buffer_size - 2; // 258
// The longest part split_path keeps (a directory, a name, an extension): 255 characters,
// the longest name a file system gives one file. The program's own path is held to the
// same length, so its registered commands fit their buffers.
constexpr unsigned path_part_limit = 255;

// ---- UTF-8 names ---------------------------------------------------------------------

// In UTF-8 mode (calculate with --utf8, a check of a list marked UTF-8) the names and
// paths the program hands the host and gets back are UTF-8, on Windows by the wide API,
// and a path may be as long as Windows' wide paths: 32,767 UTF-16 units, up to three
// bytes of UTF-8 each. Buffers that hold such a path have this size.
constexpr unsigned long_path_size = 3 * 32768;
// Turns UTF-8 mode on for the rest of the run, on the main thread, with no search or
// file of the host's open but the ones of discovery. start: the directory the run started
// in, as current_directory gave it then (size bytes): rewritten in UTF-8 where the host
// gave it in another code page (Win32), empty when it does not fit.
void host_use_utf8_names(char *start, unsigned size);
bool host_utf8_names();
// The longest path resolve_full_path gives and the longest working directory
// current_directory gives: path_length_limit and directory_length_limit, in UTF-8 mode
// those of long_path_size.
unsigned host_path_limit();
unsigned host_directory_limit();
// Names the directory searches of a run in the ANSI code page met that the code page
// can't spell (Windows spells what it lacks with "?"), so they can't be opened; counted
// in searches of files and directories alike (a walk's, --new's). Always 0 on POSIX and
// in UTF-8 mode.
uint32_t host_names_outside_code_page();
// The OEM code page an unmarked list of this host is in, for UTF-8 mode to read it by
// codepage_to_ansi: the console's (Win32). 0 on POSIX, whose lists are the names' bytes.
unsigned host_oem_codepage();

// ---- Text rules the same on every host -----------------------------------------------

// c with an ASCII letter in upper case; every other byte as it is, whatever the code page.
inline char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
// True when a and b are the same text but for the case of ASCII letters.
bool same_word(const char *a, const char *b);
// True when c separates the components of a path: '/' on every host, '\\' as well where
// it is the host's separator.
bool is_separator(char c);

// ---- What kind of host this is -------------------------------------------------------

struct HostTraits {
    bool is_win32;        // the reference host; false on POSIX
    bool has_drives;      // drive letters exist; on POSIX every drive part is empty
    char separator;       // '\\' on Win32, '/' on POSIX
    uint32_t max_error_status;  // the largest exit status an error count may give
    // Directory handles are open directories (POSIX descriptors), not paths: the host
    // offers host/descriptors.h, whose functions the program calls only under
    // `if constexpr (host_traits.dir_descriptors)`; a host without them defines none.
    bool dir_descriptors;
};
// The backend's own constants (host/posix/host_traits.h or host/win32/host_traits.h, by
// the build's include path): known at compile time, so what a host lacks is never called.
#include "host_traits.h"

// ---- Paths ---------------------------------------------------------------------------

struct PathParts {
    char drive[path_buffer_size];  // letter and colon, or empty
    char dir[path_buffer_size];    // up to and including the last separator, or empty
    char name[path_buffer_size];
    char ext[path_buffer_size];    // from its dot, or empty
};

// Always succeed. merge_path's out must have path_buffer_size bytes.
void split_path(const char *path, PathParts *parts);
void merge_path(char *out, const char *drive, const char *dir, const char *name,
                const char *ext);

// True when Windows takes the file name (one component, no directory) for a device
// rather than a file: CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9 (and COM or LPT with a
// superscript 1, 2 or 3), CONIN$ and CONOUT$, in any letter case, with or without an
// extension, blanks before it, and trailing dots or blanks. Such a file is reached only
// by its literal full path. Pure text work, the same on every host.
bool is_device_name(const char *name);

// Whether text matches pattern by the host's wildcards: on POSIX the shell's (fnmatch:
// "*", "?", "[...]", letters as they are), on Windows its own ("*" and "?", ASCII letters
// without regard to case). path: text is a path with "/" between its names, which no
// wildcard crosses.
bool name_pattern_matches(const char *pattern, const char *text, bool path);

// The full path of path, taken relative to the current drive and directory.
// 0: out holds it. 1: it does not fit size bytes, or it names a drive that does not exist.
int resolve_full_path(const char *path, char *out, unsigned size);

int current_drive();             // 0 is A; -1 on a host without drives
void set_current_drive(int n);   // callers read current_drive again to see the effect
// The program's one way to change the working directory (nothing else may): the POSIX
// host keeps the directory it last read back until the next change, since a walk asks
// for it at every directory it enters. Callers read current_directory to see the effect.
void change_directory(const char *path);
// The working directory with its drive (C:\WORK, a root as C:\). A directory that does
// not fit leaves buf untouched.
void current_directory(char *buf, unsigned size);
// True when the working directory read back (got) is the directory that was asked for
// (wanted); both end in a separator. ASCII letters compare without regard to case; on
// POSIX a directory reached through a symbolic link also counts.
bool host_same_directory(const char *wanted, const char *got);

// Identifies the working directory itself, whatever path reached it, so a walk can tell
// a directory that is one of its own ancestors (a link or junction loop).
struct DirIdentity {
    uint64_t volume;
    uint64_t index;
};
// 0: id set. 1: the host could not tell.
int current_directory_identity(DirIdentity *id);

// ---- Code pages ----------------------------------------------------------------------

// Byte for byte, same length, up to the terminator of src; dst may be src.
void ansi_to_oem(const char *src, char *dst);
void oem_to_ansi(const char *src, char *dst);

// Lists that travel: text between the ANSI code page (on POSIX the file system's own
// bytes, which are taken to be UTF-8) and UTF-8 or another Windows code page. Each
// converts the text up to src's terminator into dst (size bytes, terminator included).
// What a conversion gave:
enum TextConversion {
    text_converted = 0,
    text_invalid = 1,   // src is no valid text of its code page (no valid UTF-8)
    text_unmapped = 2,  // a character the ANSI code page lacks (Win32 only)
    text_too_long = 3,  // the result does not fit size bytes
};
// On a failure dst still holds the text as far as it can be shown (Win32: the ANSI code
// page's default character for what doesn't convert; POSIX: src's bytes as they are),
// cut to fit. Main thread only: the POSIX host keeps one converter open.
// src (ANSI) as UTF-8. Win32: through UTF-16. POSIX: the bytes as they are, when they
// are valid UTF-8 (else text_invalid).
int ansi_to_utf8(const char *src, char *dst, unsigned size);
// src (UTF-8) as ANSI. Win32: through UTF-16 with the error flags, so invalid UTF-8 and
// characters outside the ANSI code page are refused. POSIX: the bytes as they are.
int utf8_to_ansi(const char *src, char *dst, unsigned size);
// src in the Windows code page cp (one codepage_available takes) as ANSI. Win32: through
// UTF-16, as utf8_to_ansi. POSIX: to UTF-8, by the C library's iconv.
int codepage_to_ansi(unsigned cp, const char *src, char *dst, unsigned size);
// True when the host can convert text of the Windows code page cp.
bool codepage_available(unsigned cp);
