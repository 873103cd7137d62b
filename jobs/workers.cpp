// The workers of the pipeline: each claims files in batches and reads them with the one
// read routine, takes ranges of large files, and reads directories ahead for the walk.
// Workers never print and never touch the working directory, the counters or the streams.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "jobs/jobs_impl.h"

FileSystemKind (*jobs_dir_file_system)(const DirHandle *d) = dir_file_system;

namespace pipeline {

namespace {

// A slot's states. A thread that asks for a slot fills it (free -> filling -> asked): the
// main thread for the walk, a worker for the subdirectories of one it read. Only the main
// thread gives a slot back (asked or read -> free); a worker takes it (asked -> reading)
// and reads it (reading -> read). A slot asked for goes to whichever of the two gets it
// first.
enum AheadState { ahead_free, ahead_filling, ahead_asked, ahead_reading, ahead_read };

struct Ahead {
    std::atomic<int> state;  // an AheadState
    uint64_t parent_key;     // the directory of the walk it is a subdirectory of
    uint64_t key;            // its own, for the subdirectories asked for below it
    DirHandle parent;        // held for the read: the worker opens the subdirectory in it
    char name[path_buffer_size];
    bool taken;      // the walk's search holds it
    bool got;        // read whole
    bool below;      // its first subdirectories are asked for once it is read
    DirAhead ahead;
};
Ahead aheads[ahead_slots];
// The slots' entries, apart from the slots: the walk and the workers look through every
// slot's state and name again and again, which then lie on a few pages, and a run
// touches the pages of only the buffers it fills.
constexpr size_t ahead_entries_size = 16 * 1024;
unsigned char ahead_entries[ahead_slots][ahead_entries_size];
// Slots asked for and not yet taken: looked at by workers between two files of a batch.
std::atomic<unsigned> aheads_asked{0};
std::atomic<uint64_t> next_key{1};

// A worker asks for the first subdirectories of one it read: the walk enters the first
// right after that one's files, and that one's first after its files, so the first ones
// asked for in each keep the walk from reading directories itself, down any depth, and
// while the reads wait for the device, many of them wait at once. The rest are left to
// the walk's own asking, with slots kept free for it.
constexpr unsigned subdirectories_asked = 8;
constexpr unsigned slots_kept_for_walk = ahead_slots / 4;

// One buffer for a directory whose entries don't fit a slot's own (a manual section may
// hold thousands of names): read ahead on a worker, the walk reads it from memory, not
// twice over on the main thread (once for the twins of dotless names). Made at the first
// need and kept; one slot at a time holds it.
constexpr size_t large_entries_size = 1 << 20;
unsigned char *large_entries = nullptr;
std::atomic<const void *> large_holder{nullptr};

// Moves a slot from asked to state, if nobody has yet. True: this caller did.
bool claim_asked(Ahead *a, int state) {
    int expected = ahead_asked;
    if (!a->state.compare_exchange_strong(expected, state)) return false;
    aheads_asked.fetch_sub(1);
    return true;
}

// A slot in use by the walk: its fields stay as they are until the main thread frees it.
bool in_use(const Ahead &a) {
    const int state = a.state.load();
    return state != ahead_free && state != ahead_filling;
}

unsigned slots_free() {
    unsigned n = 0;
    for (const Ahead &a : aheads) n += a.state.load(std::memory_order_relaxed) == ahead_free;
    return n;
}

// Asks for name (length bytes) in parent, a subdirectory of the directory key, in a free
// slot. False: none is free, or no handle of parent could be had. below: the worker that
// reads it asks for its first subdirectories.
bool ask_slot(uint64_t key, const DirHandle *parent, const char *name, size_t length, bool below = true) {
    for (Ahead &a : aheads) {
        int expected = ahead_free;
        if (a.state.load(std::memory_order_relaxed) != ahead_free ||
            !a.state.compare_exchange_strong(expected, ahead_filling))
            continue;
        if (dir_handle_share(parent, &a.parent) != 0) {
            a.state.store(ahead_free);
            return false;
        }
        a.parent_key = key;
        a.key = next_key.fetch_add(1, std::memory_order_relaxed);
        a.taken = false;
        a.got = false;
        a.below = below;
        a.ahead.dir.impl = nullptr;
        std::memcpy(a.name, name, length + 1);
        aheads_asked.fetch_add(1);
        a.state.store(ahead_asked);
        return true;
    }
    return false;
}

// Asks for the first subdirectories of a, which this worker has just read: before it
// says so, so that the main thread, which gives a back only once it is read, finds
// them to give back with it.
void ask_subdirectories(Ahead *a) {
    if constexpr (host_traits.dir_descriptors) {
        if (!jobs_reads_in_parallel(jobs_dir_file_system(&a->ahead.dir))) return;
        size_t at = 0;
        for (unsigned asked = 0; asked < subdirectories_asked && slots_free() > slots_kept_for_walk; ++asked) {
            const char *name = dir_ahead_next_subdirectory(&a->ahead, &at);
            if (!name) return;
            const size_t length = std::strlen(name);
            if (length >= sizeof a->name || !ask_slot(a->key, &a->ahead.dir, name, length)) return;
        }
    }
}

}  // namespace

// Without the lock, which every worker would otherwise take between two files while one
// is asked for.
bool read_asked_aheads() {
    bool read = false;
    // Only a host with directory descriptors reads directories ahead: elsewhere none is asked.
    if constexpr (host_traits.dir_descriptors) {
        while (aheads_asked.load() && !stop_asked.load()) {
            Ahead *ahead = nullptr;
            for (Ahead &a : aheads)
                if (a.state.load() == ahead_asked && claim_asked(&a, ahead_reading)) {
                    ahead = &a;
                    break;
                }
            if (!ahead) return read;
            int r = dir_read_ahead(&ahead->parent, ahead->name, ahead_entries[ahead - aheads], ahead_entries_size,
                                   &ahead->ahead);
            const void *none = nullptr;
            if (r == 2 && large_holder.compare_exchange_strong(none, ahead)) {
                if (!large_entries) large_entries = static_cast<unsigned char *>(std::malloc(large_entries_size));
                if (large_entries)
                    r = dir_read_ahead(&ahead->parent, ahead->name, large_entries, large_entries_size, &ahead->ahead);
                if (r != 0) large_holder.store(nullptr);
            }
            ahead->got = r == 0;
            if (ahead->got && ahead->below) ask_subdirectories(ahead);
            ahead->state.store(ahead_read);
            if (main_waits_for.load() == ahead) {
                queue_lock();
                queue_signal(channel_main, false);
                queue_unlock();
            }
            read = true;
        }
    }
    return read;
}

unsigned claim_batch(Item **batch) {
    // The run has grown: the next worker back at the top of its loop starts the new ones
    // first, which one reading through its ring reaches only once it claims nothing.
    if (workers_to_start.load(std::memory_order_relaxed)) return 0;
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
    // After a stop nobody starts those still to be started: the stop waits for the rest.
    if (stop_asked.load()) {
        workers_started -= workers_to_start.exchange(0);
        helpers_started -= helpers_to_start.exchange(0);
    }
    ++workers_parked;
    queue_signal(channel_main, true);
    queue_unlock();
    park_thread();
}

// What a worker that only reads ranges is started with.
int ranges_only_tag;

// Starts n workers of the run (with arg) until one can't be started or a stop comes;
// how many were not started.
unsigned start_workers(unsigned n, void *arg) {
    for (; n && !stop_asked.load(); --n) {
        hold_address_space();
        const bool started = start_worker(worker, arg) == 0;
        release_address_space();
        if (!started) break;
    }
    return n;
}

// The rest of the run's workers, on the first: one after another, not each by the one
// before, which would wait every time for the new thread to be run. One that can't be
// started, or a stop, leaves the run with the workers it has, which a stop waits for.
void start_other_workers() {
    const unsigned helpers = helpers_to_start.exchange(0);
    const unsigned workers_left = start_workers(workers_to_start.exchange(0), nullptr);
    const unsigned helpers_left = workers_left ? helpers : start_workers(helpers, &ranges_only_tag);
    if (workers_left + helpers_left == 0) return;
    queue_lock();
    workers_started -= workers_left;
    helpers_started -= helpers_left;
    queue_signal(channel_main, true);
    queue_unlock();
}

// Workers' alone (see hold_address_space). A spin, not the queue's lock, which the walk
// needs meanwhile to show its files.
std::atomic<bool> address_space_held{false};

}  // namespace

