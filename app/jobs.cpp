// The ordered pipeline of --jobs: the walk (or the list reader) queues each file it would
// checksum, and every text it would write while files are outstanding, in one ring;
// workers open, read and checksum the files, claiming them in batches; the main thread,
// the only writer, takes finished items from the head, so every text and count comes out
// in the order and bytes of the serial run. Workers never print and never touch the
// working directory, the counters or the streams.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "app/app.h"
#include "app/jobs_impl.h"
#include "crc/crc.h"

namespace {

// ---- The ring --------------------------------------------------------------------------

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
// A waiting thread looks again this often even without a signal.
constexpr unsigned wait_ms = 10;

enum ItemKind { item_text, item_file };
// A file goes queued -> claimed (by the thread that reads it) -> opened (what its head
// needs is known) -> done; a text is published done.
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
    size_t text_at, text_length;
    // A file: what to read, the directory held for it, and where its result goes.
    FileRequest req;
    DirRef *dir;
    FileDone done;
    FileHead head;
    unsigned char data[job_data_size];
    // What came of it: written by the thread that reads it, read by the main thread once
    // the state says opened (read.gone, read.size) or done (the rest).
    FileOutcome outcome;
    FileRead result;
    FileFound found;
};

Item ring[ring_size];
char text_ring[text_ring_size];
uint64_t head = 0, tail = 0;   // main thread only
// The items workers may claim from: the main thread shows them a batch at a time, so it
// takes the lock once per batch, not once per item.
uint64_t shown_tail = 0;       // under the lock
uint64_t next_claim = 0;       // under the lock
unsigned unshown_files = 0;    // main thread only: files queued beyond shown_tail
size_t text_head = 0, text_tail = 0;  // bytes ever queued / taken, main thread only

bool running = false;
bool emitting = false;  // the main thread writes an item's texts: they go straight out
std::atomic<bool> stop_asked{false};
unsigned workers_started = 0;
unsigned workers_parked = 0;  // under the lock
std::atomic<bool> main_waiting{false};
thread_local bool is_main = false;

constexpr unsigned dir_refs_size = 64;
DirRef dir_refs[dir_refs_size];
DirRef *current_dir = nullptr;
bool current_serial = false;  // no handle could be had for the working directory

// ---- Large files in ranges ----------------------------------------------------------------

struct Split {
    bool active;
    Item *item;
    ReadHandle handle;
    uint64_t size, range;
    unsigned count, next, finished;
    bool broken;  // a range ended short or failed: the file changed while it was read
    uint32_t crcs[max_ranges];
};
constexpr unsigned split_slots = 2;
Split splits[split_slots];  // under the lock, but for what a range's reader owns
unsigned split_waiters = 0;  // workers waiting for a free slot; under the lock

// A file item that will be read in ranges, by the size its directory showed: its request
// alone tells, which nobody writes once it is published.
bool to_be_split(const Item *it) {
    return it->req.how == request_described && it->req.read_content && it->req.size_hint >= split_from;
}

// The main thread's chunk buffer: it reads one file, or one range, at a time.
unsigned char main_chunk[chunk_size];
std::atomic<unsigned> splits_open{0};  // slots in use, for a look without the lock

// ---- Directories read ahead ---------------------------------------------------------------

// A slot's states. The main thread asks for a slot (free -> asked) and gives it back
// (asked or read -> free); a worker takes it (asked -> reading) and reads it (reading ->
// read). A slot asked for goes to whichever of the two gets it first.
enum AheadState { ahead_free, ahead_asked, ahead_reading, ahead_read };

struct Ahead {
    std::atomic<int> state;  // an AheadState
    const void *level;
    DirRef *parent;  // held for the read: the worker opens the subdirectory in it
    char name[path_buffer_size];
    bool taken;      // the walk's search holds it
    bool got;        // read whole
    DirAhead ahead;
    unsigned char entries[16 * 1024];
};
constexpr unsigned ahead_slots = 32;
static_assert(dir_refs_size + ahead_slots <= dir_handle_limit, "a slot of the host for every directory held");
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

// ---- Reading ----------------------------------------------------------------------------

