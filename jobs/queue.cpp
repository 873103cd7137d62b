// The pipeline's ordered queue, the main thread's side: the walk (or the list reader)
// queues each file it would checksum, and every text it would write while files are
// outstanding, in one ring; the main thread, the only writer, takes finished items from
// the head, so every text and count comes out in the order and bytes of the serial run.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "crc/crc.h"
#include "jobs/jobs_impl.h"

namespace pipeline {

Item ring[ring_size];
uint64_t shown_tail = 0;
std::atomic<uint64_t> shown_hint{0};
uint64_t next_claim = 0;
bool running = false;
bool emitting = false;
std::atomic<bool> stop_asked{false};
std::atomic<unsigned> workers_started{0};
std::atomic<unsigned> workers_to_start{0};
std::atomic<unsigned> helpers_started{0}, helpers_to_start{0};
unsigned workers_parked = 0;
std::atomic<const void *> main_waits_for{nullptr};
thread_local bool is_main = false;
PipelineOutput output = {};
std::atomic<unsigned> late_wakeups{0};

namespace {

// The workers a run may grow to while its reads wait for the device (jobs_grow_to).
unsigned grow_to = 0;
// The workers that only read ranges the next run starts (jobs_range_helpers).
unsigned helpers_asked = 0;
// Files the rings read before the run may grow, and the share of them whose first read
// found its data not in memory (in quarters): a cold tree gives that at nearly every
// file. Files just written give it too while their pages are being written back, and
// more workers only slow a run whose files are in memory.
constexpr unsigned grow_after = 256;
constexpr unsigned grow_quarters = 3;
void grow_workers();

char text_ring[text_ring_size];
uint64_t head = 0, tail = 0;   // main thread only
unsigned unshown_files = 0;    // main thread only: files queued beyond shown_tail
size_t text_head = 0, text_tail = 0;  // bytes ever queued / taken, main thread only

DirRef dir_refs[dir_refs_size];
DirRef *current_dir = nullptr;
bool current_serial = false;  // no handle could be had for the working directory
// The walk's handle of the directory whose files come next, when it walks by handles.
DirHandle walk_dir{};

}  // namespace

void release_dir(DirRef *d) {
    if (!d || --d->refs) return;
    dir_handle_close(&d->handle);
}

namespace {

// A file read, in its turn: the display's count, then its continuation.
void finish_file(Item *it) {
    if (it->result.bytes && checksum_chunk_hook) checksum_chunk_hook(it->result.bytes);
    it->result.head_written = it->head_written;
    it->done(it->result, it->data);
}

// Writes the head item out: a text as it was queued, a file through its continuation.
void emit_head() {
    Item *it = &ring[head % ring_size];
    emitting = true;
    if (it->kind == item_text) {
        output.write_text(it->stream, text_ring + it->text_at % text_ring_size, it->text_length);
        text_head = it->text_at + it->text_length;
    } else if (it->kind == item_call) {
        it->call(it->data);
    } else {
        if (it->outcome == outcome_handed_back) run_file(it, main_chunk, read_at_head_whole);
        finish_file(it);
        release_dir(it->dir);
    }
    emitting = false;
    ++head;
}

// Lets the workers see every item queued so far.
void show_queued() {
    if (unshown_files == 0) return;
    if (grow_to > workers_started) {
        const uint64_t tried = reads_tried.load(std::memory_order_relaxed);
        const uint64_t waited = reads_waited.load(std::memory_order_relaxed);
        if (tried >= grow_after && waited * 4 >= tried * grow_quarters) grow_workers();
    }
    queue_lock();
    shown_tail = tail;
    shown_hint.store(tail, std::memory_order_relaxed);
    unshown_files = 0;
    queue_signal(channel_workers, false);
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
            run_file(it, main_chunk, size_unknown ? read_at_head : read_at_head_whole);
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
        main_waits_for.store(it);
        // Stragglers short of a batch are taken now.
        queue_signal(channel_workers, true);
        // Woken when the head's state moves on (its head may go out, or all of it) or a
        // range of a split file waits; the time-out also lets the display show that the
        // run goes on while a large file holds the head.
        const int seen = it->state.load();
        auto moved_on = [it, seen] { return it->state.load() != seen || range_waiting(it); };
        if (seen != state_done && !moved_on()) wait_for(channel_main, wait_ms, moved_on);
        main_waits_for.store(nullptr);
        queue_unlock();
        // Never with the lock held: a break parks the main thread here for good. A large
        // file read by the workers holds the head for long: a display still shows that
        // the run goes on.
        output.between();
    }
    emit_head();
}

// Writes out every finished item at the head without waiting; not from an item's own
// continuation, whose item is the head until it returns.
void emit_finished() {
    if (emitting) return;
    while (head < tail && ring[head % ring_size].state.load() == state_done) emit_head();
}

Item *append(ItemKind kind) {
    if (tail - head == ring_size) take_head();
    Item *it = &ring[tail % ring_size];
    it->kind = kind;
    return it;
}

void publish(Item *it, int state) {
    // Release, not a full fence: workers claim only what the lock has shown them, and the
    // fence cost the main thread as much as all else it does to queue a file.
    it->state.store(state, std::memory_order_release);
    ++tail;
    // A worker is woken for a show's worth; fewer wait until the main thread waits.
    if (state == state_queued && ++unshown_files >= show_size) show_queued();
}

}  // namespace

