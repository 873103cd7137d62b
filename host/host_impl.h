// What the host's shared files and its backends need of each other. For host/ and its
// tests only.
#pragma once

#include <cstdint>
#include <atomic>
#include <cstdio>

#include "host/host.h"

// A table of N slots that any thread claims and gives back with one atomic step each: the
// backends' read handles, directory handles and the closes held for later. A slot is
// free while it holds T{}; what else it holds is its user's (a flag, a count of holders,
// a descriptor).
template <typename T, unsigned N>
struct SlotTable {
    std::atomic<T> slots[N];

    // The first free slot, now holding value (not T{}): its index, or -1 when none was
    // free. order: that of the claim, which sees what the last user left in the slot's
    // data when it is acquire (the default).
    int claim(T value, std::memory_order order = std::memory_order_acquire) {
        for (unsigned i = 0; i < N; ++i) {
            T expected{};
            if (slots[i].load(std::memory_order_relaxed) != T{} ||
                !slots[i].compare_exchange_strong(expected, value, order))
                continue;
            return static_cast<int>(i);
        }
        return -1;
    }
    // Gives slot i back, after its data was last touched.
    void release(unsigned i) { slots[i].store(T{}, std::memory_order_release); }
    std::atomic<T> &operator[](unsigned i) { return slots[i]; }
};

// Opens an existing file for reading untranslated bytes, refusing anything that is not a
// regular file (a directory, FIFO, socket or device), without blocking on it. text: the
// stream will be read as a list, byte by byte; otherwise it is a checksummed file, which
// the Win32 backend reads through this stream (POSIX reads those by descriptor).
FILE *backend_open_read(const char *name, bool text);
// Opens a file for writing untranslated bytes (the null device).
FILE *backend_open_write(const char *name);
// A file to write bytes to, untranslated, made or emptied: create_file's.
FILE *backend_create(const char *name);
// Closes every ReadHandle still open: the end of a run closes every file.
void backend_close_reads();

// One line of a list from the bytes get gives (EOF: the end, or a failure), as
// read_text_line gives it: CR dropped, the line end kept, a Ctrl-Z the end of the text
// (*ended), at most size - 1 bytes. How many it took.
template <class Get>
unsigned take_text_line(Get get, char *buf, unsigned size, bool *ended) {
    unsigned n = 0;
    while (n + 1 < size) {
        const int c = get();
        if (c == EOF) break;
        if (c == '\r') continue;
        if (c == 0x1A) {
            *ended = true;
            break;
        }
        buf[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buf[n] = '\0';
    return n;
}
// take_text_line with the stream's bytes taken as fast as the C library gives them: a
// list is read by the main work alone, so where it can, without the stream's lock for
// every byte. A list of 100,000 entries is some 4 MB, read twice by a check with --new.
unsigned backend_text_line(FILE *f, char *buf, unsigned size, bool *ended);
// When set (a test's reader that fails on demand), read_text_line takes each byte
// through it instead.
extern int (*text_byte_reader)(FILE *f);

// Break events. The backend starts its source of events once (true: running) and, for
// each event, asks take_break what to do: nullptr drops it; otherwise the handler is to
// run on a thread of the event's own (or, where the backend can't have one, on the thread
// that took the event: a break that is taken late beats one that is lost). The default
// action never returns.
bool backend_watch_breaks();
BreakHandler take_break(int route);
// The raw work lock; breaks.cpp keeps track of who holds it.
void backend_lock();
void backend_unlock();
// Takes the raw lock, or gives up after ms milliseconds: false.
bool backend_lock_within(unsigned ms);
// work_interrupt for the thread that holds the raw lock.
void backend_interrupt_holder();

// Ends the process at once with status 3 and without writing buffered output: the
// default action of a break route.
[[noreturn]] void host_abort_run();

// UTF-8 mode begins (names.cpp keeps whether it is on): the backend's part of
// host_use_utf8_names, called before the mode is on.
void backend_use_utf8_names(char *start, unsigned size);
// The working directory the process started in, read once at the start of the process,
// so that UTF-8 mode, which may begin after discovery has climbed, still knows it where
// it is longer than the 259 bytes the run's start directory holds before.
void backend_note_start();

// ---- Processors (cpu_quota.cpp) -----------------------------------------------------

// The processors a CPU quota lets the process use, rounded up: a cgroup v2 "cpu.max"
// text ("200000 100000", period nullptr) or v1's two texts (cpu.cfs_quota_us and
// cpu.cfs_period_us). 0: no quota ("max", "-1") or a text that is no quota.
unsigned quota_processors(const char *quota, const char *period);
// ---- A file system that fails on cue, for tests ---------------------------------------

// The POSIX backend asks this before it asks the system for the status of a name (as it
// hands the name over, relative to the directory searched or the working directory) or
// opens one: 0 lets the call go ahead, an error number makes it fail with that error. A
// test may also change the file in between, as another process could. nullptr: no faults.
// The Win32 backend, whose search gives each name with its status, never asks.
enum NameCall { name_status, name_open };
extern int (*name_call_fault)(const char *name, NameCall call);

// ---- Directory search (search.cpp) ---------------------------------------------------

// The entry filter of dir_search_begin: an entry is admitted when it has none of hidden,
// system and directory, or shares one of those bits with mask.
bool admitted(unsigned attrib, unsigned mask);
// The start of every dir_search_begin: ends a search still open, then takes the pattern
// and the mask into s. false: the pattern does not fit; the search finds nothing.
bool search_take_pattern(DirSearch *s, const char *pattern, unsigned mask);
// Windows' wildcards, as its command interpreter matches them: "*" any run of characters,
// "?" one, ASCII letters without regard to case. path: text is a path, and a "/" matches
// only itself. The POSIX search matches its patterns so; Win32 its ignore-file patterns.
bool wildcard_matches(const char *pattern, const char *text, bool path);

// ---- Child processes (process.cpp runs the batch, the backend starts it) ------------

// What separates the entries of PATH.
extern const char path_list_separator;
// The value of PATH, or nullptr when there is none (or it can't be read whole).
const char *backend_search_path();
// True when name exists in the directory that the len bytes at dir name (len 0: the
// working directory); out (size bytes) then holds the place the backend runs it from.
// A place that does not fit holds nothing.
bool backend_batch_in(const char *dir, size_t len, const char *name, char *out, unsigned size);
// A started batch, as the backend knows it.
struct BatchChild {
    long pid;       // POSIX: the process id
    void *process;  // Win32: the process handle, which backend_wait_batch closes
};
// Starts the batch found at place (name: as the caller gave it) through the command
// interpreter, with our console, environment and working directory. 0: started.
int backend_start_batch(const char *name, const char *place, BatchChild *child);
// Waits for the batch to end. 0: *exit_status holds its status. 1: the wait failed.
int backend_wait_batch(BatchChild *child, unsigned long *exit_status);

// The single-byte code page cp as 256 Unicode code points (0: no character there), built
// into the program so a list's names read the same with no code-page modules on the
// system and one byte at a time, never a letter joined with the accent after it.
// nullptr: cp is none of them (the double-byte pages are the system's to convert).
const uint16_t *single_byte_code_page(unsigned cp);
