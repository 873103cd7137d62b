// The pipeline's read routine through a ring of the host's: a worker hands its files to
// its ring, which opens and reads many at once, and describes each file from what the
// ring gives exactly as run_file does from the open and reads of one handle. The order,
// the single writer and the texts are the pipeline's own; only how a worker gets the
// bytes differs. A file the ring hands back, and every file run_file splits into ranges,
// is read by run_file itself.
#include <cstdlib>
#include <cstring>

#include "crc/crc.h"
#include "jobs/jobs_impl.h"

namespace pipeline {

bool rings_used = false;
size_t ring_chunk = chunk_size;
std::atomic<unsigned> reads_tried{0}, reads_waited{0};

namespace {

// Files larger than this are read by the threads.
uint64_t ring_limit = 0;

// Rings made this run, and how many it may make: workers beyond them read with threads.
std::atomic<unsigned> rings_made{0};
unsigned rings_allowed = 0;

// The first ring of the run is taken; every worker makes its own at once (a test's).
std::atomic<bool> first_ring_taken{false};
bool rings_at_once = false;
// Files shown to the workers from which the run counts as large: the rest of the
// workers make their rings. Below it (2,000 files in memory) the threads alone finish
// first; at 20,000 the rings do. They do so too once a quarter of the first ring's
// reads wait for the device, where the rings' reads in parallel pay most.
constexpr uint64_t rings_from = 4096;

}  // namespace

void choose_rings(unsigned workers) {
    rings_used = workers > 1 && pipeline_ring && pipeline_ring->usable();
    // The slots' chunks of all the rings together stay within this: the run's memory is
    // bounded the same for a thousand files as for a million, and small with many
    // workers. A small file fits a chunk of any of these sizes.
    constexpr size_t rings_memory = 4u << 20;
    size_t chunk = chunk_size;
    while (chunk > 4096 && chunk * file_ring_slots * workers > rings_memory) chunk /= 2;
    ring_chunk = chunk;
    rings_made.store(0);
    first_ring_taken.store(false);
    rings_at_once = rings_used && pipeline_ring->at_once();
    rings_allowed = static_cast<unsigned>(rings_memory / (chunk * file_ring_slots));
    // A larger file is read by the threads, in 32 KiB chunks: in chunks this small it
    // would take more rounds of the ring than it saves in opens.
    ring_limit = 4 * ring_chunk;
}

namespace {

// A file of the ring, with what its result needs as its bytes come in.
struct RingJob {
    RingFile file;
    Item *item;
    uint32_t crc;
    uint64_t size;  // at the open
};

}  // namespace

struct RingWorker {
    FileRing *ring;
    RingJob jobs[file_ring_slots];
    RingJob *free_jobs[file_ring_slots];
    unsigned free_count;
    // The files claimed and not yet handed to the ring.
    Item *batch[batch_size];
    unsigned batch_at, batch_count;
    unsigned char *chunk;
    unsigned tried, waited;  // not told yet
};

bool ring_wanted() {
    if (!rings_used || rings_at_once) return true;
    if (!first_ring_taken.load(std::memory_order_relaxed) && !first_ring_taken.exchange(true)) return true;
    const unsigned waited = reads_waited.load(std::memory_order_relaxed);
    return shown_hint.load(std::memory_order_relaxed) >= rings_from ||
           (waited != 0 && waited * 4 >= reads_tried.load(std::memory_order_relaxed));
}

RingWorker *ring_worker_make() {
    if (!rings_used || rings_made.fetch_add(1) >= rings_allowed) return nullptr;
    RingWorker *w = static_cast<RingWorker *>(std::calloc(1, sizeof(RingWorker)));
    if (!w) return nullptr;
    // Not under the queue's lock, which the walk needs meanwhile to show its files. One
    // at a time only where the room for it is checked: a ring takes some 100 us to set up,
    // and the workers of a run all make theirs at its start, when a wait costs most.
    const bool limited = address_space_limited();
    if (limited) hold_address_space();
    w->ring = pipeline_ring->make(ring_chunk);
    if (limited) release_address_space();
    if (!w->ring) {
        std::free(w);
        return nullptr;
    }
    for (unsigned i = 0; i < file_ring_slots; ++i) w->free_jobs[i] = &w->jobs[i];
    w->free_count = file_ring_slots;
    return w;
}

namespace {

void give_back(RingWorker *w, RingJob *j) { w->free_jobs[w->free_count++] = j; }

// Claims more files while the ring reads, as the worker's loop would: none while ranges
// of a split file wait (the worker's loop reads them first) or a stop is asked.
void tell_reads(RingWorker *w) {
    if (w->tried) reads_tried.fetch_add(w->tried, std::memory_order_relaxed);
    if (w->waited) reads_waited.fetch_add(w->waited, std::memory_order_relaxed);
    w->tried = w->waited = 0;
}

bool claim_more(RingWorker *w) {
    if (stop_asked.load(std::memory_order_relaxed) || splits_open.load(std::memory_order_relaxed)) return false;
    tell_reads(w);
    queue_lock();
    const unsigned n = claim_batch(w->batch);
    if (n && next_claim < shown_tail) queue_signal(channel_workers, false);
    queue_unlock();
    w->batch_at = 0;
    w->batch_count = n;
    return n != 0;
}

// The ring's file for it, as run_file would open it; nullptr when the item is done
// already (a look-up that found nothing to open) or is read the thread's way.
RingFile *prepare(RingWorker *w, Item *it) {
    if (to_be_split(it) || w->free_count == 0 || (it->req.how == request_described && it->req.size_hint > ring_limit)) {
        run_file(it, w->chunk, read_by_worker);
        return nullptr;
    }
    reset_result(it);
    const FileRequest &r = it->req;
    RingFile f{};
    f.dir = r.dir;
    switch (plan_open_of(r, r.dir, &it->result, &it->found, &f.name, &f.known)) {
    case plan_nothing:
        mark_opened(it);
        mark_done(it);
        return nullptr;
    case plan_other:
        run_file(it, w->chunk, read_by_worker);
        return nullptr;
    case plan_open:
        break;
    }
    // An undescribed file's size comes with its open.
    f.content = r.how == request_undescribed ? ring_content_unless_empty
                : it->found.content         ? ring_content
                                            : ring_no_content;
    RingJob *j = w->free_jobs[--w->free_count];
    j->file = f;
    j->file.owner = j;
    j->item = it;
    j->crc = 0;
    j->size = 0;
    if (f.content != ring_no_content) ++w->tried;
    return &j->file;
}

RingFile *next_file(void *context, unsigned in_flight) {
    RingWorker *w = static_cast<RingWorker *>(context);
    for (;;) {
        if (stop_asked.load(std::memory_order_relaxed)) return nullptr;
        // A directory read ahead first: the walk, which waits for nothing else, will soon
        // wait for it.
        (void)read_asked_aheads();
        // More files are claimed once the ring has none left: the lock, which the main
        // thread needs to show files, is taken once a batch and not once a round. (A ring
        // filled whenever a batch would fit was slower, cold as warm.)
        if (w->batch_at == w->batch_count && (in_flight > 0 || !claim_more(w))) return nullptr;
        if (RingFile *f = prepare(w, w->batch[w->batch_at++])) return f;
    }
}

bool file_opened(void *, RingFile *f, uint64_t size) {
    RingJob *j = static_cast<RingJob *>(f->owner);
    Item *it = j->item;
    if (it->req.how == request_undescribed) {
        it->result.size = size;
        it->result.time = f->time;
        it->found.content = size != 0;
        it->found.size = size;
    }
    // One that turns out to be large is split as run_file splits it, by run_file.
    if (split_at_open(it, size)) return false;
    if (size > ring_limit) return false;
    j->size = size;
    mark_opened(it);
    return true;
}

void file_data(void *, RingFile *f, const unsigned char *bytes, size_t n) {
    RingJob *j = static_cast<RingJob *>(f->owner);
    j->crc = crc32_update(j->crc, bytes, static_cast<uint32_t>(n));
}

void file_done(void *context, RingFile *f, RingEnd how, uint64_t end) {
    RingWorker *w = static_cast<RingWorker *>(context);
    RingJob *j = static_cast<RingJob *>(f->owner);
    Item *it = j->item;
    const uint32_t crc = j->crc;
    const uint64_t size = j->size;
    give_back(w, j);
    if (how == ring_handed_back) {
        run_file(it, w->chunk, read_by_worker);
        return;
    }
    FileRead &r = it->result;
    r.opened = true;
    if (it->found.content) {
        r.failed = how == ring_read_failed;
        if (!r.failed) {
            r.crc = crc;
            r.length = static_cast<uint32_t>(end);
            r.bytes = size;
        }
    }
    mark_done(it);
}

void read_waited(void *context) { ++static_cast<RingWorker *>(context)->waited; }

bool ring_stop(void *) { return stop_asked.load(std::memory_order_relaxed); }

}  // namespace

bool ring_read_batch(RingWorker *w, Item **batch, unsigned n, unsigned char *chunk) {
    std::memcpy(w->batch, batch, n * sizeof *batch);
    w->batch_at = 0;
    w->batch_count = n;
    w->chunk = chunk;
    const RingClient client{w, next_file, file_opened, file_data, read_waited, file_done, ring_stop};
    pipeline_ring->run(w->ring, client);
    tell_reads(w);
    if (!pipeline_ring->broken(w->ring)) return true;
    // The ring failed: what it gave back was read the thread's way, and so are the files
    // claimed that it never took; the worker reads with its thread from now on.
    while (w->batch_at < w->batch_count && !stop_asked.load(std::memory_order_relaxed))
        run_file(w->batch[w->batch_at++], chunk, read_by_worker);
    pipeline_ring->free(w->ring);
    std::free(w);
    return false;
}

}  // namespace pipeline

const HostRing *pipeline_ring = host_ring();
