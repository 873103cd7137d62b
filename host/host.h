// Everything the program needs of the machine it runs on: directory search, paths,
// drives, the console, code pages, break events, the registry and child processes.
// This header names no platform type and includes no platform header; each backend
// (host_win32.cpp, host_posix.cpp and their companions) keeps its handles behind void *.
// The host layer prints nothing: it returns codes, and the callers word the messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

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
// Writes len bytes of text to stream and returns what fwrite returns. In UTF-8 mode a
// console (Win32) takes the text, which is UTF-8 then, through its wide output, so every
// name shows as it is whatever the console's code page; the rest as fwrite writes it.
size_t host_write_text(FILE *stream, const char *text, size_t len);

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
};
extern const HostTraits host_traits;

// ---- Process start -------------------------------------------------------------------

// The output streams host_start_streams found closed, as bits of its result.
enum : unsigned { stream_out_closed = 1, stream_err_closed = 2 };

// Sets up the standard streams: both text streams, standard error unbuffered, standard
// output unbuffered on a console and, when redirected, written in 512-byte blocks from a
// buffer of its own. Call first. Where the host would hand the place of a closed standard
// stream to the next file opened (POSIX), it is filled with the null device, so neither
// the message writer's null device nor a list being read becomes standard output or
// input. A closed standard input is no failure. 0: standard output and standard error are open. Otherwise the bits of the
// ones that were closed: the program can't run without them.
unsigned host_start_streams();

// Cuts the list stream off after a write to it failed: its descriptor is pointed at the
// null device, so nothing the C library may still hold for it, nor any later write,
// reaches the list's file, not even when the process ends. 0: cut. 1: it could not be
// (the caller writes nothing more to it all the same).
int host_cut_stream(FILE *stream);

// The command line as the host handed it over, to be split by the program itself, or
// nullptr on a host whose start-up has already split it into argv.
const char *host_command_line();

// True when c is the first byte of a two-byte character in the ANSI code page.
bool host_is_lead_byte(unsigned char c);

// The full path of the program's own executable (at most 255 characters) into buf.
// 0: set. 1: the host could not tell; buf holds an empty text.
int program_path(char *buf, unsigned size);

// On POSIX an argument beginning with "/" may be an absolute path rather than an
// option: true when it holds a second "/" or names an existing file or directory.
// Always false on Win32.
bool host_slash_is_path(const char *arg);

// Ends the process with the given status, writing out what the standard streams still
// hold. Only finish_run and the message writer's failure path call it.
[[noreturn]] void host_exit(int status);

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

// ---- Reading on worker threads -----------------------------------------------------

// The processors the program may run on: those of its affinity mask, and on Linux no more
// than its cgroup's CPU quota allows (cpu.max, or cpu.cfs_quota_us); 1 when the host
// can't tell.
unsigned host_processors();
// One step of a thread that spins on a value another thread will set: the processor's
// pause, which lets the core's other thread run and spares the memory bus.
inline void spin_pause() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
}
// True when the process can open n more files now, beside what it holds (POSIX: under
// its descriptor limit; Win32 has no such small limit).
bool host_spare_descriptors(unsigned n);

// Starts fn(arg) on a thread of its own with a small stack, named "sumlark-worker" where
// the host names threads (POSIX: what ps and /proc show). The thread is never joined:
// a worker that is told to stop parks until the process ends. 0: started. 1: not.
int start_worker(void (*fn)(void *), void *arg);
// Whether the process's address space has a limit (POSIX: ulimit -v) that a worker's
// stack or a ring may be refused for: only then are they made one at a time, each after
// the check that there is room for it.
bool address_space_limited();