// How many of the waits that ended by their time-out found what they waited for already
// there: a wake-up that was lost, which only the time-out made up for.
std::atomic<unsigned> late_wakeups{0};
// The spin of the main thread before it sleeps; none where it would only keep the one
// processor from the worker it waits for.
unsigned spin_limit = 0;
// Bytes the main thread has told the display of the file it reads now.
uint64_t main_told = 0;

bool worker_between(size_t) { return !stop_asked.load(std::memory_order_relaxed); }

// On the main thread a break may end the run between two chunks, and the display goes on.
bool main_between(size_t n) {
    if (checksum_chunk_hook) checksum_chunk_hook(n);
    main_told += n;
    work_yield();
    return true;
}

// Reads an opened file whole from where it stands, the way checksum_stream does, and
// yields to a break between chunks on the main thread as on a worker.
void read_whole(Item *it, ReadHandle *h, unsigned char *chunk) {
    FileRead &r = it->result;
    r.opened = true;
    if (!it->found.content) return;
    uint32_t crc = 0, length = 0;
    if (is_main) main_told = 0;
    r.failed = pipeline_reader.read_whole(h, chunk, chunk_size, is_main ? main_between : worker_between, &crc,
                                          &length) != 0;
    if (!r.failed) {
        r.crc = crc;
        r.length = length;
        // What the display was told already is not told again in the file's turn.
        const uint64_t size = pipeline_reader.open_size(h);
        r.bytes = is_main && main_told < size ? size - main_told : is_main ? 0 : size;
    }
}

void mark_done(Item *it) {
    it->state.store(state_done);
    if (main_waiting.load()) {
        queue_lock();
        queue_signal(0, false);
        queue_unlock();
    }
}

// Waits for a signal on channel with the lock held, and counts a wait that ended by its
// time-out although what it waited for (ready()) was there by then.
template <class Ready>
void wait_on(int channel, unsigned ms, Ready ready) {
    if (queue_wait(channel, ms) && ready()) late_wakeups.fetch_add(1, std::memory_order_relaxed);
}

struct RangeContext {
    ReadHandle *h;
    uint64_t at;
};

RangeRead read_range(void *context, void *buf, size_t size, size_t *got) {
    RangeContext *c = static_cast<RangeContext *>(context);
    // The main thread reads ranges while it waits for the head: a break, which waits
    // for it, must not wait for a range of a huge file, nor the display.
    if (is_main) {
        work_yield();
        progress_tick(0);
    }
    if (stop_asked.load(std::memory_order_relaxed)) return range_failed;
    ReadResult r = pipeline_reader.read_at(c->h, c->at, buf, size, got);
    if (r == read_failed) return range_failed;
    if (r == read_end) return range_end;
    c->at += *got;
    return range_data;
}

// The last range in: the parts joined, or, when the file changed while its ranges were
// read (a range ended short or failed, or its end moved), the file read again from its
// start the serial way, so it gets what a serial run would have reported.
void finish_split(Split *sp, unsigned char *chunk) {
    Item *it = sp->item;
    FileRead &r = it->result;
    r.opened = true;
    uint64_t end = 0;
    if (!sp->broken && pipeline_reader.end_position(&sp->handle, &end) == 0 && end == sp->size) {
        uint32_t crc = 0;
        for (unsigned i = 0; i < sp->count; ++i) {
            uint64_t length = i + 1 < sp->count ? sp->range : sp->size - sp->range * i;
            crc = crc32_join(crc, sp->crcs[i], length);
        }
        r.failed = false;
        r.crc = crc;
        r.length = static_cast<uint32_t>(sp->size);
        r.bytes = sp->size;
    } else if (pipeline_reader.rewind(&sp->handle) == 0) {
        read_whole(it, &sp->handle, chunk);
    } else {
        r.failed = true;
    }
    pipeline_reader.close(&sp->handle);
    queue_lock();
    sp->active = false;
    splits_open.fetch_sub(1, std::memory_order_relaxed);
    if (split_waiters) queue_signal(1, true);
    queue_unlock();
    mark_done(it);
}

