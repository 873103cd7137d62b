// What the POSIX backend's files share, the Linux ones among them. Only they include it:
// it names platform types.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "host/host.h"
#include "host/host_impl.h"

// The signals that are breaks: SIGINT on the Ctrl-C route; SIGQUIT, SIGHUP and SIGTERM on
// the Ctrl-Break route. A watcher thread takes them, and a batch child gets them back.
void break_signals(sigset_t *set);

// ---- Names and their status (search.cpp) -------------------------------------------

// How a file that may be read is opened. Non-blocking, so a FIFO can't hold the run; on
// a regular file the flag changes nothing. Nothing is opened before its kind is known to
// be a regular file, though: opening a FIFO lets a writer that waits for a reader go on,
// and opening a device may do whatever the device does then.
constexpr int read_open_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// The failures that only say the name is not there (or can't be, being too long).
bool means_absent(int err);
// Out of descriptors or memory: the file is to be tried again, not failed.
bool short_of_resources(int err);
// The system's calls on a name, through a test's faults (name_call_fault): errno tells the
// error of a call that a fault made fail. The table's opens and status calls by name.
int name_fstatat(int dir, const char *name, struct stat *st, int flags);
int name_openat(int dir, const char *name, int flags);

// Every open, status call and read of the files and directories the program lists and
// checks goes through this one table (the registry, the desktop, the terminal and /proc
// have calls of their own). Its opens and status calls by name ask a test's faults first
// (name_call_fault), so a file system that fails on cue reaches every one of them.
struct PosixCalls {
    int (*open_at)(int dir, const char *name, int flags);
    int (*status_at)(int dir, const char *name, struct stat *st, int flags);
    int (*status)(int fd, struct stat *st);
    ssize_t (*read)(int fd, void *buf, size_t size);
    ssize_t (*read_at)(int fd, void *buf, size_t size, off_t offset);
    // A directory's raw records (getdents64); nullptr where directories are read with
    // readdir, which is no call of the table's.
    ssize_t (*records)(int fd, void *buf, size_t size);
};
// Defined with the directory reading of the host (dirents.cpp), which knows the last.
extern PosixCalls posix_calls;
// The plain system calls of the table that take no name.
int system_fstat(int fd, struct stat *st);
ssize_t system_read(int fd, void *buf, size_t size);
ssize_t system_pread(int fd, void *buf, size_t size, off_t offset);
// The rules of names and files, each in one place:
// What a file is, whatever name or link reached it: its device and inode. Two names of
// one file, or a file and the one a search described, are the same file by it.
DirIdentity identity_of(const struct stat &st);
bool is_identity(const struct stat &st, const DirIdentity &id);
// A name that begins with a dot is hidden, as Windows hides a file by its attribute.
unsigned hidden_by_name(const char *name);
// A link to nothing, or a loop of links: err is the error of the status call that
// followed links, own the name's own status.
bool leads_nowhere(int err, const struct stat &own);
// Such a link is shown like a special file, so it is never opened, with no size.
void describe_dangling(const char *name, DirEntry *e);
// The attributes and size of an entry from the status of what it names.
void describe_status(const char *name, const struct stat &st, DirEntry *e);
// The one exact look-up of a name: name in dir (AT_FDCWD: the working directory, and name
// may hold a folder part), as spelled, or, when a name ending in a dot is not there,
// without the dot, which is then cut from name (MAKEFILE. finds MAKEFILE, as on Windows).
// The name's own status is read first; only a link is followed (*link). 0: *st is the
// status of what it names. looked_up_dangling: a link to nothing or a loop of links (*st
// the link's own). search_none: no such name. search_failed: its status can't be read.
constexpr int looked_up_dangling = 3;
int look_up_exact(int dir, char *name, struct stat *st, bool *link);
// e's name; false when it does not fit.
bool set_name(const char *name, DirEntry *e);
// folder and name as one path (PATH_MAX); false when it does not fit.
bool join(char *out, const char *folder, const char *name);
// Writes all length bytes of text to fd, again after an interrupted or short write.
// 0: all written. 1: a write failed.
int write_all(int fd, const char *text, size_t length);

