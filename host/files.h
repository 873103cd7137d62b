// The host's files and searches: directory searches, text streams, checksummed files
// and their read handles, and the directory handles by which workers open files on any
// thread. No platform type, no platform header (a backend keeps its handles behind
// void *); the host prints nothing, it returns codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "host/paths.h"

// ---- Directory search ----------------------------------------------------------------

enum : unsigned {
    attr_read_only = 0x01,
    attr_hidden = 0x02,
    attr_system = 0x04,
    attr_volume = 0x08,
    attr_directory = 0x10,
    attr_archive = 0x20,
    // A FIFO, socket or device: listed by the search, never opened for reading.
    attr_device = 0x40,
    // What the name is can't be told: its status could not be read (a link whose target
    // the user can't reach, a file system that fails). Shown as a file that can't be
    // opened, never opened; only POSIX gives it.
    attr_unknown = 0x80,
};

// The two masks the program searches with. Files, hidden and system ones included:
// read-only, hidden, system, archive (0x27). The same with directories (0x37).
constexpr unsigned files_mask = attr_read_only | attr_hidden | attr_system | attr_archive;
constexpr unsigned files_and_dirs_mask = files_mask | attr_directory;
static_assert(files_mask == 0x27 && files_and_dirs_mask == 0x37, "the DOS search masks");

// Hints a caller may add to a search's mask, above the attribute bits. They let the host
// do a search's work with fewer calls to the system; what the caller sees of each entry
// admitted is the same, but that a directory may come without its read-only bit.
enum : unsigned {
    // The caller will open each regular file it is given with open_entry: the host may
    // open a file as it describes it and hand that open file over to open_entry.
    search_to_read = 0x100,
    // The caller wants only directories: entries the host knows are none without looking
    // at them may be left out.
    search_directories_only = 0x200,
    // The pattern is one name, looked up as spelled: "*" and "?" in it are bytes of the
    // name (POSIX), or make it a name no file can have (Win32, where it finds nothing).
    search_exact_name = 0x400,
    // The caller opens each file it is given as known_recorded, whose open tells its size:
    // a regular file the directory records as one may come without a look at it, its size
    // unknown (search_entry_undescribed). Directories may come as with the other hints.
    search_undescribed = 0x800,
};

// What dir_search_begin and dir_search_next give besides 0 (an entry): the search is
// over without a (further) match, or the host could not do it (a directory that can't be
// read, no descriptor or memory left), so what it gave so far may not be all there is.
constexpr int search_none = 1;
constexpr int search_failed = 2;

// When a file was last written, in UTC: seconds since 1970-01-01 and the nanoseconds of
// that second, as finely as the host keeps it (POSIX to the nanosecond, Windows to 100 ns).
struct FileTime {
    int64_t seconds;
    uint32_t nanoseconds;
    bool known;  // false: the host did not say (an entry whose status wasn't read)
};

struct DirEntry {
    char name[path_buffer_size];  // the long name as the host spells it
    uint32_t size;                // low 32 bits of the file size
    unsigned attrib;              // attribute byte
    // The size is 4 GiB or more. A size of 0 then does not mean an empty file: a file of
    // exactly 4 GiB must still be read, or its checksum would be taken for that of nothing.
    bool large;
    // The time the file was last written, from the status the search took anyway; not
    // known for an entry given undescribed (search_undescribed).
    FileTime time;
};

struct DirSearch {
    char pattern[path_buffer_size];
    unsigned mask;
    void *handle;  // owned by the backend; nullptr when no host search is open
    DirEntry entry;
};

// Begins a search relative to the working directory. An entry is admitted when it has
// none of hidden, system and directory, or shares one of those bits with mask.
// 0: the first admitted entry is in s->entry. search_none: no entry matches (also when
// the pattern's directory does not exist). search_failed: the host could not search.
// On either of the two nothing stays open.
// Beginning a search that is still open ends its earlier host search first.
// Initialise a DirSearch with handle = nullptr (DirSearch s{} does) before first use.
int dir_search_begin(DirSearch *s, const char *pattern, unsigned mask);
// 0: the next admitted entry is in s->entry. search_none: no more. search_failed: the
// host could not go on. Either way the host search is ended.
int dir_search_next(DirSearch *s);
// Ends the host search if one is open. Safe to call more than once.
void dir_search_end(DirSearch *s);