// Reads range i of a split file. Called without the lock.
void run_range(Split *sp, unsigned i, unsigned char *chunk) {
    uint64_t at = sp->range * i;
    uint64_t length = i + 1 < sp->count ? sp->range : sp->size - at;
    RangeContext context{&sp->handle, at};
    RangeSum sum;
    bool whole = checksum_range(RangeSource{read_range, &context}, length, chunk, chunk_size, &sum) == 0;
    if (stop_asked.load()) return;
    queue_lock();
    if (whole)
        sp->crcs[i] = sum.crc;
    else
        sp->broken = true;
    bool last = ++sp->finished == sp->count;
    queue_unlock();
    if (last) finish_split(sp, chunk);
}

// A free slot for a split, taken under the lock; nullptr when both are busy.
Split *take_split() {
    for (Split &sp : splits)
        if (!sp.active) return &sp;
    return nullptr;
}

// With the lock held: reads the next range nobody reads yet without the lock, and takes
// the lock again; false when there is none. For the main thread waiting for head: a
// range of the head's own file, or a short one of another.
bool read_a_range(unsigned char *chunk, const Item *head = nullptr) {
    constexpr uint64_t short_range = 8u << 20;
    for (Split &sp : splits) {
        if (!sp.active || sp.next >= sp.count || (head && sp.item != head && sp.range > short_range)) continue;
        const unsigned i = sp.next++;
        queue_unlock();
        run_range(&sp, i, chunk);
        queue_lock();
        return true;
    }
    return false;
}

// A free split slot, under the lock; while both are busy the worker reads their ranges,
// or waits for the last of them to be read. A large file read by one worker alone
// would hold up the head for as long as the whole pool takes for several.
Split *wait_for_split(unsigned char *chunk) {
    for (;;) {
        if (Split *sp = take_split()) return sp;
        if (stop_asked.load()) return nullptr;
        if (read_a_range(chunk)) continue;
        ++split_waiters;
        wait_on(1, 100, [] { return take_split() != nullptr; });
        --split_waiters;
    }
}

// The head of the file at the head of the ring, once its open has said what it needs:
// before the main thread waits for its content, as a serial run writes it before the
// checksum.
void write_head(Item *it) {
    if (!it->head || it->result.head_written) return;
    // Everything before it is out: its texts go straight out too.
    const bool was_emitting = emitting;
    emitting = true;
    it->head(it->result, it->data);
    emitting = was_emitting;
    it->result.head_written = true;
}

// The one read routine: opens, reads, checksums and describes the file of one request,
// on a worker (on_main false) or on the main thread (at_head: the file is the ring's
// head, so its head may be written as soon as it is opened). A file handed back is read
// on the main thread alone (may_split false).
void run_file(Item *it, unsigned char *chunk, bool on_main, bool at_head, bool may_split) {
    // What the main thread wrote as it waited stays written.
    const bool head_written = it->result.head_written;
    it->result = FileRead{};
    it->result.head_written = head_written;
    it->outcome = outcome_read;
    ReadHandle h{};
    OpenResult o = pipeline_reader.open(it->req, &it->result, &it->found, &h);
    if (o == open_short && !on_main) {
        // Out of descriptors or memory now, maybe for what other workers hold: the main
        // thread opens it again in its turn, as a serial run would.
        it->outcome = outcome_handed_back;
        mark_done(it);
        return;
    }
    if (on_main) {
        if (at_head) write_head(it);
    } else {
        it->state.store(state_opened);
    }
    if (o != open_done) {
        mark_done(it);
        return;
    }
    uint64_t size = pipeline_reader.open_size(&h);
    // Split only a file that is as the directory showed it: one that changed since is read
    // whole, the serial way.
    if (may_split && it->found.content && workers_started > 1 && size >= split_from &&
        static_cast<uint32_t>(size) == static_cast<uint32_t>(it->found.size)) {
        queue_lock();
        Split *sp = on_main ? take_split() : wait_for_split(chunk);
        if (sp) {
            sp->active = true;
            splits_open.fetch_add(1, std::memory_order_relaxed);
            sp->item = it;
            sp->handle = h;
            sp->size = size;
            uint64_t range = size / max_ranges + 1;
            if (range < min_range) range = min_range;
            range = (range + chunk_size - 1) / chunk_size * chunk_size;
            sp->range = range;
            sp->count = static_cast<unsigned>((size + range - 1) / range);
            sp->next = 0;
            sp->finished = 0;
            sp->broken = false;
            queue_signal(1, true);
        }
        queue_unlock();
        if (sp) return;  // the worker takes its ranges with the others
    }
    read_whole(it, &h, chunk);
    pipeline_reader.close(&h);
    mark_done(it);
}

