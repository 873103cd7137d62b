// The pipeline that reads checksummed files, on workers or on the main thread: the walk
// (or the list reader) queues each file it would checksum, and every text it would write
// while files are outstanding; the results and texts come back on the main thread in the
// order they were queued. It depends on host/ and crc/ only: what it writes, it writes
// through the functions handed to jobs_start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "host/descriptors.h"
#include "host/files.h"
#include "host/ring.h"
#include "host/threads.h"

// The number of workers a run starts with without --jobs: one per processor, at most 8.
unsigned default_jobs();
// The most a run without --jobs grows to while its files' reads wait for the device (a
// cold cache): twice as many, at most 16. None where the start is serial.
unsigned default_jobs_most();
// Before jobs_start: the run may grow to most workers while reads wait for the device.
// Only once a run; jobs_start without it starts a run that does not grow.
void jobs_grow_to(unsigned most);
// The workers a run without --jobs adds that only read ranges of large files: the
// processors beyond the default's workers and the main thread. More workers that claim
// files only slow a tree of small files in memory; one large file is read by all.
unsigned default_range_helpers();
// Before jobs_start: the run starts n such workers beside its own. Only once a run.
void jobs_range_helpers(unsigned n);

// What reading one file gave, for the text of its entry or result.
struct FileRead {
    bool opened;      // false: it can't be opened
    bool failed;      // opened, but it can't be read (nothing, or a read failed)
    uint32_t crc;     // when read
    uint32_t length;  // the real length after reading, low 32 bits
    uint64_t bytes;   // checksummed, for the display
    // A file queued undescribed (jobs_queue_undescribed): gone when the name is no regular
    // file any more, which the search would not have shown; else size is the size it has,
    // as a search would have shown it.
    bool gone;
    // Its status can't be read (open_unknown): an entry that can't be opened, size 0.
    bool unknown;
    uint64_t size;
    // An undescribed file: the time it was last written, from the status its open took.
    FileTime time;
    // A file queued to be looked up (jobs_queue_look_up): what the look-up gave (0, or
    // search_none or search_failed), and the entry it found.
    int look_up;
    DirEntry entry;
    // The look-up found a regular file as its request's unless_as_listed describes it: it
    // was not opened.
    bool as_listed;
    // The entry's head went out already, from FileHead, while the main thread waited.
    bool head_written;
};
// Writes the texts and counts of one file from what reading it gave, with the data its
// caller queued beside it. Called on the main thread, in the order the files were queued.
typedef void (*FileDone)(const FileRead &read, const void *data);
// Writes the head of a file's entry when the main thread is about to wait for the file's
// content, as soon as the open has told what the head needs (read: gone and size), so a
// break during a long read ends the list with that head, as a serial run's does. Called
// at most once a file, on the main thread, in its turn; done then sees head_written.
typedef void (*FileHead)(const FileRead &read, const void *data);
constexpr unsigned job_data_size = 1024;

// How a request names its file.
enum RequestKind {
    request_described,    // a search described it: id, when known, must still match
    request_undescribed,  // its size comes from the open (search_entry_undescribed)
    request_look_up,      // looked up first, with look_up_mask, and opened when a regular file
    // Read at once on the main thread (jobs_queue_now), never by a worker:
    request_search_entry,  // the current entry of search, which the search may have opened
    request_opened,        // opened already, into handle (impl nullptr: it can't be opened)
};

// What a file to be read asks for: one request, for the workers and the main thread
// alike. Written by the main thread before the file is published, never after: every
// thread reads it without the lock. dir nullptr: the working directory.
struct FileRequest {
    RequestKind how;
    const DirHandle *dir;
    char name[path_buffer_size];  // terminated
    bool id_known;
    DirIdentity id;
    bool read_content;      // described: the content is read (it is not empty)
    unsigned look_up_mask;  // look-ups
    // A look-up: when given, a regular file found below 4 GiB, of listed_size, whose time
    // this finds equal to listed_time (0) is not opened (FileRead::as_listed). Called on
    // any thread.
    int (*unless_as_listed)(const FileTime &listed, const FileTime &now);
    uint32_t listed_size;
    FileTime listed_time;
    uint64_t size_hint;     // described: the size the directory showed, to choose a split
    DirSearch *search;      // request_search_entry
    ReadHandle handle;      // request_opened
};

// What the pipeline writes and does on the main thread, handed to it at start: it knows
// nothing of the program's streams or display.
struct PipelineOutput {
    // Writes a text that waited in the queue, as it would have been written at once.
    int (*write_text)(FILE *stream, const char *text, size_t length);
    // Called on the main thread while it waits or reads long: a break may take over
    // here (work_yield), and a display may redraw.
    void (*between)();
};
// Starts the workers (workers < 2: none; the run is the serial one, which queues its
// files alike: the main thread reads each as it comes). Main thread, once (a test may
// start it again after jobs_stop).
void jobs_start(unsigned workers, const PipelineOutput &output);
// True when workers run: files queued may wait for their turn.
bool jobs_running();
// The working directory changed, or may have: files queued from now on are opened in
// the new one. switch_to_path tells it. now: the directory whose files are queued next
// is the one this handle holds (a walk by handles; the pipeline shares it, so the
// caller may close its own), not the working directory.
void jobs_directory_changed(const DirHandle *now = nullptr);
// Queues a file of the working directory: a worker opens it (it must still be the file
// id describes, when given), reads it when read_content and checksums it; done(read,
// data) follows in its turn. size_hint: the size the directory showed. A file no worker
// can reach (the serial run's every file) is read at once on the main thread.
void jobs_queue_file(const char *name, const DirIdentity *id, bool read_content, uint64_t size_hint,
                     FileDone done, const void *data, unsigned size);