// The one lock of the workers' queue, and three wake-up signals under it: channel 0 for
// the main work, channel 1 for the workers, channel 2 for the workers that only read
// ranges of large files.
void queue_lock();
void queue_unlock();
// With the queue lock held: lets it go until a signal on the channel comes or ms
// milliseconds have passed, and holds it again on return. A wake-up may come unasked.
// true: it ended by its time-out (no signal came).
bool queue_wait(int channel, unsigned ms);
void queue_signal(int channel, bool all);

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
// While on, the last close of a directory's handles leaves its descriptor, up to
// dir_closes_held of them, for dir_handles_close_held to close on whichever thread has
// time: a walk closes one per directory, and each costs its thread a system call. Off
// closes what is held.
constexpr unsigned dir_closes_held = 64;
void dir_handles_hold_closes(bool on);
void dir_handles_close_held();
// A second handle of what d holds: the same open directory, shared, on any thread; it
// stays open until the last of its handles is closed. 0: to set. 1: d holds nothing.
int dir_handle_share(const DirHandle *d, DirHandle *to);
// Opens the subdirectory name of parent (nullptr, or impl nullptr: the working
// directory; "." the directory itself) as a handle, without changing the working
// directory, where its name alone leads there: not through a link (entering follows a
// link, and only switching to it tells the path it leads to), and only a directory that
// may be entered (searched), not only read. 0: child open, *id what it is. 1: not
// opened this way (it can't be entered, is a link or is gone, no handle is left, or the
// host enters directories only by switching, as Win32 does): the caller switches to it,
// and the switcher says what is wrong.
int dir_handle_enter(const DirHandle *parent, const char *name, DirHandle *child, DirIdentity *id);
// True when name in parent leads, by its name alone (no link), to the directory id: a
// handle opened a moment ago is what entering name now would reach.
bool dir_handle_names(const DirHandle *parent, const char *name, const DirIdentity &id);
// As dir_search_begin(s, "*.*", mask) in the directory d holds (nullptr, or impl
// nullptr: the working directory), which the caller keeps open until the search ends;
// the search reads it from its first entry, also when it was read before.
int dir_search_begin_in(DirSearch *s, const DirHandle *d, unsigned mask);
// True when open_in_directory can reach name in d: on Win32 its full path must stay
// within the path limit. A file it can't reach is read the serial way.
bool dir_handle_reaches(const DirHandle *d, const char *name);
// What the search's current entry was when it was described, for open_in_directory to
// tell that the file it opens is still that one. 0: id set. 1: the host doesn't know.
int search_entry_identity(const DirSearch *s, DirIdentity *id);
// True when the search's current entry came undescribed (search_undescribed): a regular
// file as far as the directory knows, with no size.
bool search_entry_undescribed(const DirSearch *s);

// A subdirectory's entries read on a worker before the walk enters it, so that the
// walk's search of it asks the system for none of them.
struct DirAhead {
    DirHandle dir;                 // the subdirectory, open; nothing when it was not read
    DirIdentity id;                // what it is, for the walk to tell it is the one entered
    const unsigned char *entries;  // in the caller's buffer
    size_t length;
};
// On any thread: opens name in parent as the walk enters by a handle (not through a link,
// which only switching to it tells where it leads) and reads its entries into buffer
// (size bytes). 0: a holds them all and the directory
// open. 1: nothing is held (it can't be opened or read, or the host reads no directory
// ahead); the walk's search reads it itself. 2: nothing is held, as its entries don't
// all fit in size bytes.
int dir_read_ahead(const DirHandle *parent, const char *name, unsigned char *buffer, size_t size, DirAhead *a);
// Gives back what a holds; safe to call more than once.
void dir_ahead_close(DirAhead *a);
// The subdirectories among a's entries, in their order: the first from *at on (0 at
// first; the call moves it past), or nullptr when none is left. An entry whose kind the
// directory doesn't tell is passed over, and so are "." and "..".
const char *dir_ahead_next_subdirectory(const DirAhead *a, size_t *at);
// As dir_search_begin_in(s, dir, mask), dir a handle of a's directory, from the entries a
// holds: a's buffer and dir must stay as they are until the search ends.
int dir_search_begin_ahead(DirSearch *s, unsigned mask, const DirAhead *a, const DirHandle *dir);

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

// ---- Reading many files at once through a ring ------------------------------------

// Where the host has one (io_uring on Linux), a thread opens and reads many small files
// at once through a ring of its own: the files it opens go to the ring's own table, not
// the process's, so threads that open files by the thousand don't take turns at the
// process's one table, and one system call hands over the opens and reads of many files.
// Elsewhere, or where the system refuses it, there is none, and a thread reads its files
// one by one with open_in_directory.