// The host's open of a request: a look-up first when it asks for one; anything but a
// regular file is never opened (opening a FIFO lets a writer that waits go on).
OpenResult host_open(const FileRequest &r, FileRead *read, FileFound *found, ReadHandle *h) {
    static const DirHandle working{};
    const DirHandle *dir = r.dir ? r.dir : &working;
    found->content = r.read_content;
    found->size = r.size_hint;
    switch (r.how) {
    case request_undescribed: {
        OpenResult o = open_undescribed(dir, r.name, h, &read->size);
        read->gone = o == open_gone;
        found->content = read->size != 0;
        found->size = read->size;
        return o;
    }
    case request_look_up: {
        DirEntry &e = read->entry;
        DirIdentity id;
        bool known = false, plain = false;
        uint64_t size = 0;
        read->look_up = look_up_in_directory(dir, r.name, r.look_up_mask, &e, &id, &known, &plain, &size);
        if (read->look_up != 0 || (e.attrib & (attr_device | attr_directory | attr_volume))) return open_refused;
        found->content = e.size != 0 || e.large;
        found->size = e.size;
        // A plain file just looked at is opened as the serial check opens it.
        return plain ? open_looked_up(dir, e.name, size, h) : open_in_directory(dir, e.name, known ? &id : nullptr, h);
    }
    case request_described:
        break;
    }
    if (!r.dir) return open_read(r.name, h) == 0 ? open_done : open_refused;
    return open_in_directory(dir, r.name, r.id_known ? &r.id : nullptr, h);
}

}  // namespace

const PipelineReader host_pipeline_reader = {
    host_open, checksum_stream_using, read_chunk_at, read_open_size, read_end_position, read_rewind, close_read,
};
PipelineReader pipeline_reader = host_pipeline_reader;

namespace {

// ---- Workers --------------------------------------------------------------------------

// Reads the directories asked to be read ahead, while any are; without the lock, which
// every worker would otherwise take between two files while one is asked for. True
// when it read one.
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
        ahead->got = dir_read_ahead(&ahead->parent->handle, ahead->name, ahead->entries, sizeof ahead->entries,
                                    &ahead->ahead) == 0;
        ahead->state.store(ahead_read);
        if (main_waiting.load()) {
            queue_lock();
            queue_signal(0, false);
            queue_unlock();
        }
        read = true;
    }
    return read;
}

void park_worker() {
    ++workers_parked;
    queue_signal(0, true);
    queue_unlock();
    park_thread();
}

void worker(void *) {
    unsigned char *chunk = static_cast<unsigned char *>(std::malloc(chunk_size));
    Item *batch[batch_size];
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
        if (n == 0) {
            workers_idle.fetch_add(1);
            wait_on(1, 100, [] { return next_claim < shown_tail; });
            workers_idle.fetch_sub(1);
            continue;
        }
        if (next_claim < shown_tail) queue_signal(1, false);
        queue_unlock();
        for (unsigned i = 0; i < n; ++i) {
            if (stop_asked.load()) break;
            if (aheads_asked.load(std::memory_order_relaxed)) (void)read_asked_aheads();
            run_file(batch[i], chunk, false, false, true);
        }
        queue_lock();
    }
}

// ---- The main thread's side -------------------------------------------------------------

void release_dir(DirRef *d) {
    if (!d || --d->refs) return;
    dir_handle_close(&d->handle);
}

