// What the pipeline's files share, and what its tests reach: the reader it calls for every
// file and range, and the ring its workers read through, as tables a test may fill with
// fakes that finish requests in the order they choose, fail one, or hold one until a stop.
// For jobs/ and its tests only.
//
// Who touches what, and why it is safe. One lock (queue_lock) and three channels under it:
// channel_main wakes the main thread, channel_workers the workers, channel_helpers those
// that only read ranges. A thread waits only with wait_for, for what its predicate names,
// and whoever makes that predicate true signals the channel with the lock held.
//
//   field                      written by                      read by              how
//   ring[i].state              main (queued), the claimer      all                  atomic; a compare-and-swap
//                              (claimed), the reader                                of queued alone claims
//                              (opened, done)
//   ring[i] request: kind,     main, before it publishes the   the claimer          the state's store publishes
//   req, dir, done, head, data item; never after                                    it
//   ring[i].result, found,     the thread that reads it        main, once the state the state's store (opened,
//   outcome                                                    says opened or done  done) publishes it
//   ring[i].head_written       main                            main                 main's alone
//   head, tail, text ring,     main                            main                 main's alone
//   running, emitting, DirRef,
//   a file read at once's slot
//   (read_at_once, queue.cpp)
//   shown_tail                 main                            workers              the lock
//   next_claim                 main, workers (claim_batch)     main, workers        the lock
//   shown_hint                 main                            spinning workers     relaxed: a hint, looked at
//                                                                                   again under the lock
//   stop_asked                 main, or the break's finish     all                  atomic; stop_workers then
//                                                                                   signals both worker channels
//   workers_started,           main (starts and grows the      all                  atomic
//   helpers_started            run); lowered under the lock
//                              for those not started
//   workers_to_start,          main (starts and grows the      workers              atomic; an exchange
//   helpers_to_start           run); the worker that takes                          takes them, one worker
//                              them, or parks after a stop                          alone
//   workers_parked             each worker as it parks         main (stop_workers)  the lock
//   main_waits_for             main, before it looks at what   readers              atomic: stored before the
//                              it waits for under the lock                          look, loaded after the
//                                                                                   reader's store, so one of
//                                                                                   the two sees the other
//   splits[] (read.cpp)        the lock, but for a range's     the same             the lock; a range's crc is
//                              crc, its reader's until it                           its reader's until counted
//                              counts it finished                                   under the lock
//   splits_open                under the lock                  spinning threads     relaxed look, then the lock
//   split_waiters              under the lock                  under the lock       the lock
//   aheads[i].state            the walk asks, and a worker     main, workers        atomic; a compare-and-swap
//   (workers.cpp)              for the subdirectories of one                        claims
//                              it read; a worker claims, reads
//   aheads_asked               who asks, and the worker that   workers              atomic; who asks signals
//                              takes one                                            the workers
//   reads_tried, reads_waited  workers, a batch at a time      main                 relaxed counters
//   late_wakeups               any waiting thread              the run's end        relaxed counter
//   address_space_held         workers alone, as they start    the same             a spin lock of its own
//                              workers or make a ring                               (hold_address_space)
#pragma once

#include <atomic>

#include "host/console.h"
#include "jobs/jobs.h"

// What the open of a request found out about the file before its content is read.
struct FileFound {
    bool content;   // there is content to read
    uint64_t size;  // the size it is read at, to choose a split
};

// The reader: every call the pipeline makes to open, read and close a checksummed file,
// on a worker or on the main thread. Starts as the host's.
struct PipelineReader {
    // Opens the file of r, looking it up first when r asks: into read the look-up's
    // result and entry, gone and the size of an undescribed file, and into found what
    // the read needs. open_done: h is open. open_refused: nothing to read (can't be
    // opened, a look-up that found no regular file). open_short: out of descriptors or
    // memory now. open_gone: an undescribed name that is no regular file now.
    OpenResult (*open)(const FileRequest &r, FileRead *read, FileFound *found, ReadHandle *h);
    // As checksum_stream_using.
    int (*read_whole)(ReadHandle *h, unsigned char *chunk, size_t chunk_size, bool (*between)(size_t),
                      uint32_t *crc, uint32_t *length);
    ReadResult (*read_at)(ReadHandle *h, uint64_t offset, void *buf, size_t size, size_t *got);
    uint64_t (*open_size)(const ReadHandle *h);
    int (*end_position)(ReadHandle *h, uint64_t *end);
    int (*rewind)(ReadHandle *h);
    void (*close)(ReadHandle *h);
    // As read_file_system: asked of a file large enough to be split.
    FileSystemKind (*file_system)(const ReadHandle *h);
};
extern PipelineReader pipeline_reader;
extern const PipelineReader host_pipeline_reader;
// The ring the workers read through: the host's, or a test's fake (nullptr: none). A test
// that fakes the reader sets it too, for the ring would open the files the reader fakes.
extern const HostRing *pipeline_ring;