// Whether a ring can be had: tried once, on the first call, with what the rings need.
// After file_ring_forbid (called before), never.
bool file_ring_usable();
void file_ring_forbid();
// Whether every worker is to make its ring at its first file, not only once the run
// proves large: the tests' way (SUMLARK_RINGS_AT_ONCE=1 in the environment) to have the
// rings of all workers on a small tree.
bool file_rings_at_once();
// Files a ring holds open and in its reads at once.
constexpr unsigned file_ring_slots = 64;

struct FileRing;
// A ring for the calling thread, for it alone; its chunks of chunk_size bytes (one a
// slot). nullptr: none (then the thread reads its files one by one).
FileRing *file_ring_make(size_t chunk_size);
void file_ring_free(FileRing *ring);

// Whether a file of the ring is read once it is open.
enum RingContent { ring_no_content, ring_content, ring_content_unless_empty };
// One file of a ring, opened as open_in_directory opens it by known (known_plain,
// known_described or known_recorded) in dir, never nullptr: the caller keeps it
// unchanged until the ring says it is done.
struct RingFile {
    const DirHandle *dir;
    const char *name;
    FileKnown known;
    RingContent content;
    void *owner;  // the caller's
    // Set by the ring before opened: the time the file was last written, from the status
    // the ring took of it.
    FileTime time;
};
// How a file of the ring ended.
enum RingEnd {
    ring_read,         // read whole (or opened only, as content said): end is where it ended
    ring_read_failed,  // opened; a read failed, or the first one found nothing
    // Not read in the ring: the caller opens and reads it its own way, from its start.
    // It may come after opened and data: what they gave of the file counts for nothing.
    ring_handed_back,
};
// What the caller of file_ring_run does for the ring, all on the ring's thread.
struct RingClient {
    void *context;
    // The next file to start, or nullptr for none now: the ring ends its files in flight
    // and returns (it asks again for every slot that comes free meanwhile). in_flight:
    // the files it has started and not yet done.
    RingFile *(*next)(void *context, unsigned in_flight);
    // f is open, as open_in_directory would have found it (open_done, size its size).
    // false: the caller reads it its own way after all (f is then handed back).
    bool (*opened)(void *context, RingFile *f, uint64_t size);
    // The file's next n bytes, in order; never before opened.
    void (*data)(void *context, RingFile *f, const unsigned char *bytes, size_t n);
    // A file's first bytes were not in memory: they come from the device, and the read
    // waits for it.
    void (*waited)(void *context);
    // f ended as how says: the ring is done with it. end (ring_read with content): the
    // file's end as read_end_position gives it after a whole read.
    void (*done)(void *context, RingFile *f, RingEnd how, uint64_t end);
    // true: stop now. What is in flight is cancelled, its files never done.
    bool (*stop)(void *context);
};
// Opens and reads files from client.next until it gives none and none is in flight, or
// client.stop says so, or the ring fails as a whole (a call of the kernel's that fails
// for good, or again and again): then every file started is handed back, and the rest
// stay with the caller, which reads them its own way. A stop waits only a moment for
// what the kernel holds; a ring whose reads never came back is broken too.
void file_ring_run(FileRing *ring, const RingClient &client);
// True once the ring has failed: it takes no file again (file_ring_run returns at once),
// and no new ring is made in the run.
bool file_ring_broken(const FileRing *ring);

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

// ---- Console -------------------------------------------------------------------------

// True when the standard stream (1 output, 2 error) is a terminal: a console on Windows.
bool host_stream_is_terminal(int stream);
// The width in columns of the terminal standard error shows on; 80 when it can't tell.
unsigned host_terminal_columns();
// Milliseconds from some fixed point, never going back: for the pace of a display.
uint64_t host_milliseconds();

// Waits for one key press on the console itself (not standard input), with echo, line
// editing and Ctrl-C handling off, so Ctrl-C is read as a key. Without a console it
// returns at once. The key is returned but nobody uses it.
int read_key();

// ---- Break events --------------------------------------------------------------------

// The two routes: Ctrl-C, and Ctrl-Break with every other console event (console closed,
// log-off, shut-down; on POSIX SIGQUIT, SIGHUP and SIGTERM).
constexpr int route_ctrl_c = 2;
constexpr int route_ctrl_break = 21;

typedef void (*BreakHandler)(int route);
// Stand-ins for a route's two fixed actions, as install_break_handler takes and returns them.
BreakHandler const break_default = nullptr;
extern const BreakHandler break_ignore;
extern const BreakHandler break_error;