// Writes the head item out: a text as it was queued, a file through its continuation.
void emit_head() {
    Item *it = &ring[head % ring_size];
    emitting = true;
    if (it->kind == item_text) {
        write_queued_text(it->stream, text_ring + it->text_at % text_ring_size, it->text_length);
        text_head = it->text_at + it->text_length;
    } else {
        if (it->outcome == outcome_handed_back) run_file(it, main_chunk, true, true, false);
        if (it->result.bytes && checksum_chunk_hook) checksum_chunk_hook(it->result.bytes);
        it->done(it->result, it->data);
        release_dir(it->dir);
    }
    emitting = false;
    ++head;
}

// Lets the workers see every item queued so far.
void show_queued() {
    if (unshown_files == 0) return;
    queue_lock();
    shown_tail = tail;
    unshown_files = 0;
    queue_signal(1, false);
    queue_unlock();
}

// Waits for the head item, taking it on itself while no worker has, and writes it out.
void take_head() {
    show_queued();
    Item *it = &ring[head % ring_size];
    for (;;) {
        int expected = state_queued;
        // A file to be split is left to the workers: on the main thread it would be read
        // by one thread alone. One whose size is still unknown is split from here when it
        // turns out large.
        const bool size_unknown = it->kind == item_file && it->req.how != request_described;
        if (it->kind == item_file && (size_unknown || !to_be_split(it)) &&
            it->state.compare_exchange_strong(expected, state_claimed)) {
            run_file(it, main_chunk, true, true, size_unknown);
        }
        const int state = it->state.load();
        if (state == state_done) break;
        // About to wait for the content: the head of its entry goes out now, as the serial
        // run writes it before it reads, so a break while it waits ends the list there.
        if (state == state_opened) write_head(it);
        // While the head waits, the main thread reads ranges of large files too: the
        // workers alone leave a processor idle. A long range of a later file (one of a
        // huge file takes seconds) would hold up the head.
        if (splits_open.load(std::memory_order_relaxed)) {
            queue_lock();
            const bool read = read_a_range(main_chunk, it);
            queue_unlock();
            if (read) continue;
        }
        // A file is read in a few microseconds: a short look again and again costs less
        // than going to sleep and being woken, by the worker and for every worker.
        for (unsigned spin = 0; spin < spin_limit && it->state.load(std::memory_order_acquire) != state_done; ++spin)
            spin_pause();
        if (it->state.load() == state_done) break;
        queue_lock();
        main_waiting.store(true);
        // Stragglers short of a batch are taken now.
        queue_signal(1, true);
        if (it->state.load() != state_done)
            wait_on(0, wait_ms, [it] { return it->state.load() == state_done; });
        main_waiting.store(false);
        queue_unlock();
        // Never with the lock held: a break parks the main thread here for good.
        work_yield();
        // A large file read by the workers holds the head for long: --progress still
        // shows that the run goes on.
        progress_tick(0);
    }
    emit_head();
}

// Writes out every finished item at the head without waiting.
void emit_finished() {
    while (head < tail && ring[head % ring_size].state.load() == state_done) emit_head();
}

Item *append(ItemKind kind) {
    if (tail - head == ring_size) take_head();
    Item *it = &ring[tail % ring_size];
    it->kind = kind;
    return it;
}

void publish(Item *it, int state) {
    it->state.store(state);
    ++tail;
    // A worker is woken for a show's worth; fewer wait until the main thread waits.
    if (state == state_queued && ++unshown_files >= show_size) show_queued();
}

// The handle of the working directory for the files queued next; nullptr when there is
// none, and its files are read the serial way.
DirRef *working_dir(const DirSearch *reading = nullptr) {
    if (current_dir || current_serial) return current_dir;
    for (int attempt = 0; attempt < 2 && !current_dir; ++attempt) {
        for (DirRef &d : dir_refs) {
            if (d.refs) continue;
            if (dir_handle_open(&d.handle, reading) == 0) {
                d.refs = 1;
                current_dir = &d;
            }
            break;
        }
        // Out of slots or descriptors: what the outstanding files hold is given back first.
        if (!current_dir && attempt == 0) jobs_drain();
    }
    current_serial = current_dir == nullptr;
    return current_dir;
}

}  // namespace

