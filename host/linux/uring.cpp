// The Linux backend's ring of opens and reads (io_uring, through liburing): per file an
// open relative to its directory's descriptor straight into a slot of the ring's own file
// table, linked to the first read into the slot's chunk, and a close of the slot when it
// is done. The process's descriptor table is never touched, so workers
// that open files by the thousand don't take turns at its lock, and one system call a
// round hands over the steps of all the slots.
//
// It gives what open_in_directory and the reads of a handle give, or hands the file back:
// whatever goes otherwise than the plain way (an open or a status call that fails, a file
// that is no longer the regular file described) the caller opens again its own way, which
// finds the same and tells it as always; that is rare, and keeps one place that knows
// what each failure means.
#include <fcntl.h>
#include <liburing.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "host/host.h"
#include "host/posix/posix_impl.h"

namespace {

// Every ring is set up the same way: used by the thread that made it alone, its
// completions run when that thread asks for them (not on an interrupt of its work), and a
// request that fails to start doesn't stop the ones queued behind it, which would leave
// the loop waiting for completions that never come.
constexpr unsigned setup_flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_SUBMIT_ALL;
// The kernel threads a ring may hand blocking work to (the reads and opens that a cold
// cache makes wait for the device). Unbounded, a cold tree of small files had some 8 of
// them a ring, 80 to 130 in all, contending for the block layer's lock and the file
// table's: none faster than two, which let one file's open wait beside another's read.
constexpr unsigned ring_kernel_workers = 2;
// The open, read and close of every slot in one round, and room to spare.
constexpr unsigned sq_entries = 4 * file_ring_slots;

enum RingState { ring_untried, ring_works, ring_refused };
std::atomic<int> state{ring_untried};

// Rings freed so far. A new ring's queues may be mapped where a freed ring's were (of
// another worker, whose ring failed): the free counts here before the kernel unmaps them
// and a new ring reads the count once mapped, so what the old ring's thread wrote there
// is ordered before the new ring's writes, as the kernel orders them. liburing maps and
// unmaps with system calls of its own, which ThreadSanitizer does not see: without this
// it takes the new ring's first writes for a race with the old ring's last ones.
std::atomic<unsigned> rings_freed{0};

bool set_up(io_uring *ring, unsigned entries) {
    io_uring_params p;
    std::memset(&p, 0, sizeof p);
    p.flags = setup_flags;
    if (io_uring_queue_init_params(entries, ring, &p) != 0) return false;
    (void)rings_freed.load(std::memory_order_acquire);
    return true;
}

// A ring that can be set up with the flags, registers a sparse file table, knows every
// operation the reader sends and completes a request: where io_uring is missing, disabled,
// filtered or too old, one of these fails.
bool probe() {
    io_uring ring;
    if (!set_up(&ring, 8)) return false;
    bool works = io_uring_register_files_sparse(&ring, 2) == 0;
    if (works) {
        io_uring_probe *p = io_uring_get_probe_ring(&ring);
        works = p != nullptr;
        for (int op : {IORING_OP_OPENAT, IORING_OP_READ, IORING_OP_CLOSE, IORING_OP_ASYNC_CANCEL})
            works = works && io_uring_opcode_supported(p, op);
        if (p) io_uring_free_probe(p);
    }
    if (works) {
        io_uring_sqe *sqe = io_uring_get_sqe(&ring);
        io_uring_prep_nop(sqe);
        io_uring_cqe *cqe = nullptr;
        works = io_uring_submit_and_wait(&ring, 1) == 1 && io_uring_peek_cqe(&ring, &cqe) == 0 && cqe->res == 0;
    }
    io_uring_queue_exit(&ring);
    return works;
}

enum Step : unsigned { step_open = 1, step_read, step_close, step_cancel };
constexpr unsigned step_bits = 3;

uint64_t tag(unsigned slot, Step step) { return (static_cast<uint64_t>(slot) << step_bits) | step; }

}  // namespace

static bool file_ring_usable() {
    int s = state.load();
    if (s == ring_untried) {
        int expected = ring_untried;
        state.compare_exchange_strong(expected, probe() ? ring_works : ring_refused);
        s = state.load();
    }
    return s == ring_works;
}

static void file_ring_forbid() { state.store(ring_refused); }

static bool file_rings_at_once() {
    const char *asked = std::getenv("SUMLARK_RINGS_AT_ONCE");
    return asked && std::strcmp(asked, "1") == 0;
}