DirRef *working_dir(const DirSearch *reading) {
    // The serial run holds no handle: the main thread reads each file where it is found.
    if (!running) return nullptr;
    if (current_dir || current_serial) return current_dir;
    for (int attempt = 0; attempt < 2 && !current_dir; ++attempt) {
        for (DirRef &d : dir_refs) {
            if (d.refs) continue;
            if ((walk_dir.impl ? dir_handle_share(&walk_dir, &d.handle) : dir_handle_open(&d.handle, reading)) == 0) {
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

}  // namespace pipeline

using namespace pipeline;

unsigned default_jobs() {
    unsigned n = host_processors();
    return n < 1 ? 1 : n > 8 ? 8 : n;
}

unsigned default_jobs_most() {
    // A worker that waits for the device takes no processor: while they wait, twice as
    // many keep more reads in flight; beyond 16 the device is what the run waits for.
    const unsigned n = default_jobs();
    return n < 2 ? n : n * 2 > 16 ? 16 : n * 2;
}

void jobs_grow_to(unsigned most) { grow_to = most; }

unsigned default_range_helpers() {
    const unsigned n = host_processors(), own = default_jobs();
    return n > own + 1 ? n - own - 1 : 0;
}

void jobs_range_helpers(unsigned n) { helpers_asked = n; }

namespace pipeline {
namespace {

// A worker starts them, as the first starts the run's others (see hold_address_space),
// woken by the show that follows. Counted from now, as those of the start are.
void grow_workers() {
    const unsigned more = grow_to - workers_started;
    grow_to = 0;
    workers_started += more;
    workers_to_start.fetch_add(more);
}

}  // namespace
}  // namespace pipeline

void jobs_start(unsigned workers, const PipelineOutput &out) {
    is_main = true;
    unsigned most = grow_to;
    grow_to = 0;
    const unsigned helpers = helpers_asked;
    helpers_asked = 0;
    output = out;
    // A run after a stop (a test's) starts afresh; the workers of the last one stay parked.
    stop_asked.store(false);
    workers_started = 0;
    helpers_started = 0;
    workers_parked = 0;
    reads_tried.store(0);
    reads_waited.store(0);
    head = tail = shown_tail = next_claim = 0;
    shown_hint.store(0);
    unshown_files = 0;
    text_head = text_tail = 0;
    current_dir = nullptr;
    current_serial = false;
    dir_handle_close(&walk_dir);
    for (DirRef &d : dir_refs) {
        if (d.refs) dir_handle_close(&d.handle);
        d.refs = 0;
    }
    reset_splits();
    reset_aheads();
    // The ring's slots keep what a stopped run left in them: workers look only at slots
    // published since (below shown_tail), and touching all would cost a serial run its
    // pages.
    // 4096 looks at a state cost about what a wake-up does; with the pause each takes
    // longer, so fewer (a pause is some 10 to 140 cycles, by the processor).
    spin_processors = host_processors();
    spin_limit = spin_processors > 1 ? 1024 : 0;
    if (workers < 2) return;
    // The directory handles, the directories read ahead, the workers' files and the
    // ranges' files are descriptors a serial run never holds, beside the walk's levels:
    // where the process can hold few, they would run it out of them where a serial run
    // is not, and files would fail to open only because workers read them. There the run
    // stays serial. The reserve is for the main work's own.
    constexpr unsigned main_reserve = 16;
    auto spare_for = [](unsigned n) {
        if constexpr (!host_traits.dir_descriptors) return true;
        else
            return host_spare_descriptors(dir_refs_size + ahead_slots + walk_handle_levels + dir_closes_held + 2 * n +
                                          split_slots + main_reserve);
    };
    if (!spare_for(workers)) return;
    // The rings are sized for the most workers the run may grow to, which must have their
    // descriptors too. Only workers with rings tell when reads wait.
    if (most < workers || !spare_for(most)) most = workers;
    choose_rings(most);
    if (rings_used) grow_to = most;
    // A thread takes the main thread a tenth of a millisecond or more to start under a
    // hypervisor, a part of a short run worth having: the first worker starts the rest.
    workers_to_start.store(workers - 1);
    workers_started = workers;
    helpers_to_start.store(helpers);
    helpers_started = helpers;
    // Without hold_address_space: no other thread of the run runs yet.
    if (start_worker(worker, nullptr) != 0) {
        workers_to_start.store(0);
        workers_started = 0;
        helpers_to_start.store(0);
        helpers_started = 0;
    }
    // Without a worker the run is the serial one.
    running = workers_started > 0;
    // The walk's directories are closed by workers that wait for work.
    if constexpr (host_traits.dir_descriptors)
        if (running) dir_handles_hold_closes(true);
}

bool jobs_running() { return running; }

void jobs_directory_changed(const DirHandle *now) {
    // A queued call goes back where it was before its turn ends: the queue's directory
    // stays what the walk left it.
    if (!running || !is_main || emitting) return;
    release_dir(current_dir);
    current_dir = nullptr;
    current_serial = false;
    dir_handle_close(&walk_dir);
    if (now) (void)dir_handle_share(now, &walk_dir);
}

namespace {

// Whether a worker may read r in dir: a kind opened by name, which dir's handle reaches.
bool travels(const FileRequest &r, const DirRef *dir) {
    return dir && r.how != request_search_entry && r.how != request_opened && dir_handle_reaches(&dir->handle, r.name);
}

// Nothing waits to be written before a file queued now (always so in the serial run, or
// a stopped one), or the main thread writes an item's texts, which go straight out.
bool at_head() { return head == tail || emitting || !running; }

// Reads the request of it, a slot of its own, at once on the main thread, and calls done.
// At the head its head goes out once it is open, before the long read, as the serial run
// writes it; behind queued files it would come too soon.
void read_at_once(Item *it, FileDone done, FileHead head_fn, const void *data, unsigned size) {
    std::memcpy(it->data, data, size);
    it->dir = nullptr;
    it->req.dir = nullptr;
    it->done = done;
    it->head = head_fn;
    it->head_written = false;
    is_main = true;
    run_file(it, main_chunk, at_head() ? read_at_head_whole : read_on_main);
    finish_file(it);
}

// Queues a request at the ring's tail, in dir when a worker can reach it there. Else the
// main thread reads it at once, with the same read routine, and done follows in its turn:
// now (read_at_once) at the head, or when the caller can't wait (now).
void queue_request(const FileRequest &r, DirRef *dir, FileDone done, FileHead head_fn, const void *data,
                   unsigned size, bool now = false) {
    const bool reached = !now && travels(r, dir);
    if (!reached && (now || at_head())) {
        Item own;
        own.req = r;
        read_at_once(&own, done, head_fn, data, size);
        return;
    }
    Item *it = append(item_file);
    it->req = r;
    std::memcpy(it->data, data, size);
    it->done = done;
    it->head = head_fn;
    it->head_written = false;
    it->dir = reached ? dir : nullptr;
    it->req.dir = reached ? &dir->handle : nullptr;
    if (reached) {
        ++dir->refs;
        publish(it, state_queued);
    } else {
        run_file(it, main_chunk, read_on_main);
        publish(it, state_done);
    }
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

void jobs_queue_entry(DirSearch *found, const char *name, bool read_content, uint64_t size_hint, FileDone done,
                      const void *data, unsigned size) {
    DirRef *dir = found ? working_dir() : nullptr;
    if (found && !(dir && dir_handle_reaches(&dir->handle, name)) && at_head()) {
        // Read now, through the search, which may hold it open: only what that open needs,
        // as this is every file of the serial run.
        Item own;
        FileRequest &r = own.req;
        r.how = request_search_entry;
        r.search = found;
        r.read_content = read_content;
        r.size_hint = size_hint;
        std::memcpy(r.name, name, std::strlen(name) + 1);
        read_at_once(&own, done, nullptr, data, size);
        return;
    }
    FileRequest r = request_for(request_described, name);
    r.read_content = read_content;
    r.size_hint = size_hint;
    if (travels(r, dir)) {
        // What the search's entry was when it was described, where the host can tell: the
        // worker's open tells that the file is still that one.
        if constexpr (host_traits.dir_descriptors) r.id_known = search_entry_identity(found, &r.id) == 0;
    } else if (found) {
        r.how = request_search_entry;  // behind queued files: read now all the same
        r.search = found;
    }
    queue_request(r, dir, done, nullptr, data, size);
}

void jobs_queue_request(const FileRequest &r, FileDone done, FileHead head, const void *data, unsigned size) {
    queue_request(r, working_dir(), done, head, data, size);
}

void jobs_queue_now(const FileRequest &r, FileDone done, FileHead head, const void *data, unsigned size) {
    queue_request(r, nullptr, done, head, data, size, true);
}

void jobs_read_into(const FileRead &read, const void *data) { **static_cast<FileRead *const *>(data) = read; }

void jobs_queue_undescribed(const DirSearch *found, FileDone done, FileHead head, const void *data,
                            unsigned size) {
    queue_request(request_for(request_undescribed, found->entry.name), working_dir(found), done, head, data, size);
}

bool jobs_queue_look_up_unless(const char *name, unsigned mask, uint32_t listed_size, const FileTime &listed_time,
                               int (*equal)(const FileTime &listed, const FileTime &now), FileDone done,
                               const void *data, unsigned size) {
    DirRef *dir = working_dir();
    if (!dir || !dir_handle_reaches(&dir->handle, name)) return false;
    if (std::strlen(name) >= sizeof ring[0].req.name) return false;
    FileRequest r = request_for(request_look_up, name);
    r.look_up_mask = mask;
    r.unless_as_listed = equal;
    r.listed_size = listed_size;
    r.listed_time = listed_time;
    queue_request(r, dir, done, nullptr, data, size);
    return true;
}

bool jobs_queue_look_up(const char *name, unsigned mask, FileDone done, const void *data, unsigned size) {
    return jobs_queue_look_up_unless(name, mask, 0, FileTime{}, nullptr, done, data, size);
}

bool jobs_stop_asked() { return stop_asked.load(); }

unsigned jobs_late_wakeups() { return late_wakeups.load(); }

bool jobs_hold_text() { return running && is_main && !emitting && head < tail; }

void jobs_queue_text(FILE *stream, const char *text, size_t length) {
    if (length > text_ring_size / 4) {
        // Too long to hold: everything before it goes out first.
        jobs_drain();
        output.write_text(stream, text, length);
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

void jobs_queue_call(void (*fn)(const void *data), const void *data, unsigned size) {
    if (!running || !is_main || emitting || head == tail || size > job_data_size) {
        if (size > job_data_size) jobs_drain();
        fn(data);
        return;
    }
    Item *it = append(item_call);
    it->call = fn;
    std::memcpy(it->data, data, size);
    publish(it, state_done);
}

void jobs_drain() {
    if (!running || !is_main || emitting) return;
    while (head < tail) take_head();
    text_head = text_tail = 0;
}

namespace {

// most_ms 0: for as long as it takes.
bool stop_workers(unsigned most_ms) {
    if (!running) return true;
    stop_asked.store(true);
    const uint64_t until = host_milliseconds() + most_ms;
    queue_lock();
    queue_signal(channel_workers, true);
    queue_signal(channel_helpers, true);
    auto all_parked = [] { return workers_parked == workers_started + helpers_started; };
    while (!all_parked() && (most_ms == 0 || host_milliseconds() < until))
        wait_for(channel_main, wait_ms, all_parked, most_ms != 0);
    const bool parked = all_parked();
    queue_unlock();
    // The main thread is parked or is the caller: nothing is queued any more.
    running = false;
    if constexpr (host_traits.dir_descriptors) dir_handles_hold_closes(false);
    return parked;
}

}  // namespace

void jobs_stop() { (void)stop_workers(0); }

bool jobs_stop_within(unsigned ms) { return stop_workers(ms ? ms : 1); }