// A search's reading of a directory it holds by descriptor (dirents.cpp).
struct HeldReading;
// A search as the backend holds it behind DirSearch's handle.
// The names ending in a dot a directory holds, kept while they fit: a dotless name's twin
// is told from them (few POSIX names end in a dot).
constexpr size_t dotted_names_size = 2048;
struct PosixSearch {
    DIR *dir;                         // nullptr for a single exact-name look-up, or when
                                      // the entries were read ahead or come by a handle
    // Entries read ahead (dir_search_begin_ahead): the records left.
    const unsigned char *ahead_at, *ahead_end;
    bool from_ahead;
    // The directory searched by a handle its caller holds (dir_search_begin_in,
    // dir_search_begin_ahead): its descriptor, which the search never closes; -1: none.
    int held_fd;
    // The reading of held_fd's entries; nullptr: read otherwise.
    HeldReading *held;
    // Every name of the directory that ends in a dot, one after another with their
    // terminators, when all of them are known (dotted_known).
    bool dotted_known;
    size_t dotted_used;
    char dotted[dotted_names_size];
    char folder[path_buffer_size];    // the pattern's directory part, "" for the working one
    char name_pattern[path_buffer_size];
    bool exact_pending;               // an exact-name look-up not yet delivered
    // What the current entry is, when its status was read: a file met twice under two
    // names (or through a link) is the same file, and a file opened for the entry must be
    // the one described.
    bool id_known;
    DirIdentity id;
    // The current entry, a regular file, opened as it was described (search_to_read);
    // -1 when none. open_entry takes it; the next step or the end closes it.
    int ready_fd;
    uint64_t ready_size;
    // An exact look-up: whether the name was a link, and the size its status showed.
    bool through_link;
    uint64_t looked_up_size;
    // The current entry came without a look at it (search_undescribed).
    bool undescribed;
};

// The descriptor of the directory a search reads, -1 when it reads none (a look-up).
int searched_fd(const PosixSearch *ps);

// The kind of an entry as the directory records it, where the C library tells it
// (d_type): it spares a status call for every entry a caller passes over. Elsewhere, and
// for a link or an unknown type, the entry is looked at.
enum RecordedKind { kind_unknown, kind_directory, kind_regular, kind_link, kind_other };

RecordedKind recorded_kind(const struct dirent *d);
// The same from the type of a record the system gives (d_type).
RecordedKind kind_of_type(unsigned type);
// A record of an entry read ahead: its inode number, its recorded kind, its name and the
// name's terminator.
constexpr size_t ahead_head = sizeof(ino_t) + 1;
// "NAME.", with no other dot (n bytes): what a list writes for a file NAME without an
// extension.
bool is_dotless_twin(const char *name, size_t n);
// A search of nothing yet: its folder (folder_len bytes of folder) and name pattern;
// nullptr without the memory. Freed with std::free.
PosixSearch *new_search(const char *folder, size_t folder_len, const char *name);
// Notes name among ps's names ending in a dot if it is a dotless name's twin ("NAME.");
// false once they no longer fit.
bool note_dotted(PosixSearch *ps, const char *name);

// ---- Directories read by descriptor (dirents.cpp: getdents64 on Linux, else readdir) ----

// Starts reading ps->held_fd from its first entry (rewind: it was read before, so its
// reading goes back first); the twins it holds are learnt into ps where the reading can
// tell them all before the first entry. nullptr: it can't be read.
HeldReading *held_reading_begin(PosixSearch *ps, bool rewind);
// The next entry. false: none is left; *failed tells whether reading failed.
bool held_reading_next(HeldReading *r, const char **name, RecordedKind *type, ino_t *ino, bool *failed);
void held_reading_end(HeldReading *r);
// Reads the entries of the directory fd into buffer (size bytes) as records of
// ahead_head and the name. true: all of them are there, *used bytes. false: reading
// failed, or *too_many: they don't all fit.
bool read_entries(int fd, unsigned char *buffer, size_t size, size_t *used, bool *too_many);

// ---- Read handles (files.cpp) -----------------------------------------------------

// When a file was last written, from its status.
inline FileTime status_time(const struct stat &st) {
    return FileTime{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<uint32_t>(st.st_mtim.tv_nsec), true};
}

// Wraps an open descriptor of a regular file of size bytes as h. 0: done. 1: no slot left;
// fd is closed.
int wrap_raw(int fd, uint64_t size, ReadHandle *h);

// ---- Threads (threads.cpp) ----------------------------------------------------------

// Whether bytes more of address space leave the room the main thread's stack grows into,
// under an address space limit (ulimit -v); true without one.
bool address_room_for(uint64_t bytes);

// ---- Directory handles (dirs.cpp) -------------------------------------------------

// Closes every directory handle still open: the end of a run closes every file.
void close_dir_handles();
// True when the descriptor d holds has been read from (a search or a read ahead), which
// moves where the next reading of it starts; reading: it is read now. For the thread that
// holds d.
bool held_read_before(const DirHandle *d, bool reading);

// ---- The start (paths.cpp) --------------------------------------------------------

// The working directory the process started in where it is longer than the 259 bytes a
// start directory holds outside UTF-8 mode (noted by backend_note_start); else nullptr.
const char *noted_long_start();

// ---- File systems (fskind.cpp) ----------------------------------------------------

// What serves the file system fd is on; fd -1: the working directory's.
FileSystemKind file_system_of_fd(int fd);