namespace {

struct Slot {
    RingFile *file;  // nullptr: free
    unsigned pending;  // completions still to come
    bool finished;     // the caller was told it is done: only completions are left
    bool installed;    // the file may be in the slot: a close is owed
    bool reading;
    bool got_data;
    int open_result;
    uint64_t size;      // at the open
    uint64_t position;  // bytes read
    size_t asked;       // by the read in flight
    bool asked_nowait;  // the read in flight takes only what is in memory
    unsigned retries;
    unsigned char *chunk;
};

}  // namespace

struct FileRing {
    io_uring ring;
    size_t chunk_size;
    unsigned char *chunks;
    Slot slots[file_ring_slots];
    unsigned busy;  // slots not free
    const RingClient *client;
    // The directory whose file system refused a read only from memory: its files are read
    // the plain way from the first read on.
    int plain_dir;
    // A call of the ring failed as a whole: its files went back to the caller, and it
    // takes none again. The kernel may still write into its chunks, which are never freed.
    bool broken;
    FileRing *next_kept;  // broken, in the list of rings held to the run's end
    unsigned failed_calls;  // in a row, each of which the kernel may take the next time
};

static FileRing *file_ring_make(size_t chunk_size) {
    // The chunks, the ring's queues as the kernel maps them, its slots, and the caller's
    // share beside them: under an address space limit they must not take the room the
    // main thread's stack grows into (the worker then reads with its thread alone).
    constexpr uint64_t queues = sq_entries * (sizeof(io_uring_sqe) + 2 * sizeof(io_uring_cqe) + 8) + (64u << 10);
    if (!file_ring_usable() || !address_room_for(file_ring_slots * chunk_size + sizeof(FileRing) + queues))
        return nullptr;
    FileRing *r = static_cast<FileRing *>(std::calloc(1, sizeof(FileRing)));
    if (!r) return nullptr;
    r->chunk_size = chunk_size;
    r->chunks = static_cast<unsigned char *>(std::malloc(file_ring_slots * chunk_size));
    if (!r->chunks || !set_up(&r->ring, sq_entries)) {
        std::free(r->chunks);
        std::free(r);
        return nullptr;
    }
    if (io_uring_register_files_sparse(&r->ring, file_ring_slots) != 0) {
        io_uring_queue_exit(&r->ring);
        std::free(r->chunks);
        std::free(r);
        return nullptr;
    }
    // A kernel without the bound (before 5.15) keeps its own: the ring works all the same.
    unsigned most[2] = {ring_kernel_workers, 0};
    (void)io_uring_register_iowq_max_workers(&r->ring, most);
    // Not touched here: the kernel's reads fill them, and a ring of a few small files
    // doesn't pay for pages it never uses (their number is bounded all the same).
    for (unsigned i = 0; i < file_ring_slots; ++i) r->slots[i].chunk = r->chunks + chunk_size * i;
    r->plain_dir = -1;
    return r;
}

namespace {

// Broken rings, held here whole to the run's end: the kernel may still complete their
// reads into their chunks and their completion queue, and a ring mapped anew where a
// freed one lay would take over memory that a read of the old one could still write. Held,
// they stay the process's own, reachable, not memory it lost. A run has at most one ring
// a worker, and after the first break no new one.
std::atomic<FileRing *> kept_rings{nullptr};

}  // namespace

static void file_ring_free(FileRing *r) {
    if (!r) return;
    if (r->broken) {
        r->next_kept = kept_rings.load(std::memory_order_relaxed);
        while (!kept_rings.compare_exchange_weak(r->next_kept, r, std::memory_order_relaxed)) {
        }
        return;
    }
    rings_freed.fetch_add(1, std::memory_order_release);
    io_uring_queue_exit(&r->ring);
    std::free(r->chunks);
    std::free(r);
}

static bool file_ring_broken(const FileRing *r) { return r->broken; }

