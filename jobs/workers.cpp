// The workers of the pipeline: each claims files in batches and reads them with the one
// read routine, takes ranges of large files, and reads directories ahead for the walk.
// Workers never print and never touch the working directory, the counters or the streams.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "jobs/jobs_impl.h"

namespace pipeline {

namespace {

// A slot's states. The main thread asks for a slot (free -> asked) and gives it back
// (asked or read -> free); a worker takes it (asked -> reading) and reads it (reading ->
// read). A slot asked for goes to whichever of the two gets it first.
enum AheadState { ahead_free, ahead_asked, ahead_reading, ahead_read };

struct Ahead {
    std::atomic<int> state;  // an AheadState
    const void *level;
    DirHandle parent;  // held for the read: the worker opens the subdirectory in it
    char name[path_buffer_size];
    bool taken;      // the walk's search holds it
    bool got;        // read whole
    DirAhead ahead;
    unsigned char entries[16 * 1024];
};
Ahead aheads[ahead_slots];
// Slots asked for and not yet taken: looked at by workers between two files of a batch.
std::atomic<unsigned> aheads_asked{0};
// Workers waiting for work: only then are directories read ahead.
std::atomic<unsigned> workers_idle{0};

// Moves a slot from asked to state, if nobody has yet. True: this caller did.
bool claim_asked(Ahead *a, int state) {
    int expected = ahead_asked;
    if (!a->state.compare_exchange_strong(expected, state)) return false;
    aheads_asked.fetch_sub(1);
    return true;
}

}  // namespace

// Without the lock, which every worker would otherwise take between two files while one
// is asked for.
bool read_asked_aheads() {
    bool read = false;
    while (aheads_asked.load() && !stop_asked.load()) {
        Ahead *ahead = nullptr;
        for (Ahead &a : aheads)
            if (a.state.load() == ahead_asked && claim_asked(&a, ahead_reading)) {
                ahead = &a;
                break;
            }
        if (!ahead) return read;
        ahead->got = dir_read_ahead(&ahead->parent, ahead->name, ahead->entries, sizeof ahead->entries,
                                    &ahead->ahead) == 0;
        ahead->state.store(ahead_read);
        if (main_waits_for.load() == ahead) {
            queue_lock();
            queue_signal(0, false);
            queue_unlock();
        }
        read = true;
    }
    return read;
}

unsigned claim_batch(Item **batch) {
    unsigned n = 0;
    while (n < batch_size && next_claim < shown_tail) {
        Item *it = &ring[next_claim++ % ring_size];
        int expected = state_queued;
        // The compare-and-swap alone decides, before anything else of the slot is
        // read: the cursor may lag the head (the main thread takes files of the
        // head itself), and the main thread rewrites a slot it has emitted, without
        // the lock. A text is published done, so it is never claimed.
        if (it->state.compare_exchange_strong(expected, state_claimed)) {
            batch[n++] = it;
            // A file to be split ends the batch: the files after it are left to
            // the workers that read its ranges.
            if (to_be_split(it)) break;
        }
    }
    return n;
}

namespace {

void park_worker() {
    ++workers_parked;
    queue_signal(0, true);
    queue_unlock();
    park_thread();
}

}  // namespace

void worker(void *) {
    // Kept for the worker's life, aligned as the main thread's chunk is.
    unsigned char *chunk = nullptr;
    if (void *room = std::malloc(chunk_size + chunk_alignment)) {
        const uintptr_t at = reinterpret_cast<uintptr_t>(room);
        chunk = reinterpret_cast<unsigned char *>((at + chunk_alignment - 1) & ~(uintptr_t{chunk_alignment} - 1));
    }
    RingWorker *ring = ring_worker_make();
    Item *batch[batch_size];
    unsigned spin_budget = worker_spin_limit;
    queue_lock();
    if (!chunk) park_worker();
    for (;;) {
        if (stop_asked.load()) park_worker();
        // A directory read ahead first: the walk, which waits for nothing else, will
        // soon wait for it.
        if (aheads_asked.load()) {
            queue_unlock();
            bool read = read_asked_aheads();
            queue_lock();
            if (read) continue;
        }
        // Ranges of a split file first: its item holds up the head of the ring.
        if (read_a_range(chunk)) continue;
        const unsigned n = claim_batch(batch);
        if (n == 0) {
            // While the walk runs, the main thread shows files again within
            // microseconds: a look at the cursors costs less than a sleep and the
            // wake-up, which under a hypervisor costs an exit. Not while a split file
            // is read, whose last ranges take long, nor with no processor to spare.
            const uint64_t seen = shown_tail;
            const unsigned splits = splits_open.load(std::memory_order_relaxed);
            const unsigned asked = aheads_asked.load(std::memory_order_relaxed);
            const unsigned spins = splits == 0 && workers_started.load() < spin_processors ? spin_budget : 0;
            // A spinning worker waits for work as a sleeping one does: directories are
            // read ahead for it.
            workers_idle.fetch_add(1);
            queue_unlock();
            bool shown = false;
            for (unsigned spin = 0; spin < spins && !shown; ++spin) {
                spin_pause();
                shown = shown_hint.load(std::memory_order_relaxed) != seen ||
                        splits_open.load(std::memory_order_relaxed) != splits ||
                        aheads_asked.load(std::memory_order_relaxed) != asked || stop_asked.load(std::memory_order_relaxed);
            }
            // Where spins end in vain (the walk waits for the disk), they soon stop
            // costing the processors that the device's work needs.
            if (spins) spin_budget = shown ? (spin_budget * 2 > worker_spin_limit ? worker_spin_limit : spin_budget * 2)
                                           : (spin_budget / 2 < worker_spin_least ? worker_spin_least : spin_budget / 2);
            queue_lock();
            // What came between the last look and the lock signalled nobody: looked at
            // again under the lock, which every signal of it takes.
            shown = shown || shown_tail != seen || splits_open.load() != splits || aheads_asked.load() != asked ||
                    stop_asked.load();
            if (!shown) wait_on(1, 100, [] { return next_claim < shown_tail; });
            workers_idle.fetch_sub(1);
            continue;
        }
        if (next_claim < shown_tail) queue_signal(1, false);
        queue_unlock();
        if (ring) {
            ring_read_batch(ring, batch, n, chunk);
        } else {
            for (unsigned i = 0; i < n; ++i) {
                if (stop_asked.load()) break;
                if (aheads_asked.load(std::memory_order_relaxed)) (void)read_asked_aheads();
                run_file(batch[i], chunk, false, false, true);
            }
        }
        queue_lock();
    }
}

namespace {

// Waits until no worker reads a's directory.
void wait_for_read(Ahead *a) {
    if (a->state.load() != ahead_reading) return;
    queue_lock();
    // Said before the state is looked at again: the worker that ends the read looks at
    // it after, so one of the two sees the other.
    main_waits_for.store(a);
    while (a->state.load() == ahead_reading)
        wait_on(0, wait_ms, [a] { return a->state.load() != ahead_reading; });
    main_waits_for.store(nullptr);
    queue_unlock();
    // Never on with what the wait gave when a break came meanwhile.
    work_yield();
}

// Gives a slot back: one no worker has taken yet, or one read.
void free_ahead(Ahead *a) {
    if (!claim_asked(a, ahead_free)) {
        wait_for_read(a);
        dir_ahead_close(&a->ahead);
        a->state.store(ahead_free);
    }
    a->taken = false;
    dir_handle_close(&a->parent);
}

}  // namespace

void reset_aheads() {
    for (Ahead &a : aheads) {
        if (a.state.load() != ahead_free) dir_ahead_close(&a.ahead);
        a.state.store(ahead_free);
        a.taken = false;
        dir_handle_close(&a.parent);
    }
    aheads_asked.store(0);
}

}  // namespace pipeline