// True when the search's current entry is the file that standard output writes to (a
// list redirected into the tree it lists), by the file's identity (POSIX) or its full
// path (Win32). False when standard output is no file, or the host can't tell.
bool search_entry_is_standard_output(const DirSearch *s);

// True when the working directory holds something of exactly this name: any kind, a
// link to nothing too. POSIX, and Win32 in UTF-8 mode (by the literal path), look the
// name up as spelled, with no rule for a final dot; Win32 in the ANSI code page asks
// the file system, which drops final dots and blanks from names it resolves.
bool name_exists_as_spelled(const char *name);
// The same in the directory s searches (with its current entry or after): POSIX tells a
// name ending in a dot from the entries the search read where it holds them all (the
// search learns every such name before its first entry), and else looks it up there.
bool search_holds_name(const DirSearch *s, const char *name);

// ---- Files ---------------------------------------------------------------------------

// Opens a file in one of two modes and records it, so that close_all_files can close it
// on any way out: "rt" existing file as text (read it with read_text_line); "wb" for the
// null device only. nullptr: no stream. Checksummed files are no streams: see
// ReadHandle. Special files (FIFOs, sockets, devices) are never opened for reading.
FILE *open_file(const char *name, const char *mode);
// Creates (or empties) a file for writing bytes untranslated, recorded like open_file's
// streams. nullptr: it can't be created (read-only medium, no right, no room).
FILE *create_file(const char *name);
// Writes out what f holds and has the system put it on the disk (fsync,
// FlushFileBuffers). 0: on the disk. 1: a write or the flush failed; errno tells why.
int flush_to_disk(FILE *f);
// Puts the file from in the place of the file to, at once: a reader sees either the old
// file or the new one, never a part. The directory's entry is on the disk when it
// returns. 0: done. 1: not; to is as it was, errno tells why.
int replace_file(const char *from, const char *to);
// Removes a file. 0: removed. 1: not.
int remove_file(const char *name);
// Closes a stream from open_file. 0: closed. 1: the close failed (the stream is gone).
int close_file(FILE *f);
// Where a text stream from open_file stands, and a return there: a list may be read
// more than once. 0: done. 1: the stream can't tell or can't go back there.
struct TextPosition {
    fpos_t position;
    bool ended;  // a Ctrl-Z had ended it
};
int text_tell(FILE *f, TextPosition *at);
int text_seek(FILE *f, const TextPosition *at);
// Identifies the file or directory path names (relative to the working directory), the
// way current_directory_identity does a directory: two names of one file, links
// included, give the same identity. 0: id set. 1: the host could not tell.
int path_identity(const char *path, DirIdentity *id);
// Closes every stream open_file handed out and every ReadHandle not yet closed; the
// standard streams stay.
void close_all_files();
// The name of the null device ("nul:" on Win32, /dev/null on POSIX).
const char *null_device_name();

// Reads the next piece of a text stream opened "rt" into buf: up to size - 1 bytes, up
// to and including a line feed. Carriage returns are dropped and the first Ctrl-Z ends
// the file. 0: a piece is in buf. 1: end of file or a read error; buf is empty.
int read_text_line(FILE *f, char *buf, unsigned size);
// Standard input as a text stream of open_file's, read with read_text_line like a list
// opened "rt": close_file and close_all_files forget it but leave it open, as every
// standard stream stays. nullptr when no room is left to record it.
FILE *open_standard_input();

// ---- Reading checksummed files ------------------------------------------------------

// What is known of a file at each step, from its name to its checksum:
//   named      a name in a directory, nothing looked at: a list's entry before its
//              look-up, a search's entry that came undescribed (search_entry_undescribed).
//   described  a search or a look-up has read its status: the DirEntry (kind in attrib,
//              size), on POSIX its identity (DirIdentity, search_entry_identity) and
//              whether the name is a link; a "plain" file is a regular file that is no
//              link, whose size is known. Only a described regular file is opened.
//   opened     a ReadHandle: the size the file had at the open (read_open_size); a
//              search made with search_to_read may have opened it as it described it.
//   read       the content checksummed chunk by chunk (read_chunk), or in ranges on
//              several threads (read_chunk_at); then the real length (read_end_position).
// The rules that hold at every step: links are followed as the search follows them (a
// link to nothing is listed, never opened); anything but a regular file is never opened
// (a FIFO would let a writer go on); a name ending in a dot that is not there finds the
// name without it (MAKEFILE. is MAKEFILE), as on Windows.