// Queues the current entry of found, a search of the working directory that described it
// (name, with its identity where the search tells it), as jobs_queue_file does; one no
// worker can reach (the serial run's every file) is read at once through the search,
// which may hold it open. found nullptr: name alone, read at once.
void jobs_queue_entry(DirSearch *found, const char *name, bool read_content, uint64_t size_hint, FileDone done,
                      const void *data, unsigned size);
// Reads the file of r at once on the main thread, as every file no worker takes, and
// calls head (when given, once it is open) and done before it returns: for what can't
// wait for its turn (a search's entry, a handle its caller holds, a result its caller
// needs to go on). What they write waits behind the files queued before, as any text of
// the main thread does. A request_opened handle is closed. Main thread.
void jobs_queue_now(const FileRequest &r, FileDone done, FileHead head, const void *data, unsigned size);
// A FileDone for jobs_queue_now: copies read to the FileRead * that data holds.
void jobs_read_into(const FileRead &read, const void *data);
// Queues the current entry of found, a search of the working directory that gave it
// undescribed (search_entry_undescribed): its size comes from the open, in read.size; a
// file of size 0 is not read.
void jobs_queue_undescribed(const DirSearch *found, FileDone done, FileHead head, const void *data,
                            unsigned size);
// Queues name to be looked up (look_up_in_directory with mask) by a worker, and opened
// and read when it is a regular file. False: no worker can reach it; nothing is queued.
bool jobs_queue_look_up(const char *name, unsigned mask, FileDone done, const void *data, unsigned size);
// As jobs_queue_look_up, but a regular file found below 4 GiB, of listed_size, whose time
// equal finds equal to listed_time (0, on any thread) is not opened: read.as_listed.
bool jobs_queue_look_up_unless(const char *name, unsigned mask, uint32_t listed_size, const FileTime &listed_time,
                               int (*equal)(const FileTime &listed, const FileTime &now), FileDone done,
                               const void *data, unsigned size);
// A directory of the walk is known to the directories read ahead by a key: a new one for
// a directory the walk entered without them, that of the DirAhead it took otherwise.
uint64_t jobs_new_key();
// Asks workers to read subdirectories of parent ahead (dir_read_ahead), for the walk of
// the directory key to take before it enters them: the names from names on, each with
// its terminator, up to end, at most most of them, as long as slots are free. Returns
// how many were asked for (or had been already); the walk enters and reads the others
// itself. None is asked for on FUSE or a network file system (jobs_reads_in_parallel). A worker that has read one asks for the first of its own subdirectories in
// turn, under the key it gives it: the walk enters them next. below false: it asks for
// none (a directory read for its names alone, not walked), and no sleeping worker is
// woken for it: a worker at work takes it between two files, else the caller's
// jobs_take_ahead finds it not taken and gives nothing.
unsigned jobs_read_ahead(uint64_t key, const DirHandle *parent, const char *names, const char *end,
                         unsigned most, bool below = true);
// What was read ahead of the subdirectory name of the directory key: nullptr when nothing
// was, or it could not be read. Else its entries, its identity and its handle, which the
// caller may take over (moving it out of the DirAhead) once it has made sure that name
// still leads there, and *its_key, the key of its own subdirectories read ahead;
// jobs_ahead_done gives the rest back after the caller's search has ended. Waits for a
// read under way.
DirAhead *jobs_take_ahead(uint64_t key, const char *name, uint64_t *its_key);
void jobs_ahead_done(DirAhead *a);
// Gives back whatever of the subdirectories of the directory key was read ahead and not
// taken, and what was read ahead below them: the walk of key is over (or never began).
void jobs_drop_aheads(uint64_t key);
// Waits for every queued file and writes out every queued text. Main thread.
void jobs_drain();
// For the writer: true when a text of the main thread must wait behind queued files.
bool jobs_hold_text();
// Queues a text (converted already) for stream behind what is queued.
void jobs_queue_text(FILE *stream, const char *text, size_t length);
// Queues a call of fn with a copy of data (size bytes, at most job_data_size) behind what
// is queued: made on the main thread in its turn, after every file and text queued before
// it has been written out, as a text would be. Made at once when nothing is queued, no
// workers run, or from within an item's own turn. While it runs its texts go straight
// out, and a change of the working directory is not taken for the queue's: fn must
// leave the working directory as it found it.
void jobs_queue_call(void (*fn)(const void *data), const void *data, unsigned size);
// How many waits for the workers or the main thread ended by their time-out although what
// they waited for had come: wake-ups that were lost. Stays near 0 in a sound run.
unsigned jobs_late_wakeups();
// Stops the workers between two file operations and waits until all are parked; the
// texts still queued are dropped. The finish calls it before it closes the files.
void jobs_stop();
// As jobs_stop, for the end of the process: waits at most ms for the workers to park.
// false: some are still held, in a read the kernel doesn't end (a file system that never
// answers); they are left as they are, and only the process's end stops them.
bool jobs_stop_within(unsigned ms);