// Queues a request as jobs_queue_file does, for a test: the file's head, when given, is
// written by head before the main thread waits for the file (see FileHead). A kind that
// can't travel (request_search_entry, request_opened) is read as jobs_queue_now reads it.
void jobs_queue_request(const FileRequest &r, FileDone done, FileHead head, const void *data, unsigned size);
// True once jobs_stop has asked the workers to stop: a fake reader that holds a file
// until then shows a stop that comes mid-batch.
bool jobs_stop_asked();
// Files of this size and more (in their request's size_hint) are read in ranges.
constexpr uint64_t jobs_split_from = 8u << 20;
// What the directories asked to be read ahead are on (dir_file_system): a test's fake
// says FUSE for a directory of the disk.
extern FileSystemKind (*jobs_dir_file_system)(const DirHandle *d);
// Whether a file system takes reads at interleaved offsets of one file from several
// threads, and directories read at the same time as the walk reads others: only one the
// kernel serves itself from a disk or memory. A FUSE server or a network one gets each
// read as a request in turn: a streaming one pays a seek for every jump between ranges
// (ranges of a file were 20 times slower there than one thread's sequential read), and
// some FUSE servers die of parallel directory reads. There a file is read whole by one
// thread and the walk reads its directories itself, as a serial run does; files are
// still read by several workers at once, each its own file from its start.
bool jobs_reads_in_parallel(FileSystemKind kind);

// ---- Inside the pipeline --------------------------------------------------------------