void hold_address_space() {
    while (address_space_held.exchange(true, std::memory_order_acquire)) spin_pause();
}
void release_address_space() { address_space_held.store(false, std::memory_order_release); }

void worker(void *arg) {
    // One that reads only ranges of large files, beside the workers that claim files.
    const bool ranges_only = arg == &ranges_only_tag;
    start_other_workers();
    // Kept for the worker's life, aligned as the main thread's chunk is.
    unsigned char *chunk = nullptr;
    if (void *room = std::malloc(chunk_size + chunk_alignment)) {
        const uintptr_t at = reinterpret_cast<uintptr_t>(room);
        chunk = reinterpret_cast<unsigned char *>((at + chunk_alignment - 1) & ~(uintptr_t{chunk_alignment} - 1));
    }
    // Made when the worker first takes a file that is not read in ranges, once the run
    // wants it (the first worker's at once): a run of large files alone never pays for
    // its setting up, nor a small tree for the rings of all workers.
    RingWorker *ring = nullptr;
    bool ring_tried = false;
    Item *batch[batch_size];
    unsigned spin_budget = worker_spin_limit;
    queue_lock();
    if (!chunk) park_worker();
    for (;;) {
        // Workers the run grew by (grow_workers), before a stop is looked at.
        if (workers_to_start.load(std::memory_order_relaxed)) {
            queue_unlock();
            start_other_workers();
            queue_lock();
        }
        if (stop_asked.load()) park_worker();
        if (ranges_only) {
            if (!read_a_range(chunk)) wait_for(channel_helpers, 100, [] { return range_waiting() || stop_asked.load(); });
            continue;
        }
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
            queue_unlock();
            if constexpr (host_traits.dir_descriptors) dir_handles_close_held();
            queue_lock();
            if (next_claim < shown_tail) continue;
            // While the walk runs, the main thread shows files again within
            // microseconds: a look at the cursors costs less than a sleep and the
            // wake-up, which under a hypervisor costs an exit. Not while a split file
            // is read, whose last ranges take long, nor with no processor to spare.
            const uint64_t seen = shown_tail;
            const unsigned splits = splits_open.load(std::memory_order_relaxed);
            const unsigned asked = aheads_asked.load(std::memory_order_relaxed);
            const unsigned spins = splits == 0 && workers_started.load() < spin_processors ? spin_budget : 0;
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
            // Everything a worker is woken for, each of which signals the workers: files
            // shown, ranges of a split file, directories asked for, a stop.
            auto work_came = [seen, splits, asked] {
                return shown_tail != seen || splits_open.load() != splits || aheads_asked.load() != asked ||
                       stop_asked.load();
            };
            shown = shown || work_came();
            // Counted as lost only what was owed to this sleeper: files shown and the stop.
            // Directories a worker asks for below one it read are its own to read, and a
            // split's count falls as others finish it; neither signals, nor need they.
            if (!shown) wait_for(channel_workers, 100, [seen] { return shown_tail != seen || stop_asked.load(); });
            continue;
        }
        if (next_claim < shown_tail) queue_signal(channel_workers, false);
        queue_unlock();
        if (!ring_tried && !(n == 1 && to_be_split(batch[0])) && ring_wanted()) {
            ring_tried = true;
            ring = ring_worker_make();
        }
        if (ring) {
            if (!ring_read_batch(ring, batch, n, chunk)) ring = nullptr;
        } else {
            for (unsigned i = 0; i < n; ++i) {
                if (stop_asked.load()) break;
                if (aheads_asked.load(std::memory_order_relaxed)) (void)read_asked_aheads();
                run_file(batch[i], chunk, read_by_worker);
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
        wait_for(channel_main, wait_ms, [a] { return a->state.load() != ahead_reading; });
    main_waits_for.store(nullptr);
    queue_unlock();
    // Never on with what the wait gave when a break came meanwhile.
    work_yield();
}

void drop_aheads(uint64_t key);

// Gives a slot back: one no worker has taken yet, or one read. below: and what was asked
// for below it, which no walk will take.
void free_ahead(Ahead *a, bool below) {
    const uint64_t key = a->key;
    // Held as filling while it is cleared: a worker may fill it again once it is free.
    if (!claim_asked(a, ahead_filling)) {
        wait_for_read(a);
        if constexpr (host_traits.dir_descriptors) dir_ahead_close(&a->ahead);
    }
    a->taken = false;
    dir_handle_close(&a->parent);
    if (large_holder.load() == a) large_holder.store(nullptr);
    a->state.store(ahead_free);
    if (below) drop_aheads(key);
}

void drop_aheads(uint64_t key) {
    for (Ahead &a : aheads)
        if (in_use(a) && !a.taken && a.parent_key == key) free_ahead(&a, true);
}

}  // namespace

void reset_aheads() {
    large_holder.store(nullptr);
    for (Ahead &a : aheads) {
        if constexpr (host_traits.dir_descriptors)
            if (in_use(a)) dir_ahead_close(&a.ahead);
        a.state.store(ahead_free);
        a.taken = false;
        dir_handle_close(&a.parent);
    }
    aheads_asked.store(0);
}

}  // namespace pipeline

