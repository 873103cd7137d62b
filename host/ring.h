// The host's ring of opens and reads (io_uring on Linux), through which a worker opens
// and reads many small files with few system calls. No platform type, no platform header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/files.h"

// ---- Reading many files at once through a ring ------------------------------------

// Where the host has one (io_uring on Linux), a thread opens and reads many small files
// at once through a ring of its own: the files it opens go to the ring's own table, not
// the process's, so threads that open files by the thousand don't take turns at the
// process's one table, and one system call hands over the opens and reads of many files.
// Elsewhere, or where the system refuses it, there is none, and a thread reads its files
// one by one with open_in_directory.

// Files a ring holds open and in its reads at once.
constexpr unsigned file_ring_slots = 64;

struct FileRing;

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
// A host's ring as one table of calls, which the pipeline's tests replace with a fake.
struct HostRing {
    // Whether a ring can be had: tried once, on the first call, with what the rings need.
    // After forbid (called before), never.
    bool (*usable)();
    void (*forbid)();
    // Whether every worker is to make its ring at its first file, not only once the run
    // proves large: the tests' way (SUMLARK_RINGS_AT_ONCE=1 in the environment) to have
    // the rings of all workers on a small tree.
    bool (*at_once)();
    // A ring for the calling thread, for it alone; its chunks of chunk_size bytes (one a
    // slot). nullptr: none (then the thread reads its files one by one).
    FileRing *(*make)(size_t chunk_size);
    void (*free)(FileRing *ring);
    // Opens and reads files from client.next until it gives none and none is in flight,
    // or client.stop says so, or the ring fails as a whole (a call of the kernel's that
    // fails for good, or again and again): then every file started is handed back, and
    // the rest stay with the caller, which reads them its own way. A stop waits only a
    // moment for what the kernel holds; a ring whose reads never came back is broken too.
    void (*run)(FileRing *ring, const RingClient &client);
    // True once the ring has failed: it takes no file again (run returns at once), and no
    // new ring is made in the run.
    bool (*broken)(const FileRing *ring);
};
// The host's ring; nullptr where it has none (Windows, a Linux build without liburing).
const HostRing *host_ring();