unsigned default_jobs() {
    unsigned n = host_processors();
    return n < 1 ? 1 : n > 8 ? 8 : n;
}

void jobs_start(unsigned workers) {
    is_main = true;
    // A run after a stop (a test's) starts afresh; the workers of the last one stay parked.
    stop_asked.store(false);
    workers_started = workers_parked = 0;
    head = tail = shown_tail = next_claim = 0;
    unshown_files = 0;
    text_head = text_tail = 0;
    current_dir = nullptr;
    current_serial = false;
    for (DirRef &d : dir_refs) {
        if (d.refs) dir_handle_close(&d.handle);
        d.refs = 0;
    }
    for (Split &sp : splits) sp.active = false;
    splits_open.store(0);
    for (Item &it : ring) it.state.store(state_done);
    // 4096 looks at a state cost about what a wake-up does; with the pause each takes
    // longer, so fewer (a pause is some 10 to 140 cycles, by the processor).
    spin_limit = host_processors() > 1 ? 1024 : 0;
    if (workers < 2) return;
    // The directory handles, the directories read ahead (and the second descriptor each
    // is read through), the workers' files and the ranges' files are descriptors a
    // serial run never holds: where the process can hold few, they would run it out of
    // them where a serial run is not, and files would fail to open only because workers
    // read them. There the run stays serial. The reserve is for the main work's own.
    constexpr unsigned main_reserve = 16;
    if (!host_spare_descriptors(dir_refs_size + ahead_slots + 2 * workers + split_slots + main_reserve)) return;
    for (unsigned i = 0; i < workers; ++i) {
        if (start_worker(worker, nullptr) != 0) break;
        ++workers_started;
    }
    // Without a worker the main thread would do it all itself: the serial run does it
    // the same way without the queue.
    running = workers_started > 0;
}

bool jobs_running() { return running; }

void jobs_directory_changed() {
    if (!running || !is_main) return;
    release_dir(current_dir);
    current_dir = nullptr;
    current_serial = false;
}

namespace {

// Queues a request at the ring's tail (its name cut to the request's buffer), in dir when
// a worker can reach it there; else it is read at once on the main thread in the working
// directory, and its texts still wait for their turn.
void queue_request(const FileRequest &r, DirRef *dir, FileDone done, FileHead head, const void *data,
                   unsigned size) {
    Item *it = append(item_file);
    it->req = r;
    size_t length = std::strlen(r.name);
    if (length >= sizeof it->req.name) length = sizeof it->req.name - 1;
    it->req.name[length] = '\0';
    std::memcpy(it->data, data, size);
    it->done = done;
    it->head = head;
    it->result.head_written = false;
    const bool reached = dir && dir_handle_reaches(&dir->handle, it->req.name);
    it->dir = reached ? dir : nullptr;
    it->req.dir = reached ? &dir->handle : nullptr;
    if (!reached) {
        run_file(it, main_chunk, true, false, false);
        publish(it, state_done);
        emit_finished();
        return;
    }
    ++dir->refs;
    publish(it, state_queued);
    emit_finished();
}

FileRequest request_for(RequestKind how, const char *name) {
    FileRequest r{};
    r.how = how;
    size_t length = std::strlen(name);
    if (length >= sizeof r.name) length = sizeof r.name - 1;
    std::memcpy(r.name, name, length);
    r.read_content = true;
    return r;
}

}  // namespace

void jobs_queue_file(const char *name, const DirIdentity *id, bool read_content, uint64_t size_hint,
                     FileDone done, const void *data, unsigned size) {
    FileRequest r = request_for(request_described, name);
    r.read_content = read_content;
    r.size_hint = size_hint;
    r.id_known = id != nullptr;
    if (id) r.id = *id;
    queue_request(r, working_dir(), done, nullptr, data, size);
}

void jobs_queue_request(const FileRequest &r, FileDone done, FileHead head, const void *data, unsigned size) {
    queue_request(r, working_dir(), done, head, data, size);
}

void jobs_queue_undescribed(const DirSearch *found, FileDone done, FileHead head, const void *data,
                            unsigned size) {
    queue_request(request_for(request_undescribed, found->entry.name), working_dir(found), done, head, data, size);
}