namespace {

// A call of the ring that failed, and may do otherwise the next time (interrupted, the
// kernel short of memory for now, completions not yet taken): tried again this often in a
// row before the ring counts as failed. Any other failure is final at once.
constexpr unsigned call_retries = 64;
// A read interrupted or not ready is asked again this often before the thread reads it.
constexpr unsigned read_retries = 16;

bool passing(int res) { return res == -EINTR || res == -EAGAIN || res == -EBUSY; }

// What a call of the ring gave: false when the ring has failed as a whole.
bool call_went(FileRing *r, int res) {
    if (res >= 0 || res == -ETIME) {
        r->failed_calls = 0;
        return true;
    }
    if (passing(res) && ++r->failed_calls < call_retries) return true;
    r->broken = true;
    // Nor will the next ring do better: the rest of the run reads with its threads.
    file_ring_forbid();
    return false;
}

// Hands what is queued to the kernel. false: the ring has failed.
bool submit(FileRing *r) {
    while (!r->broken) {
        const int res = io_uring_submit(&r->ring);
        if (!call_went(r, res)) return false;
        if (res >= 0) return true;
    }
    return false;
}

// A free entry of the submission queue: when all are taken, what is queued goes in first.
// nullptr: the ring has failed (or the kernel takes nothing), and nothing is queued.
io_uring_sqe *entry(FileRing *r) {
    if (r->broken) return nullptr;
    io_uring_sqe *sqe = io_uring_get_sqe(&r->ring);
    for (unsigned tries = 0; !sqe && tries < call_retries; ++tries) {
        if (!submit(r)) return nullptr;
        sqe = io_uring_get_sqe(&r->ring);
    }
    if (!sqe) {
        r->broken = true;
        file_ring_forbid();
    }
    return sqe;
}

int dir_fd(const RingFile *f) { return *static_cast<const int *>(f->dir->impl); }

// As the thread's open does it: a final link followed only where the search that
// described the file followed it; non-blocking, so a FIFO put in the file's place can't
// hold the run. A slot of the ring's own table is never inherited by a child: O_CLOEXEC
// is refused there.
int open_flags(const RingFile *f) {
    return O_RDONLY | O_NONBLOCK | O_NOCTTY | (f->known.what == known_described ? 0 : O_NOFOLLOW);
}
int status_flags(const RingFile *f) { return f->known.what == known_described ? 0 : AT_SYMLINK_NOFOLLOW; }

// The status of the name just opened, by the same name: a slot of the ring's table takes
// no status call of its own, and the ring's own one runs on a kernel thread of its pool,
// which costs more than the call. It tells the kind, the identity and the size the
// thread's open reads from its descriptor. Called on the ring's thread, it touches no
// descriptor table either.
bool status_of(const RingFile *f, struct stat *st) {
    return posix_calls.status_at(dir_fd(f), f->name, st, status_flags(f)) == 0 && S_ISREG(st->st_mode);
}

// A file's first read takes only what is in memory: one that finds nothing there tells
// the caller that reads wait for the device (and is asked again to wait).
void queue_read(FileRing *r, unsigned i, bool nowait = false) {
    Slot &s = r->slots[i];
    io_uring_sqe *sqe = entry(r);
    if (!sqe) return;
    s.asked = r->chunk_size;
    s.asked_nowait = nowait;
    io_uring_prep_read(sqe, static_cast<int>(i), s.chunk, static_cast<unsigned>(s.asked), s.position);
    if (nowait) sqe->rw_flags = RWF_NOWAIT;
    sqe->flags |= IOSQE_FIXED_FILE;
    io_uring_sqe_set_data64(sqe, tag(i, step_read));
    ++s.pending;
}

// The ring's open goes through the tests' seam of the system's calls on a name as the
// thread's open does: a fault there is what the thread's open would meet.
bool open_faulted(const RingFile *f) { return name_call_fault && name_call_fault(f->name, name_open) != 0; }

void start(FileRing *r, unsigned i, RingFile *f) {
    Slot &s = r->slots[i];
    unsigned char *chunk = s.chunk;
    std::memset(&s, 0, sizeof s);
    s.chunk = chunk;
    s.file = f;
    s.reading = f->content != ring_no_content;
    ++r->busy;
    const int dir = dir_fd(f);
    // The open and its read go in with the same submission, or the read would not wait
    // for the open.
    if (io_uring_sq_space_left(&r->ring) < 2 && !submit(r)) return;
    io_uring_sqe *sqe = entry(r);
    if (!sqe) return;
    io_uring_prep_openat_direct(sqe, dir, f->name, open_flags(f), 0, i);
    // A failed open cancels the read after it.
    if (s.reading) sqe->flags |= IOSQE_IO_LINK;
    io_uring_sqe_set_data64(sqe, tag(i, step_open));
    s.pending = 1;
    if (s.reading) queue_read(r, i, dir != r->plain_dir);
}

void queue_close(FileRing *r, unsigned i) {
    Slot &s = r->slots[i];
    if (!s.installed) return;
    s.installed = false;
    io_uring_sqe *sqe = entry(r);
    if (!sqe) return;
    io_uring_prep_close_direct(sqe, i);
    io_uring_sqe_set_data64(sqe, tag(i, step_close));
    ++s.pending;
}

void finish(FileRing *r, unsigned i, RingEnd how, uint64_t end) {
    Slot &s = r->slots[i];
    if (s.finished) return;
    s.finished = true;
    queue_close(r, i);
    r->client->done(r->client->context, s.file, how, end);
}

void handle_read(FileRing *r, unsigned i, int res);

// The open is in: the verdict the thread's open would give. Its read, when it has one,
// comes after it.
void judge(FileRing *r, unsigned i) {
    Slot &s = r->slots[i];
    const RingFile *f = s.file;
    struct stat st;
    bool same = s.open_result >= 0 && status_of(f, &st);
    if (same && f->known.what == known_described && f->known.id_known)
        same = is_identity(st, f->known.id);
    if (!same) {
        finish(r, i, ring_handed_back, 0);
        return;
    }
    s.size = f->known.what == known_plain ? f->known.size : static_cast<uint64_t>(st.st_size);
    s.file->time = status_time(st);
    if (!r->client->opened(r->client->context, s.file, s.size)) {
        finish(r, i, ring_handed_back, 0);
        return;
    }
    if (!s.reading || (f->content == ring_content_unless_empty && s.size == 0)) finish(r, i, ring_read, s.size);
}

// A read that failed for the way it was asked, not for the file: a file system that
// can't read "only what is in memory" (tmpfs, overlayfs, squashfs, erofs, FUSE say
// EOPNOTSUPP), a flag or a kind of read it doesn't take (EINVAL, EBADF), or nothing there
// yet (EAGAIN). Read another way, the same file gives its bytes.
bool refused_this_way(int res) { return res == -EOPNOTSUPP || res == -EINVAL || res == -EBADF || res == -EAGAIN; }

void handle_read(FileRing *r, unsigned i, int res) {
    Slot &s = r->slots[i];
    if (s.asked_nowait && refused_this_way(res)) {
        if (res == -EAGAIN) {
            r->client->waited(r->client->context);
        } else {
            // The file system takes no such reads: its next files are asked the plain
            // way at once, not refused one by one.
            r->plain_dir = dir_fd(s.file);
        }
        queue_read(r, i);
        return;
    }
    if (res == -EINTR || res == -EAGAIN) {
        // Not there yet: asked again, a few times, before the thread's own read, which
        // waits for it, takes over.
        if (++s.retries < read_retries) {
            queue_read(r, i);
            return;
        }
    }
    if (refused_this_way(res) || res == -EINTR) {
        // The ring can't read it: the thread reads it its own way, from its start.
        finish(r, i, ring_handed_back, 0);
        return;
    }
    if (res < 0) {
        finish(r, i, ring_read_failed, 0);
        return;
    }
    if (res == 0) {
        // An empty first read is a file that can't be read; a later one ends it, at the
        // end its status shows now (it may have been cut below where the reads stopped).
        if (!s.got_data) {
            finish(r, i, ring_read_failed, 0);
            return;
        }
        struct stat st;
        finish(r, i, ring_read, status_of(s.file, &st) ? static_cast<uint64_t>(st.st_size) : s.position);
        return;
    }
    const size_t n = static_cast<size_t>(res);
    s.got_data = true;
    s.position += n;
    r->client->data(r->client->context, s.file, s.chunk, n);
    // As the thread's reads: a short read that reaches the size at the open is the end.
    if (n < s.asked && s.position >= s.size) {
        finish(r, i, ring_read, s.position);
        return;
    }
    queue_read(r, i);
}

void complete(FileRing *r, uint64_t data, int res) {
    const Step step = static_cast<Step>(data & ((1u << step_bits) - 1));
    // A cancel that found nothing left to cancel, or could not cancel a read that waits:
    // the wait for the slots' completions is bounded either way (cancel_all).
    if (step == step_cancel) return;
    const unsigned i = static_cast<unsigned>(data >> step_bits);
    Slot &s = r->slots[i];
    --s.pending;
    if (!s.finished) {
        switch (step) {
        case step_open:
            s.open_result = res;
            if (res >= 0) s.installed = true;
            judge(r, i);
            break;
        case step_read:
            handle_read(r, i, res);
            break;
        default:
            // A close that failed left the slot empty all the same, or the next open into
            // it replaces what it holds.
            break;
        }
    } else if (step == step_open && res >= 0) {
        // Opened after all while a stop cancelled the rest: the slot is closed again.
        s.installed = true;
        queue_close(r, i);
    }
    if (s.finished && s.pending == 0) {
        s.file = nullptr;
        --r->busy;
    }
}

// Submits what is queued, waits for at least one completion (or a short time, so a stop
// is seen) and handles every completion there is. A call that fails again and again, or
// once for good, leaves the ring broken.
void round(FileRing *r) {
    if (r->broken) return;
    io_uring_cqe *cqe = nullptr;
    struct __kernel_timespec wait = {0, 10 * 1000 * 1000};
    const int res = io_uring_submit_and_wait_timeout(&r->ring, &cqe, 1, &wait, nullptr);
    unsigned head, seen = 0;
    io_uring_for_each_cqe(&r->ring, head, cqe) {
        complete(r, io_uring_cqe_get_data64(cqe), cqe->res);
        ++seen;
    }
    io_uring_cq_advance(&r->ring, seen);
    // Completions taken are progress: only calls that fail with nothing to show count.
    (void)call_went(r, seen ? 0 : res);
}

// Every file not yet done goes back to the caller, which reads it its own way: the ring
// failed as a whole. Its slots are never used again.
void hand_back_all(FileRing *r) {
    for (Slot &s : r->slots) {
        if (!s.file) continue;
        if (!s.finished) {
            s.finished = true;
            r->client->done(r->client->context, s.file, ring_handed_back, 0);
        }
        s.file = nullptr;
    }
    r->busy = 0;
}

// How long a stop waits for the kernel to give back what was cancelled: a read that waits
// on a file system that never answers is never given back, and the stop must not wait
// for it. The ring is then broken, its reads left to the kernel.
constexpr unsigned cancel_wait_rounds = 20;  // of at most 10 ms each

// Cancels everything in flight and waits until the ring has it all back, every slot
// closed, told to nobody.
void cancel_all(FileRing *r) {
    for (Slot &s : r->slots)
        if (s.file) s.finished = true;
    for (unsigned i = 0; i < file_ring_slots; ++i) {
        Slot &s = r->slots[i];
        if (s.file && s.pending == 0) {
            s.file = nullptr;
            --r->busy;
        } else if (s.file) {
            queue_close(r, i);
        }
    }
    if (r->busy) {
        if (io_uring_sqe *sqe = entry(r)) {
            io_uring_prep_cancel64(sqe, 0, IORING_ASYNC_CANCEL_ANY | IORING_ASYNC_CANCEL_ALL);
            io_uring_sqe_set_data64(sqe, step_cancel);
        }
    }
    for (unsigned rounds = 0; r->busy && !r->broken && rounds < cancel_wait_rounds; ++rounds) round(r);
    // The closes of the last slots.
    if (!r->busy) (void)submit(r);
    if (r->busy) {
        r->broken = true;
        for (Slot &s : r->slots) s.file = nullptr;
        r->busy = 0;
    }
}

}  // namespace

static void file_ring_run(FileRing *r, const RingClient &client) {
    r->client = &client;
    bool more = true;
    for (;;) {
        if (client.stop(client.context)) {
            if (!r->broken) cancel_all(r);
            return;
        }
        if (r->broken) {
            hand_back_all(r);
            return;
        }
        for (unsigned i = 0; more && i < file_ring_slots; ++i) {
            if (r->slots[i].file) continue;
            RingFile *f = client.next(client.context, r->busy);
            if (!f) {
                more = false;
                break;
            }
            if (!f->dir || !f->dir->impl || open_faulted(f)) {
                client.done(client.context, f, ring_handed_back, 0);
                --i;  // the slot is still free
                continue;
            }
            start(r, i, f);
        }
        if (r->busy == 0) {
            if (!more) return;
            continue;
        }
        round(r);
        // A slot that came free may take a file the caller has by now.
        more = true;
    }
}

const HostRing uring = {file_ring_usable, file_ring_forbid, file_rings_at_once, file_ring_make,
                        file_ring_free,   file_ring_run,    file_ring_broken};
const HostRing *host_ring() { return &uring; }
