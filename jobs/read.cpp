// The pipeline's one read routine, on a worker or on the main thread: a request opened,
// read whole or in ranges by several threads, checksummed and described, through the
// reader table (the host's, or a test's fake). Writes only the result of the request.
#include <atomic>
#include <cstring>

#include "crc/crc.h"
#include "jobs/jobs_impl.h"

namespace pipeline {

unsigned spin_limit = 0;
unsigned spin_processors = 0;
// Where a cache line begins, as every chunk: the checksum's widest loads then never
// straddle two lines, which costs the serial read some 5 % where the linker leaves the
// buffer in the middle of one.
alignas(chunk_alignment) unsigned char main_chunk[chunk_size];
std::atomic<unsigned> splits_open{0};

namespace {

// Bytes the main thread has told the display of the file it reads now.
uint64_t main_told = 0;

struct Split {
    bool active;
    Item *item;
    ReadHandle handle;
    uint64_t size, range;
    unsigned count, next, finished;
    bool broken;  // a range ended short or failed: the file changed while it was read
    uint32_t crcs[max_ranges];
};
Split splits[split_slots];  // under the lock, but for what a range's reader owns
unsigned split_waiters = 0;  // workers waiting for a free slot; under the lock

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
void read_whole(FileRead &r, const FileFound &found, ReadHandle *h, unsigned char *chunk) {
    r.opened = true;
    if (!found.content) return;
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

}  // namespace

void mark_opened(Item *it) {
    it->state.store(state_opened);
    if (main_waits_for.load() == it) {
        queue_lock();
        queue_signal(channel_main, false);
        queue_unlock();
    }
}

void mark_done(Item *it) {
    it->state.store(state_done);
    if (main_waits_for.load() == it) {
        queue_lock();
        queue_signal(channel_main, false);
        queue_unlock();
    }
}

namespace {

struct RangeContext {
    ReadHandle *h;
    uint64_t at;
};

RangeRead read_range(void *context, void *buf, size_t size, size_t *got) {
    RangeContext *c = static_cast<RangeContext *>(context);
    // The main thread reads ranges while it waits for the head: a break, which waits
    // for it, must not wait for a range of a huge file, nor the display.
    if (is_main) output.between();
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
        read_whole(it->result, it->found, &sp->handle, chunk);
    } else {
        r.failed = true;
    }
    pipeline_reader.close(&sp->handle);
    queue_lock();
    sp->active = false;
    splits_open.fetch_sub(1, std::memory_order_relaxed);
    if (split_waiters) queue_signal(channel_workers, true);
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

// Whether the thread that waits for head (nullptr: any thread) reads a range of sp now:
// one is left, and for the main thread waiting for head it is of the head's own file or
// short, since a long range of a later file would hold up the head.
bool range_for(const Split &sp, const Item *head) {
    constexpr uint64_t short_range = 8u << 20;
    return sp.active && sp.next < sp.count && (!head || sp.item == head || sp.range <= short_range);
}

}  // namespace

bool read_a_range(unsigned char *chunk, const Item *head) {
    for (Split &sp : splits) {
        if (!range_for(sp, head)) continue;
        const unsigned i = sp.next++;
        queue_unlock();
        run_range(&sp, i, chunk);
        queue_lock();
        return true;
    }
    return false;
}

bool range_waiting(const Item *head) {
    for (const Split &sp : splits)
        if (range_for(sp, head)) return true;
    return false;
}

namespace {

// A free split slot, under the lock; while both are busy the worker reads their ranges,
// or waits for the last of them to be read. A large file read by one worker alone
// would hold up the head for as long as the whole pool takes for several.
Split *wait_for_split(unsigned char *chunk) {
    for (;;) {
        if (Split *sp = take_split()) return sp;
        if (stop_asked.load()) return nullptr;
        if (read_a_range(chunk)) continue;
        ++split_waiters;
        wait_for(channel_workers, 100, [] { return take_split() != nullptr || stop_asked.load() || range_waiting(); });
        --split_waiters;
    }
}

}  // namespace

// Before the main thread waits for its content, as a serial run writes it before the
// checksum.
void write_head(Item *it) {
    if (!it->head || it->head_written) return;
    // Everything before it is out: its texts go straight out too.
    const bool was_emitting = emitting;
    emitting = true;
    it->head(it->result, it->data);
    emitting = was_emitting;
    it->head_written = true;
}

void run_file(Item *it, unsigned char *chunk, ReadBy by) {
    const bool on_main = by != read_by_worker;
    const bool may_split = by == read_by_worker || by == read_at_head;
    reset_result(it);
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
        if (by != read_on_main) write_head(it);
    } else {
        mark_opened(it);
    }
    if (o != open_done) {
        mark_done(it);
        return;
    }
    uint64_t size = pipeline_reader.open_size(&h);
    if (may_split && split_at_open(it, size) && jobs_reads_in_parallel(pipeline_reader.file_system(&h))) {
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
            queue_signal(channel_workers, true);
            queue_signal(channel_helpers, true);
            // The main thread reads ranges too while it waits for the head.
            if (main_waits_for.load()) queue_signal(channel_main, false);
        }
        queue_unlock();
        if (sp) return;  // the worker takes its ranges with the others
    }
    read_whole(it->result, it->found, &h, chunk);
    pipeline_reader.close(&h);
    mark_done(it);
}