using namespace pipeline;

uint64_t jobs_new_key() { return next_key.fetch_add(1, std::memory_order_relaxed); }

namespace {

// True when name was asked for already as a subdirectory of the directory key.
bool asked_already(uint64_t key, const char *name) {
    for (const Ahead &a : aheads)
        if (in_use(a) && !a.taken && a.parent_key == key && std::strcmp(a.name, name) == 0) return true;
    return false;
}

}  // namespace

unsigned jobs_read_ahead(uint64_t key, const DirHandle *parent, const char *names, const char *end,
                         unsigned most, bool below) {
    if (!running || !is_main || !parent->impl || !jobs_reads_in_parallel(jobs_dir_file_system(parent))) return 0;
    unsigned asked = 0;
    bool new_ones = false;
    for (; asked < most && names < end; ++asked) {
        const size_t length = std::strlen(names);
        if (length >= sizeof aheads[0].name) break;
        if (!asked_already(key, names)) {
            if (!ask_slot(key, parent, names, length, below)) break;
            new_ones = true;
        }
        names += length + 1;
    }
    // A directory read for its names alone wakes nobody: a worker at work takes it between
    // two files, and one woken for each would only spin after it for want of files.
    if (new_ones && below) {
        queue_lock();
        queue_signal(channel_workers, false);
        queue_unlock();
    }
    return asked;
}

DirAhead *jobs_take_ahead(uint64_t key, const char *name, uint64_t *its_key) {
    if (!running) return nullptr;
    for (Ahead &a : aheads) {
        if (!in_use(a) || a.taken || a.parent_key != key || std::strcmp(a.name, name) != 0) continue;
        // Not taken by a worker yet: the walk reads it itself now, sooner than one would.
        if (claim_asked(&a, ahead_read))
            a.got = false;
        else
            wait_for_read(&a);
        if (!a.got) {
            free_ahead(&a, true);
            return nullptr;
        }
        a.taken = true;
        *its_key = a.key;
        return &a.ahead;
    }
    return nullptr;
}

void jobs_ahead_done(DirAhead *done) {
    for (Ahead &a : aheads)
        if (done == &a.ahead) free_ahead(&a, false);
}

void jobs_drop_aheads(uint64_t key) {
    if (running) drop_aheads(key);
}