// A checksummed file open for reading untranslated bytes: the host's own handle, read
// with read_chunk, never a stream. The caller owns the struct, the backend what impl
// points at; impl is nullptr while nothing is open. Only regular files are ever opened:
// the kind is known before the open, so a FIFO, socket or device is never touched. The
// main work holds one at a time, each worker one more; the backend's table of them is
// shared, and a handle is used by one thread at a time (read_chunk_at excepted).
struct ReadHandle {
    void *impl;
};

enum ReadResult { read_data, read_end, read_failed };

// Opens the search's current entry, the file the search described, where the search
// looked: an entry of a pattern search whatever the working directory is by now (POSIX:
// relative to the directory searched; Win32: by its full path), a name looked up on its
// own relative to the working directory, so before that changes. A search made with
// search_to_read may hand over the file it opened to describe the entry; the next step
// or the end of the search closes what was not taken, so a handle never reaches another
// entry's file. 0: h is open. 1: not a regular file, or it can't be opened.
int open_entry(DirSearch *s, ReadHandle *h);
// Reads the next chunk, up to size bytes, straight into buf: one read of the system.
// read_data: *got > 0 bytes are in buf. read_end: the file has no more (*got is 0).
// read_failed: a read failed (*got is 0), so what came before is not the whole file.
// After end or failure every further call says the same without asking the system; a
// short read that reaches the size the file had when it was opened is data, and the
// next call says end without another read.
ReadResult read_chunk(ReadHandle *h, void *buf, size_t size, size_t *got);
// The end of the file as it is now, 64-bit: where reading found it, else its size.
// 0: *end set. 1: the host can't tell.
int read_end_position(ReadHandle *h, uint64_t *end);
// Closes h if it is open; safe to call more than once.
void close_read(ReadHandle *h);

// ---- Directory handles for worker threads ---------------------------------------

// A directory whose files may be opened from any thread, whatever the working directory
// is by then: a descriptor of it (POSIX) or its full path (Win32). The main work opens
// and closes them; close_all_files closes what is left.
struct DirHandle {
    void *impl;  // nullptr while nothing is open
};
// What serves a file system, as far as reading it from several threads at once goes.
// local: a disk's or memory's, which reads any offset of a file, and any directory, as
// well from one thread as from many. fuse: a program of the user's (FUSE) gets every
// request in turn; one that streams its files (from an archive, a network share, an
// image) pays a seek for each read at another offset, and some can't take directories
// read at the same time. network: a server over the network (NFS, SMB, 9p, ...), where
// each read is a request and a read out of order defeats the client's read-ahead.
enum FileSystemKind { fs_local, fs_fuse, fs_network };
// The kind of the file system h reads from, or d is on (fs_local when the host can't
// tell). Reentrant: one system call, no state.
FileSystemKind read_file_system(const ReadHandle *h);
FileSystemKind dir_file_system(const DirHandle *d);

// How many directory handles (and directories read ahead) can be open at once; handles
// shared (dir_handle_share) count once.
constexpr unsigned dir_handle_limit = 256;
// How many of them a walk by handles holds at most, one a directory level down from its
// base; deeper levels are switched to.
constexpr unsigned walk_handle_levels = 64;
// 0: d is the working directory. 1: the host could not give one (no descriptor or
// memory left, or a path past the limit); its files are then read the serial way.
// reading: a search of the working directory's own entries, or nullptr; the host may
// take d from what that search holds open (POSIX: a second descriptor of the same open
// directory, which needs no look-up of ".").
int dir_handle_open(DirHandle *d, const DirSearch *reading = nullptr);
void dir_handle_close(DirHandle *d);
// A second handle of what d holds: the same open directory, shared, on any thread; it
// stays open until the last of its handles is closed. 0: to set. 1: d holds nothing.
int dir_handle_share(const DirHandle *d, DirHandle *to);
// What one reading of a directory's entries tells of its names, each name in a buffer
// of the caller's followed by its terminator. twins: every name that ends in a dot and
// holds no other ("NAME."), each with one more byte, 1 when "NAME" is there too (as
// name_exists_as_spelled tells), else 0. regular (when asked for: not nullptr): every name
// the directory records as a regular file, no link. *_known false: the host can't tell
// so (the directory can't be read, the names don't fit, a kind the directory doesn't
// record, or a host that reads no directory this way): ask of each name.
struct DirNames {
    char *twins;
    size_t twins_size, twins_used;
    bool twins_known;
    char *regular;
    size_t regular_size, regular_used;
    bool regular_known;
};
// The names of the directory d (nullptr, or impl nullptr: the working directory).
void dir_names(const DirHandle *d, DirNames *names);
// As dir_search_begin(s, "*.*", mask) in the directory d holds (nullptr, or impl
// nullptr: the working directory), which the caller keeps open until the search ends;
// the search reads it from its first entry, also when it was read before.
int dir_search_begin_in(DirSearch *s, const DirHandle *d, unsigned mask);
// True when open_in_directory can reach name in d: on Win32 its full path must stay
// within the path limit. A file it can't reach is read the serial way.
bool dir_handle_reaches(const DirHandle *d, const char *name);