bool jobs_queue_look_up(const char *name, unsigned mask, FileDone done, const void *data, unsigned size) {
    DirRef *dir = working_dir();
    if (!dir || !dir_handle_reaches(&dir->handle, name)) return false;
    if (std::strlen(name) >= sizeof ring[0].req.name) return false;
    FileRequest r = request_for(request_look_up, name);
    r.look_up_mask = mask;
    queue_request(r, dir, done, nullptr, data, size);
    return true;
}

bool jobs_stop_asked() { return stop_asked.load(); }

unsigned jobs_late_wakeups() { return late_wakeups.load(); }

bool jobs_hold_text() { return running && is_main && !emitting && head < tail; }

void jobs_queue_text(FILE *stream, const char *text, size_t length) {
    if (length > text_ring_size / 4) {
        // Too long to hold: everything before it goes out first.
        jobs_drain();
        write_queued_text(stream, text, length);
        return;
    }
    for (;;) {
        // Texts are kept whole: one that would pass the end starts again at the front.
        size_t at = text_tail % text_ring_size;
        size_t skip = at + length > text_ring_size ? text_ring_size - at : 0;
        if (text_tail + skip + length - text_head <= text_ring_size) {
            text_tail += skip;
            at = text_tail % text_ring_size;
            std::memcpy(text_ring + at, text, length);
            Item *it = append(item_text);
            it->stream = stream;
            it->text_at = text_tail;
            it->text_length = length;
            text_tail += length;
            publish(it, state_done);
            return;
        }
        if (head == tail) {
            text_head = text_tail = 0;
            continue;
        }
        take_head();
    }
}

namespace {

// Waits until no worker reads a's directory.
void wait_for_read(Ahead *a) {
    if (a->state.load() != ahead_reading) return;
    queue_lock();
    // Said before the state is looked at again: the worker that ends the read looks at
    // it after, so one of the two sees the other.
    main_waiting.store(true);
    while (a->state.load() == ahead_reading)
        wait_on(0, wait_ms, [a] { return a->state.load() != ahead_reading; });
    main_waiting.store(false);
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
    release_dir(a->parent);
    a->parent = nullptr;
}

}  // namespace

unsigned jobs_read_ahead(const void *level, const char *names, const char *end, unsigned most) {
    if (!running || !is_main) return 0;
    // Only while a worker waits for work, so the walk is what the run waits for: while
    // all are busy, a directory one of them reads holds up the files it took.
    if (workers_idle.load() == 0) return 0;
    unsigned asked = 0;
    for (Ahead &a : aheads) {
        if (asked == most || names >= end) break;
        if (a.state.load() != ahead_free) continue;
        size_t length = std::strlen(names);
        if (length >= sizeof a.name) break;
        DirRef *dir = working_dir();
        if (!dir) break;
        ++dir->refs;
        a.parent = dir;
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

DirAhead *jobs_take_ahead(const void *level, const char *name, const DirIdentity *id) {
    if (!running) return nullptr;
    for (Ahead &a : aheads) {
        if (a.state.load() == ahead_free || a.taken || a.level != level || std::strcmp(a.name, name) != 0) continue;
        // Not taken by a worker yet: the walk reads it itself now, sooner than one would.
        if (claim_asked(&a, ahead_read))
            a.got = false;
        else
            wait_for_read(&a);
        // Only what was read of this very directory: one that changed since is read again.
        if (!a.got || !id || a.ahead.id.volume != id->volume || a.ahead.id.index != id->index) {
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

void jobs_drain() {
    if (!running || !is_main || emitting) return;
    while (head < tail) take_head();
    text_head = text_tail = 0;
}

void jobs_stop() {
    if (!running) return;
    stop_asked.store(true);
    queue_lock();
    queue_signal(1, true);
    while (workers_parked < workers_started)
        wait_on(0, wait_ms, [] { return workers_parked == workers_started; });
    queue_unlock();
    // The main thread is parked or is the caller: nothing is queued any more.
    running = false;
}