bool look_up_request(const FileRequest &r, const DirHandle *dir, FileRead *read, FileFound *found, FileKnown *known) {
    DirEntry &e = read->entry;
    DirIdentity id;
    bool id_known = false, plain = false;
    uint64_t size = 0;
    read->look_up = look_up_in_directory(dir, r.name, r.look_up_mask, &e, &id, &id_known, &plain, &size);
    if (read->look_up != 0 || (e.attrib & (attr_device | attr_directory | attr_volume))) return false;
    if (r.unless_as_listed && !e.large && e.size == r.listed_size && e.time.known && r.listed_time.known &&
        r.unless_as_listed(r.listed_time, e.time) == 0) {
        read->as_listed = true;
        return false;
    }
    found->content = e.size != 0 || e.large;
    found->size = e.size;
    // A plain file just looked at is opened as the serial check opens it.
    *known = FileKnown{plain ? known_plain : known_described, id_known, id, size};
    return true;
}

void reset_result(Item *it) {
    it->result = FileRead{};
    it->outcome = outcome_read;
}

bool split_at_open(const Item *it, uint64_t size) {
    return it->found.content && workers_started > 1 && size >= split_from &&
           static_cast<uint32_t>(size) == static_cast<uint32_t>(it->found.size);
}

OpenPlan plan_open_of(const FileRequest &r, const DirHandle *dir, FileRead *read, FileFound *found, const char **name,
                      FileKnown *known) {
    found->content = r.read_content;
    found->size = r.size_hint;
    *name = r.name;
    switch (r.how) {
    case request_undescribed:
        *known = FileKnown{known_recorded, false, {}, 0};
        return plan_open;
    case request_look_up:
        if (!look_up_request(r, dir, read, found, known)) return plan_nothing;
        *name = read->entry.name;
        return plan_open;
    case request_described:
        // A name read on the main thread where no handle reaches it is all that is known.
        *known = r.dir ? FileKnown{known_described, r.id_known, r.id, 0} : FileKnown{known_name, false, {}, 0};
        return plan_open;
    case request_search_entry:
    case request_opened:
        break;
    }
    return plan_other;
}

namespace {

// The host's open of a request: a look-up first when it asks for one; anything but a
// regular file is never opened (opening a FIFO lets a writer that waits go on).
OpenResult host_open(const FileRequest &r, FileRead *read, FileFound *found, ReadHandle *h) {
    static const DirHandle working{};
    const DirHandle *dir = r.dir ? r.dir : &working;
    const char *name;
    FileKnown known;
    switch (plan_open_of(r, dir, read, found, &name, &known)) {
    case plan_nothing:
        return open_refused;
    case plan_other:
        if (r.how == request_search_entry) return open_entry(r.search, h) == 0 ? open_done : open_refused;
        *h = r.handle;
        return h->impl ? open_done : open_refused;
    case plan_open:
        break;
    }
    if (r.how != request_undescribed) return open_in_directory(r.dir ? dir : nullptr, name, known, h);
    OpenResult o = open_in_directory(dir, name, known, h, &read->size, &read->time);
    read->gone = o == open_gone;
    read->unknown = o == open_unknown;
    found->content = read->size != 0;
    found->size = read->size;
    return o;
}

}  // namespace

bool to_be_split(const Item *it) {
    return it->req.how == request_described && it->req.read_content && it->req.size_hint >= split_from;
}

void reset_splits() {
    for (Split &sp : splits) sp.active = false;
    split_waiters = 0;
    splits_open.store(0);
}

}  // namespace pipeline

bool jobs_reads_in_parallel(FileSystemKind kind) { return kind == fs_local; }

const PipelineReader host_pipeline_reader = {
    pipeline::host_open, checksum_stream_using, read_chunk_at, read_open_size, read_end_position, read_rewind,
    close_read, read_file_system,
};
PipelineReader pipeline_reader = host_pipeline_reader;