// What open_in_directory gives: opened, not (not a regular file, gone, or not the file
// id describes), or not now (no descriptor or memory left: the file is to be opened
// again the serial way, so that what it gets never depends on how many files others hold).
// A recorded name may also be gone: no longer there, or no regular file any more; or
// unknown: its status can't be read, so it is shown as a search shows such a name
// (attr_unknown), a file that can't be opened.
enum OpenResult { open_done = 0, open_refused = 1, open_short = 2, open_gone = 3, open_unknown = 4 };
// What the caller knows of the file it opens by name (the steps above).
enum KnownAs {
    // Nothing: its kind is looked at before the open, and a name ending in a dot that is
    // not there finds the name without it.
    known_name,
    // The directory records it as a regular file (search_entry_undescribed): opened as
    // the search opens what it describes; its size comes from the open. Gone when it is
    // no regular file now (gone, a link to nothing, or something else), which a search
    // would not show; refused or short, *size is as its status shows (0 if unread).
    known_recorded,
    // A search or look-up described it: links followed as it followed them, and opened
    // only when it is still a regular file, and the very file id names when id_known.
    known_described,
    // A look-up found it a plain regular file of size bytes: opened without following a
    // link, so what it opens is that file or one put in its place since (a FIFO opened
    // without blocking gives no data), with no status call after the open.
    known_plain,
};
struct FileKnown {
    KnownAs what;
    bool id_known;
    DirIdentity id;
    uint64_t size;
};
// The one open of a checksummed file by name: name in d (nullptr, or impl nullptr: the
// working directory) on any thread, by what is known of it. *size (when given) the size
// at the open, or for known_recorded as said there. *time (when given) for known_recorded
// the time the file was last written, from the status its open took (not known where the
// open took none). Every ReadHandle call may then be made on that thread. (A search's own
// entry is opened with open_entry, which may take over what the search opened.)
OpenResult open_in_directory(const DirHandle *d, const char *name, const FileKnown &known, ReadHandle *h,
                             uint64_t *size = nullptr, FileTime *time = nullptr);
// Looks name up in d on any thread as dir_search_begin(name, mask) with search_exact_name
// looks it up in the working directory (a link followed, a name ending in a dot that
// isn't there finding the name without it): the same results, e filled as it fills
// s->entry, *id the identity search_entry_identity would give (*id_known false: none).
// plain, when given: set when the name is a regular file itself, no link, and *size
// then holds its whole size, to open it as known_plain.
int look_up_in_directory(const DirHandle *d, const char *name, unsigned mask, DirEntry *e,
                         DirIdentity *id, bool *id_known, bool *plain = nullptr, uint64_t *size = nullptr);
// Reads up to size bytes at offset: several threads may read one handle this way at
// once. As read_chunk: data, end (nothing at offset) or failure. Where read_chunk goes on
// afterwards is the host's business (Windows moves it): read_rewind first.
ReadResult read_chunk_at(ReadHandle *h, uint64_t offset, void *buf, size_t size, size_t *got);
// The size the file had when h was opened.
uint64_t read_open_size(const ReadHandle *h);
// Back to the start of the file, as just after the open, for reading it once more from
// its first byte. 0: done. 1: the handle can't go back.
int read_rewind(ReadHandle *h);