// Sets what a route does: a handler, break_default (end the process with 3 at once) or
// break_ignore (drop the event). Returns the previous setting, or break_error for a
// route number other than the two above or when the host's source of events can't be
// started. A delivery changes its route in the same step in which it takes the handler,
// before the handler runs on a thread of the host's own: the Ctrl-C route to
// break_ignore, so any number of Ctrl-C events close together end as one break; the
// Ctrl-Break route back to break_default, so a second such event ends the process.
BreakHandler install_break_handler(int route, BreakHandler handler);

// The main work holds the work lock while it touches files and the working directory.
// A finish on the break thread seizes it, so the main work is parked outside any file
// operation before the finish closes files; the main work never gets it back.
void work_lock();
void work_unlock();
// Called by the main work between two file operations: when a break thread waits for
// the lock, hands it over and parks for good. Costs one atomic load otherwise.
void work_yield();
// The break thread's way in: marks the wait, then takes the lock once the main work
// yields, waits for a child or finishes itself.
void work_seize();
// The same, giving up after ms milliseconds: false when the lock was not had by then
// (the wait stays marked).
bool work_seize_within(unsigned ms);
// True when a break thread waits for the work lock.
bool work_is_wanted();
// Wakes the thread that holds the work lock from a system call that waits (a write to a
// reader that has stalled), which then fails as interrupted; a call that is quick or can
// go on is not touched. Nothing where the host can't.
void work_interrupt();

// Writes out what stream (standard output) holds and then text, waiting at most ms
// milliseconds in all for a reader that takes nothing (a pipe, socket or terminal whose
// reader has stalled). 0: all of it went out. 1: a write failed (errno tells why).
// 2: the reader took nothing in time: the stream is cut off (host_cut_stream) and what it
// did not take is lost, but nothing failed.
int host_write_within(FILE *stream, const char *text, size_t length, unsigned ms);
// Never returns; the calling thread waits until another thread ends the process.
[[noreturn]] void park_thread();

// ---- Registry (the key tree under HKEY_CLASSES_ROOT) ---------------------------------

typedef void *RegKey;
RegKey reg_classes_root();
// Each returns 0 for the host's success status, non-zero for any other status.
int reg_create_key(RegKey parent, const char *name, RegKey *out);
int reg_open_key(RegKey parent, const char *name, RegKey *out);
// value_name nullptr: the key's default value. The text is stored with its terminator.
int reg_set_string(RegKey key, const char *value_name, const char *text);
int reg_delete_key(RegKey parent, const char *name);
int reg_close_key(RegKey key);

// ---- The desktop's file types (freedesktop.org, for the user) ------------------------

// What a desktop is told of one file type; shell/ words the texts.
struct DesktopFiles {
    const char *mime_type;     // "text/x-..."
    const char *package_name;  // file name in $XDG_DATA_HOME/mime/packages/
    const char *package_text;
    const char *entry_name;    // the desktop file id, in $XDG_DATA_HOME/applications/
    const char *entry_text;    // nullptr for desktop_remove
};
// Writes the MIME package and the desktop entry (each whole or not at all), runs
// update-mime-database and update-desktop-database where they are on PATH (quietly), and
// puts the entry first among the type's defaults in $XDG_CONFIG_HOME/mimeapps.list.
// 0: done. 1: a step failed, and the steps after it were not tried; failed holds what
// (a path or a tool's name), cut to size. Windows: nothing to do, 0. Main thread only.
int desktop_install(const DesktopFiles *files, char *failed, unsigned size);
// Undoes desktop_install and nothing more: both files, the entry in mimeapps.list (the
// file goes when nothing else is left in it), and the databases and directories that
// held only what was ours. 0: nothing of ours is left, also when there was nothing.
// 1: as for desktop_install. Windows: nothing to do, 0. Main thread only.
int desktop_remove(const DesktopFiles *files, char *failed, unsigned size);

// ---- Child processes -----------------------------------------------------------------

// Flushes the output streams, finds the batch file name in the working directory, then
// in the program's own folder and then along PATH, runs it through the command interpreter with the program's console,
// environment and working directory, and waits for it.
// 0: it ran; *exit_status holds its status. 1: not found, no interpreter, or not started.
int run_batch(const char *name, unsigned long *exit_status);