using namespace pipeline;

unsigned jobs_read_ahead(const void *level, const DirHandle *parent, const char *names, const char *end,
                         unsigned most) {
    if (!running || !is_main || !parent->impl) return 0;
    // Only while a worker waits for work, so the walk is what the run waits for: while
    // all are busy, a directory one of them reads holds up the files it took.
    if (workers_idle.load() == 0) return 0;
    unsigned asked = 0;
    for (Ahead &a : aheads) {
        if (asked == most || names >= end) break;
        if (a.state.load() != ahead_free) continue;
        size_t length = std::strlen(names);
        if (length >= sizeof a.name) break;
        if (dir_handle_share(parent, &a.parent) != 0) break;
        a.level = level;
        a.taken = false;
        a.ahead.dir.impl = nullptr;
        std::memcpy(a.name, names, length + 1);
        names += length + 1;
        aheads_asked.fetch_add(1);
        a.state.store(ahead_asked);
        ++asked;
    }
    if (asked) {
        queue_lock();
        queue_signal(1, false);
        queue_unlock();
    }
    return asked;
}

DirAhead *jobs_take_ahead(const void *level, const char *name) {
    if (!running) return nullptr;
    for (Ahead &a : aheads) {
        if (a.state.load() == ahead_free || a.taken || a.level != level || std::strcmp(a.name, name) != 0) continue;
        // Not taken by a worker yet: the walk reads it itself now, sooner than one would.
        if (claim_asked(&a, ahead_read))
            a.got = false;
        else
            wait_for_read(&a);
        if (!a.got) {
            free_ahead(&a);
            return nullptr;
        }
        a.taken = true;
        return &a.ahead;
    }
    return nullptr;
}

void jobs_ahead_done(DirAhead *done) {
    for (Ahead &a : aheads)
        if (done == &a.ahead) free_ahead(&a);
}

void jobs_drop_aheads(const void *level) {
    if (!running) return;
    for (Ahead &a : aheads)
        if (a.state.load() != ahead_free && !a.taken && a.level == level) free_ahead(&a);
}