namespace pipeline {

// How far the walk may run ahead of the writer, in items (files and texts).
constexpr unsigned ring_size = 512;
// The texts held behind outstanding files, their bytes in a ring of their own.
constexpr size_t text_ring_size = 256 * 1024;
// Files a worker takes at once: handing them over one at a time costs more in waking
// threads than it gains once there are more than a few workers.
constexpr unsigned batch_size = 8;
// Files shown to the workers at once: one wake-up of a worker for each, which wakes
// another when it leaves files unclaimed, so the main thread pays for one.
constexpr unsigned show_size = 32;
// Files of this size and more are split into ranges read by several workers.
constexpr uint64_t split_from = jobs_split_from;
constexpr unsigned max_ranges = 256;
constexpr uint64_t min_range = 2u << 20;
// The program's chunk: 32 KiB reads, on every thread.
constexpr size_t chunk_size = 32768;
constexpr size_t chunk_alignment = 64;
// A waiting thread looks again this often even without a signal.
constexpr unsigned wait_ms = 10;

enum ItemKind { item_text, item_file, item_call };
// A file goes queued -> claimed (by the thread that reads it) -> opened (what its head
// needs is known) -> done; a text or a call is published done.
enum ItemState : int { state_queued, state_claimed, state_opened, state_done };
enum FileOutcome { outcome_read, outcome_handed_back };

struct DirRef {
    DirHandle handle;
    unsigned refs;  // the files queued in it, and one while it is the working directory
};

// A slot of the ring. The main thread writes everything but the result before it
// publishes the item (the state's store), and nothing of it until the item is done; a
// worker that claims the item (a compare-and-swap of the state, which alone decides)
// reads the request and writes only the result.
struct Item {
    ItemKind kind;
    std::atomic<int> state;
    // A text: its bytes in the text ring, and where they go.
    FILE *stream;
    // A call (jobs_queue_call): made with data in its turn.
    void (*call)(const void *data);
    size_t text_at, text_length;
    // A file: what to read, the directory held for it, and where its result goes.
    FileRequest req;
    DirRef *dir;
    FileDone done;
    FileHead head;
    unsigned char data[job_data_size];
    // What came of it: written by the thread that reads it, read by the main thread once
    // the state says opened (read.gone, read.size) or done (the rest); the main thread's
    // alone once done.
    FileOutcome outcome;
    FileRead result;
    FileFound found;
    // The main thread's alone: the head went out (write_head) while it waited for the
    // content. Handed to done in result.head_written.
    bool head_written;
};

// The ring and its cursors (queue.cpp).
extern Item ring[ring_size];
// The items workers may claim from: the main thread shows them a batch at a time, so it
// takes the lock once per batch, not once per item.
extern uint64_t shown_tail;  // under the lock
extern uint64_t next_claim;  // under the lock
// shown_tail, for a look without the lock by a worker that waits for files to be shown.
extern std::atomic<uint64_t> shown_hint;
extern bool running;
extern bool emitting;  // the main thread writes an item's texts: they go straight out
extern std::atomic<bool> stop_asked;
// The workers of the run, counted from its start although the last of them start later
// (workers_to_start); grows, on the main thread, while reads wait, by workers started
// later too. Lowered, under the lock, by those that could not be started.
extern std::atomic<unsigned> workers_started;
// Workers still to be started: the main thread starts only the first, which starts the
// others before it works; those the run grows by, a worker starts between two batches.
extern std::atomic<unsigned> workers_to_start;
// The workers that only read ranges (jobs_range_helpers), counted as workers_started is,
// and those of them still to be started, after the others.
extern std::atomic<unsigned> helpers_started, helpers_to_start;
extern unsigned workers_parked;  // under the lock
// What the main thread sleeps until it is finished (an item or a directory read ahead),
// or nullptr: only the thread that finishes it wakes the main thread, not every thread
// that finishes anything.
extern std::atomic<const void *> main_waits_for;
extern thread_local bool is_main;
extern PipelineOutput output;
// How many of the waits that ended by their time-out found what they waited for already
// there: a wake-up that was lost, which only the time-out made up for.
extern std::atomic<unsigned> late_wakeups;

// Whether the pipeline's waits end by a time-out as well as by a signal: not in the
// ThreadSanitizer build (CMake's SUMLARK_TSAN), where a lost wake-up is to hang its test
// for all to see, not to be made up for by the time-out.
constexpr bool waits_timed = SUMLARK_WAITS_TIMED;
// One wait for a signal on channel, with the lock held, for what ready() tells: everything
// the waiting thread is woken for, each of which signals the channel. A wait that ended
// by its time-out although ready() held by then is a lost wake-up, counted. The caller
// looks again after it (a wake-up may come unasked). deadline: the caller gives up at a
// time of its own, so the wait keeps its time-out in every build.
template <class Ready>
void wait_for(QueueChannel channel, unsigned ms, Ready ready, bool deadline = false) {
    if (queue_wait(channel, waits_timed || deadline ? ms : queue_wait_forever) && ready())
        late_wakeups.fetch_add(1, std::memory_order_relaxed);
}
// The handle of the working directory for the files queued next; nullptr when there is
// none, and its files are read on the main thread.
DirRef *working_dir(const DirSearch *reading = nullptr);
void release_dir(DirRef *d);

// ---- Reading (read.cpp) -----------------------------------------------------------------

constexpr unsigned split_slots = 2;
constexpr unsigned dir_refs_size = 64;
// The main thread's spin before it sleeps; none where it would only keep the one
// processor from the worker it waits for.
extern unsigned spin_limit;
// A worker's spin, with nothing to claim, before it sleeps; only while the workers leave
// a processor for the main thread (fewer than spin_processors).
constexpr unsigned worker_spin_limit = 16384, worker_spin_least = 64;
extern unsigned spin_processors;
extern std::atomic<unsigned> splits_open;  // split slots in use, for a look without the lock
// The main thread's chunk buffer: it reads one file, or one range, at a time.
extern unsigned char main_chunk[chunk_size];  // aligned to chunk_alignment
// A file item that will be read in ranges, by the size its directory showed: its request
// alone tells, which nobody writes once it is published.
bool to_be_split(const Item *it);
// What a worker found of an item the main thread may wait for: its head may go out
// (opened), or all of it (done). Each wakes the main thread when it waits for that item.
void mark_opened(Item *it);
void mark_done(Item *it);
// Who reads a file, and so what the read may do.
enum ReadBy {
    read_by_worker,      // a worker: it may hand the file back, or split it among the workers
    read_at_head,        // the main thread, the ring's head: its head goes out as soon as it
                         // is open; split if it turns out large (its size was unknown)
    read_at_head_whole,  // the same, read whole: a file handed back, one of known size, or
                         // one no worker takes with nothing before it (every serial file)
    read_on_main,        // the main thread, one no worker takes behind queued files: whole
};
// The one read routine: opens, reads, checksums and describes the file of one request.
void run_file(Item *it, unsigned char *chunk, ReadBy by);
// The look-up of a request_look_up in dir, into read (look_up, entry) and found; false
// when it found nothing to open, else *known tells how to open read->entry.name.
bool look_up_request(const FileRequest &r, const DirHandle *dir, FileRead *read, FileFound *found, FileKnown *known);
// How a request is opened by name, for the threads and the ring alike: the name in dir,
// what is known of it (a look-up first when the request asks for one), and in found
// what the read needs. plan_open: *name and *known set. plan_nothing: a look-up found
// nothing to open. plan_other: no name to open (a search's entry, a handle already
// open), which only the threads read.
enum OpenPlan { plan_open, plan_nothing, plan_other };
OpenPlan plan_open_of(const FileRequest &r, const DirHandle *dir, FileRead *read, FileFound *found, const char **name,
                      FileKnown *known);
// An item's result as before its read: a file handed back or read again starts afresh.
void reset_result(Item *it);
// Whether a file just opened at size is read in ranges: split only one that is as the
// directory showed it (one that changed since is read whole, the serial way), with
// content, and with other workers to share it.
bool split_at_open(const Item *it, uint64_t size);
// The head of the file at the head of the ring, once its open has said what it needs.
void write_head(Item *it);
// With the lock held: reads the next range nobody reads yet without the lock, and takes
// the lock again; false when there is none. For the main thread waiting for head: a
// range of the head's own file, or a short one of another.
bool read_a_range(unsigned char *chunk, const Item *head = nullptr);
// With the lock held: whether a range waits that read_a_range(chunk, head) would read.
bool range_waiting(const Item *head = nullptr);
// Forgets every split: a new run (a test's).
void reset_splits();

// ---- Workers and directories read ahead (workers.cpp) -----------------------------------

constexpr unsigned ahead_slots = 64;
static_assert(dir_refs_size + ahead_slots + walk_handle_levels <= dir_handle_limit,
              "a slot of the host for every directory held");
void worker(void *);
// Held while a worker starts a thread or makes a ring: each is made only while the address
// space (a small ulimit -v; a 32-bit Win32 process's 2 GiB) keeps room for the main
// thread's stack, which two at once could both see and both take. Workers alone take it:
// the main thread starts the first worker before any other thread of the run runs, and
// asks the workers for more (workers_to_start).
void hold_address_space();
void release_address_space();
// With the lock held: claims up to batch_size files shown to the workers into batch; how
// many it claimed. None while workers the run grew by wait to be started.
unsigned claim_batch(Item **batch);
// Reads the directories asked to be read ahead, while any are. True when it read one.
bool read_asked_aheads();

// ---- Reading through a ring of the host's (uring.cpp) ------------------------------------

// Whether the workers of this run read through rings: there is one, and the run may use it.
extern bool rings_used;
// The bytes a slot of a ring reads at once, for as many rings as workers.
extern size_t ring_chunk;
void choose_rings(unsigned workers);
// Files the workers' rings read, and those of them whose first read found its data not
// in memory: told a batch at a time.
extern std::atomic<unsigned> reads_tried, reads_waited;
struct RingWorker;
// Whether a worker without a ring makes its own now (then once only): the first of a run
// at once, so the run learns from its first reads whether they wait for the device, the
// others once the run proves large or its reads wait. Until then they read with their
// threads, which in a small tree in memory are done before the rings would pay for their
// setting up.
bool ring_wanted();
// A worker's ring, made on the worker's own thread; nullptr: it reads one file at a time.
RingWorker *ring_worker_make();
// Reads the files of batch (n of them, claimed by this worker) and every file it can
// claim after them, through the worker's ring, until none is left to claim, ranges of a
// split file wait, or a stop. chunk: the worker's chunk, for what is read the thread's way.
// false: the ring failed, the files were read the thread's way, and w is freed.
bool ring_read_batch(RingWorker *w, Item **batch, unsigned n, unsigned char *chunk);
// Gives back every directory read ahead: a new run (a test's).
void reset_aheads();

}  // namespace pipeline
