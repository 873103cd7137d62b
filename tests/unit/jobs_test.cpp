// The pipeline of --jobs on real workers with a fake reader in place of the host's: the
// texts and results come out in the order they were queued while files finish in another
// order and both rings wrap, a stop that comes mid-batch reads nothing more, a file a
// worker can't open is read on the main thread in its turn, a large file whose range
// fails is read again whole, and the head of a file goes out before the main thread
// waits for its content; the cases that hold for any run, for the serial run as well.
// With a fake ring of the host's in place too, the workers' rings give every file what the
// threads' reads give it, whatever order the ring completes files in, what it hands back,
// and where it breaks.
#include "jobs/jobs.h"
#include "jobs/jobs_impl.h"
#include "crc/crc.h"
#include "host/host.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// What the fake ring does with a file it takes, beside what the file itself says: one whose
// open fails is handed back at once, as the host's ring hands back every open that fails,
// and one whose reads fail fails after its first bytes.
enum RingPlay {
    ring_reads,              // whole, a chunk at a time
    ring_reads_short,        // whole, in reads of a few bytes each
    ring_hands_back_open,    // handed back at its open, as a file that is not as described
    ring_hands_back_read,    // handed back after its first bytes, as a read the ring can't do
    ring_breaks,             // after its first bytes the ring fails as a whole
};

// A file the fake reader serves: its bytes come from its number, so none are stored.
struct FakeFile {
    uint64_t size = 0;
    bool short_on_worker = false;      // a worker can't open it now (out of descriptors)
    bool hold_until_stop = false;      // its open waits until the pipeline is told to stop
    int hold_until_done = -1;          // its read waits until that file has been read
    bool hold_until_head = false;      // its read waits until its head has been written
    bool hold_until_rewind = false;    // its read waits until some file was rewound
    // Its ranges: a worker's first read waits until the main thread reads one, whose read
    // waits until two workers have gone on to other files; then each fails.
    bool main_reads_last_range = false;
    uint64_t range_fails_at = UINT64_MAX;  // a positioned read there fails
    bool whole_fails = false;
    bool open_fails = false;           // its open fails, on any thread
    RingPlay ring = ring_reads;
    // Each thread's first read of its ranges waits until this many threads read them.
    int ranges_meet = 0;
    unsigned spin = 0;                 // pauses before its read ends, to shuffle the order
    FileSystemKind on = fs_local;      // what the file system it lies on is
    // What happened to it.
    std::atomic<int> opens{0};
    std::atomic<bool> opened_on_main{false};
    std::atomic<bool> read{false};
    std::atomic<int> rewinds{0};
    std::atomic<int> positioned_reads{0};
};

std::vector<FakeFile> *files = nullptr;
thread_local bool on_test_thread = false;
std::atomic<bool> head_seen{false};
// The threads that read ranges, and those that read files whole (the main thread apart).
std::atomic<int> range_readers{0}, whole_readers{0};
std::atomic<bool> out_of_order{false};
std::atomic<int> last_read{-1};

unsigned char byte_of(size_t file, uint64_t at) { return static_cast<unsigned char>((at * 31 + file * 7) >> 3); }

uint32_t crc_of(size_t file) {
    std::vector<unsigned char> all(static_cast<size_t>((*files)[file].size));
    for (size_t i = 0; i < all.size(); ++i) all[i] = byte_of(file, i);
    return crc32_update(0, all.data(), static_cast<uint32_t>(all.size()));
}

// Spins until done() or some seconds of pauses have passed: a fault shows as a
// failed expectation, not as a test that never ends.
template <class Done>
bool hold(Done done) {
    for (uint64_t i = 0; i < 200000000ull; ++i) {
        if (done()) return true;
        spin_pause();
    }
    return false;
}

struct Handle {
    size_t file;
};
Handle handles[4096];

size_t file_of(const ReadHandle *h) { return static_cast<const Handle *>(h->impl)->file; }

std::atomic<int> holding{0};
std::atomic<bool> main_in_range{false};
std::atomic<int> workers_gone_on{0};  // workers that opened a file after their ranges
std::atomic<bool> rewound{false};
// The bytes the display was told on the main thread (checksum_chunk_hook) while it read
// file 0 whole.
std::atomic<bool> reading_whole{false};
std::atomic<uint64_t> told_on_main{0};
void tell(uint64_t bytes) {
    if (on_test_thread && reading_whole.load()) told_on_main.fetch_add(bytes);
}

OpenResult fake_open(const FileRequest &r, FileRead *read, FileFound *found, ReadHandle *h) {
    size_t n = static_cast<size_t>(std::atoi(r.name + 1));
    FakeFile &f = (*files)[n];
    f.opens.fetch_add(1);
    if (on_test_thread) f.opened_on_main.store(true);
    if (f.hold_until_stop) {
        EXPECT_TRUE(hold([] { return jobs_stop_asked(); })) << "file " << n;
    }
    if (f.short_on_worker && !on_test_thread) return open_short;
    if (f.open_fails) return open_refused;
    if (f.hold_until_rewind && !on_test_thread) {
        static thread_local bool counted = false;
        if (!counted) workers_gone_on.fetch_add(1);
        counted = true;
    }
    found->content = r.read_content;
    found->size = r.size_hint;
    if (r.how == request_undescribed) {
        // Its size comes from the open.
        read->size = f.size;
        found->content = f.size != 0;
        found->size = f.size;
    }
    handles[n].file = n;
    h->impl = &handles[n];
    return open_done;
}

void note_read(size_t n) {
    int before = last_read.exchange(static_cast<int>(n));
    if (before > static_cast<int>(n)) out_of_order.store(true);
    (*files)[n].read.store(true);
}

int fake_read_whole(ReadHandle *h, unsigned char *chunk, size_t chunk_size, bool (*between)(size_t), uint32_t *crc,
                    uint32_t *length) {
    const size_t n = file_of(h);
    FakeFile &f = (*files)[n];
    if (f.hold_until_done >= 0) {
        EXPECT_TRUE(hold([&] { return (*files)[static_cast<size_t>(f.hold_until_done)].read.load(); })) << n;
    }
    if (f.hold_until_rewind) {
        holding.fetch_add(1);
        EXPECT_TRUE(hold([] { return rewound.load(); })) << n;
        holding.fetch_sub(1);
    }
    if (f.hold_until_head) {
        EXPECT_TRUE(hold([] { return head_seen.load(); })) << "no head before the wait";
    }
    static thread_local bool read_whole = false;
    if (!read_whole && !on_test_thread) whole_readers.fetch_add(1);
    read_whole = true;
    for (unsigned i = 0; i < f.spin; ++i) spin_pause();
    uint32_t sum = 0;
    const bool watched = on_test_thread && n == 0;
    if (watched) reading_whole.store(true);
    for (uint64_t at = 0; at < f.size;) {
        size_t part = static_cast<size_t>(f.size - at < chunk_size ? f.size - at : chunk_size);
        for (size_t i = 0; i < part; ++i) chunk[i] = byte_of(n, at + i);
        sum = crc32_update(sum, chunk, static_cast<uint32_t>(part));
        at += part;
        if (!between(part)) {
            if (watched) reading_whole.store(false);
            return 1;
        }
    }
    if (watched) reading_whole.store(false);
    note_read(n);
    if (f.whole_fails || f.size == 0) return 1;
    *crc = sum;
    *length = static_cast<uint32_t>(f.size);
    return 0;
}

ReadResult fake_read_at(ReadHandle *h, uint64_t offset, void *buf, size_t size, size_t *got) {
    const size_t n = file_of(h);
    FakeFile &f = (*files)[n];
    *got = 0;
    f.positioned_reads.fetch_add(1);
    if (f.main_reads_last_range) {
        if (on_test_thread) {
            main_in_range.store(true);
            EXPECT_TRUE(hold([] { return workers_gone_on.load() == 2; })) << "the workers stayed in the ranges";
        } else {
            EXPECT_TRUE(hold([] { return main_in_range.load(); })) << "the main thread read no range";
        }
        return read_failed;
    }
    if (f.ranges_meet) {
        static thread_local bool met = false;
        if (!met) {
            range_readers.fetch_add(1);
            EXPECT_TRUE(hold([&] { return range_readers.load() >= f.ranges_meet; }))
                << range_readers.load() << " threads read ranges";
        }
        met = true;
    }
    if (offset <= f.range_fails_at && f.range_fails_at < offset + size) return read_failed;
    if (offset >= f.size) return read_end;
    size_t part = static_cast<size_t>(f.size - offset < size ? f.size - offset : size);
    for (size_t i = 0; i < part; ++i) static_cast<unsigned char *>(buf)[i] = byte_of(n, offset + i);
    *got = part;
    return read_data;
}

uint64_t fake_open_size(const ReadHandle *h) { return (*files)[file_of(h)].size; }
int fake_end_position(ReadHandle *h, uint64_t *end) {
    *end = (*files)[file_of(h)].size;
    return 0;
}
int fake_rewind(ReadHandle *h) {
    (*files)[file_of(h)].rewinds.fetch_add(1);
    rewound.store(true);
    return 0;
}
void fake_close(ReadHandle *h) { h->impl = nullptr; }
FileSystemKind fake_file_system(const ReadHandle *h) { return (*files)[file_of(h)].on; }

const PipelineReader fake_reader = {fake_open,         fake_read_whole, fake_read_at, fake_open_size,
                                    fake_end_position, fake_rewind,     fake_close,   fake_file_system};

// ---- The fake ring: completions played in an order of its own ------------------------

// A file in flight in a fake ring.
struct FlightFile {
    RingFile *file;
    size_t n;
    bool opened;
    uint64_t at;  // bytes given
};

// A worker's ring: it completes one step of a file in flight at a time (its open, one read
// or its end), picking the file at random, so files end in another order than they
// began and a file's reads interleave with others'.
struct FakeRing {
    size_t chunk;
    std::mt19937 order;
    std::vector<FlightFile> flight;
    bool broken = false;
};

std::atomic<bool> rings_forbidden{false};
// What the fake rings did in a run.
std::atomic<int> rings_made{0}, rings_freed{0}, rings_broken{0}, ring_reads_done{0}, ring_hand_backs{0};

FakeRing *fake_of(const FileRing *ring) { return reinterpret_cast<FakeRing *>(const_cast<FileRing *>(ring)); }

bool fake_ring_usable() { return !rings_forbidden.load(); }
void fake_ring_forbid() { rings_forbidden.store(true); }
bool fake_rings_at_once() { return true; }
FileRing *fake_ring_make(size_t chunk) {
    if (!fake_ring_usable()) return nullptr;
    FakeRing *r = new FakeRing{chunk, std::mt19937(static_cast<unsigned>(rings_made.fetch_add(1))), {}};
    return reinterpret_cast<FileRing *>(r);
}
void fake_ring_free(FileRing *ring) {
    rings_freed.fetch_add(1);
    delete fake_of(ring);
}
bool fake_ring_broken(const FileRing *ring) { return fake_of(ring)->broken; }

// Plays one step of f; true when the ring is done with it.
bool play_step(FakeRing &r, const RingClient &c, FlightFile &f) {
    FakeFile &file = (*files)[f.n];
    auto end = [&](RingEnd how, uint64_t at) {
        (how == ring_handed_back ? ring_hand_backs : ring_reads_done).fetch_add(1);
        if (how != ring_handed_back) note_read(f.n);
        c.done(c.context, f.file, how, at);
        return true;
    };
    if (!f.opened) {
        if (file.open_fails || file.ring == ring_hands_back_open) return end(ring_handed_back, 0);
        if (!c.opened(c.context, f.file, file.size)) return end(ring_handed_back, 0);
        f.opened = true;
        const RingContent content = f.file->content;
        if (content == ring_no_content || (content == ring_content_unless_empty && file.size == 0))
            return end(ring_read, file.size);
        return false;
    }
    // As the host's ring: an empty first read is a file that can't be read.
    if (file.size == 0) return end(ring_read_failed, 0);
    uint64_t piece = file.ring == ring_reads_short ? 1 + r.order() % 97 : r.chunk;
    if (piece > file.size - f.at) piece = file.size - f.at;
    std::vector<unsigned char> bytes(static_cast<size_t>(piece));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = byte_of(f.n, f.at + i);
    c.data(c.context, f.file, bytes.data(), bytes.size());
    f.at += piece;
    if (file.whole_fails) return end(ring_read_failed, 0);
    if (file.ring == ring_hands_back_read) return end(ring_handed_back, 0);
    if (file.ring == ring_breaks) {
        r.broken = true;
        rings_broken.fetch_add(1);
        fake_ring_forbid();
        return false;
    }
    return f.at == file.size ? end(ring_read, f.at) : false;
}

void fake_ring_run(FileRing *ring, const RingClient &c) {
    FakeRing &r = *fake_of(ring);
    auto hand_back_all = [&] {
        for (FlightFile &f : r.flight) {
            ring_hand_backs.fetch_add(1);
            c.done(c.context, f.file, ring_handed_back, 0);
        }
        r.flight.clear();
    };
    for (;;) {
        if (c.stop(c.context)) {
            // What is in flight is cancelled, never done.
            r.flight.clear();
            return;
        }
        if (r.broken) {
            hand_back_all();
            return;
        }
        while (r.flight.size() < file_ring_slots) {
            RingFile *f = c.next(c.context, static_cast<unsigned>(r.flight.size()));
            if (!f) break;
            const size_t n = static_cast<size_t>(std::atoi(f->name + 1));
            (*files)[n].opens.fetch_add(1);
            r.flight.push_back(FlightFile{f, n, false, 0});
        }
        if (r.flight.empty()) return;
        // A file held until the stop, or until another file is read, completes no step
        // before it.
        std::vector<size_t> steps;
        auto find_steps = [&] {
            steps.clear();
            for (size_t i = 0; i < r.flight.size(); ++i) {
                const FakeFile &f = (*files)[r.flight[i].n];
                if (!f.hold_until_stop && (f.hold_until_done < 0 || (*files)[static_cast<size_t>(f.hold_until_done)].read))
                    steps.push_back(i);
            }
            return !steps.empty();
        };
        if (!find_steps()) {
            if (!hold([&] { return c.stop(c.context) || find_steps(); })) {
                ADD_FAILURE() << "a ring's files were held and nothing came";
                hand_back_all();
                return;
            }
            continue;
        }
        const size_t i = steps[r.order() % steps.size()];
        if (play_step(r, c, r.flight[i])) r.flight.erase(r.flight.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

const HostRing fake_ring = {fake_ring_usable, fake_ring_forbid, fake_rings_at_once, fake_ring_make,
                            fake_ring_free,   fake_ring_run,    fake_ring_broken};

// What the main thread writes, in the order it writes it, and what each file's done was
// given.
FILE *out = nullptr;
std::vector<FileRead> *reads = nullptr;

// The pipeline's own writes: texts that waited in the queue.
int write_text(FILE *stream, const char *text, size_t length) {
    return std::fwrite(text, 1, length, stream) == length ? 1 : 0;
}

void file_done(const FileRead &read, const void *data) {
    int n;
    std::memcpy(&n, data, sizeof n);
    (*reads)[static_cast<size_t>(n)] = read;
    if (!read.opened)
        std::fprintf(out, "[%d can't open]", n);
    else if (read.failed)
        std::fprintf(out, "[%d can't read]", n);
    else
        std::fprintf(out, "[%d %08X]", n, static_cast<unsigned>(read.crc));
}

void file_head(const FileRead &, const void *data) {
    int n;
    std::memcpy(&n, data, sizeof n);
    std::fprintf(out, "<%d>", n);
    head_seen.store(true);
}

std::string expected_result(size_t n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "[%zu %08X]", n, static_cast<unsigned>(crc_of(n)));
    return buf;
}

// A run of the pipeline with its workers on the fake reader, in a temporary directory:
// with ring nullptr they read every file with their threads, with the fake ring they read
// through it.
struct PipelineRun {
    explicit PipelineRun(size_t count, unsigned workers = 4, unsigned helpers = 0, const HostRing *ring = nullptr)
        : all(count), results(count) {
        files = &all;
        reads = &results;
        pipeline_reader = fake_reader;
        pipeline_ring = ring;
        rings_forbidden.store(false);
        for (std::atomic<int> *c : {&rings_made, &rings_freed, &rings_broken, &ring_reads_done, &ring_hand_backs})
            c->store(0);
        on_test_thread = true;
        head_seen.store(false);
        rewound.store(false);
        told_on_main.store(0);
        main_in_range.store(false);
        workers_gone_on.store(0);
        last_read.store(-1);
        out_of_order.store(false);
        range_readers.store(0);
        whole_readers.store(0);
        out = std::tmpfile();
        jobs_range_helpers(helpers);
        jobs_start(workers, PipelineOutput{write_text, [] {}});
    }
    ~PipelineRun() {
        jobs_stop();
        pipeline_reader = host_pipeline_reader;
        pipeline_ring = host_ring();
        if (out) std::fclose(out);
        files = nullptr;
        reads = nullptr;
    }
    void queue(size_t n, bool with_head = false, RequestKind how = request_described) {
        FileRequest r{};
        r.how = how;
        std::snprintf(r.name, sizeof r.name, "f%zu", n);
        r.read_content = all[n].size != 0;
        r.size_hint = all[n].size;
        int data = static_cast<int>(n);
        jobs_queue_request(r, file_done, with_head ? file_head : nullptr, &data, sizeof data);
    }
    void queue_all() {
        for (size_t n = 0; n < all.size(); ++n) queue(n);
    }
    // What a serial run of every file writes.
    std::string all_expected() const {
        std::string want;
        for (size_t n = 0; n < all.size(); ++n) want += expected_result(n);
        return want;
    }
    void text(const std::string &t) {
        if (jobs_hold_text())
            jobs_queue_text(out, t.data(), t.size());
        else
            std::fwrite(t.data(), 1, t.size(), out);
    }
    std::string written() {
        std::fflush(out);
        std::string got;
        std::rewind(out);
        char buf[65536];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) got.append(buf, n);
        return got;
    }
    TempTree tree;
    std::vector<FakeFile> all;
    std::vector<FileRead> results;
};

// The same cases for the serial run (no workers: every file read by the main thread as it
// is queued) and a run with workers: both queue their files alike, and write the same.
class Pipeline : public ::testing::TestWithParam<unsigned> {
protected:
    unsigned workers() const { return GetParam(); }
    bool serial() const { return GetParam() < 2; }
};

std::string run_name(const ::testing::TestParamInfo<unsigned> &info) {
    return info.param < 2 ? "Serial" : "Workers" + std::to_string(info.param);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Runs, Pipeline, ::testing::Values(1u, 4u), run_name);

TEST_P(Pipeline, TextsAndResultsComeOutInTheirOrderWhileFilesFinishInAnother) {
    PipelineRun run(3000, workers());
    ASSERT_EQ(!serial(), jobs_running());
    std::mt19937 rng(12345);
    std::string want;
    for (size_t n = 0; n < run.all.size(); ++n) {
        run.all[n].size = rng() % 5000;
        run.all[n].spin = rng() % 2000;
        // Every 50th waits until a file 20 later has been read: those after it finish first
        // (not across a text too long to hold, before which everything queued is written).
        // The serial run reads each as it comes.
        if (!serial() && n % 50 == 0 && n + 20 < run.all.size() && (n + 20) / 97 == n / 97)
            run.all[n].hold_until_done = static_cast<int>(n + 20);
    }
    for (size_t n = 0; n < run.all.size(); ++n) {
        // Texts of every length between files, so the text ring wraps many times, and some
        // too long to be held at all.
        std::string t(n % 97 == 0 ? 70000 + n : rng() % 3000, static_cast<char>('a' + n % 26));
        run.text(t);
        want += t;
        run.queue(n);
        want += run.all[n].size ? expected_result(n) : "[" + std::to_string(n) + " can't read]";
    }
    jobs_drain();
    EXPECT_TRUE(want == run.written()) << "the texts and results are not those of the serial order";
    EXPECT_EQ(!serial(), out_of_order.load()) << "every file finished in its turn: the order was never tested";
    // A wake-up that was lost shows as a wait that only its time-out ended.
    EXPECT_LE(jobs_late_wakeups(), 3u);
}

namespace {

std::atomic<int> calls_made{0};
std::atomic<bool> call_held_text{false};

// A queued call: its text goes straight out, in its turn.
void numbered_call(const void *data) {
    int n;
    std::memcpy(&n, data, sizeof n);
    if (jobs_hold_text()) call_held_text.store(true);
    std::fprintf(out, "{%d}", n);
    calls_made.fetch_add(1);
}

}  // namespace

TEST_P(Pipeline, ACallComesInItsTurnBehindTheFilesBeforeItAndAtOnceWhenNoneIsQueued) {
    PipelineRun run(800, workers());
    ASSERT_EQ(!serial(), jobs_running());
    calls_made.store(0);
    call_held_text.store(false);
    std::mt19937 rng(4711);
    for (size_t n = 0; n < run.all.size(); ++n) {
        run.all[n].size = 1 + rng() % 5000;
        run.all[n].spin = rng() % 2000;
        if (!serial() && n % 40 == 0 && n + 15 < run.all.size())
            run.all[n].hold_until_done = static_cast<int>(n + 15);
    }
    int first = -1;
    jobs_queue_call(numbered_call, &first, sizeof first);
    EXPECT_EQ(calls_made.load(), 1) << "with nothing queued the call waits";
    std::string want = "{-1}";
    for (size_t n = 0; n < run.all.size(); ++n) {
        run.queue(n);
        want += expected_result(n);
        if (n % 7 == 3) {
            const int k = static_cast<int>(n);
            jobs_queue_call(numbered_call, &k, sizeof k);
            want += "{" + std::to_string(k) + "}";
        }
    }
    jobs_drain();
    const std::string got = run.written();
    size_t at = 0;
    while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
    EXPECT_TRUE(want == got) << "a call did not come between the files it was queued between: from "
                             << want.substr(at > 20 ? at - 20 : 0, 80) << " to " << got.substr(at > 20 ? at - 20 : 0, 80);
    EXPECT_EQ(!serial(), out_of_order.load()) << "every file finished in its turn: the order was never tested";
    EXPECT_FALSE(call_held_text.load()) << "a call's texts waited behind the queue it is part of";
}

// A worker's ring takes its whole batch at once: there the stop leaves every file of the
// batches taken before it unread but opens none of a later one.
TEST(PipelineWorkers, AStopThatComesMidBatchReadsNoFurtherFileOfIt) {
    struct Case {
        const char *reads;
        const HostRing *ring;
        bool (*may_open)(size_t n);  // before the stop
    };
    const Case cases[] = {
        {"threads", nullptr, [](size_t n) { return n <= 2 || (n >= 8 && n <= 10); }},
        {"rings", &fake_ring, [](size_t n) { return n < 16; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reads);
        PipelineRun run(64, 2, 0, c.ring);
        for (FakeFile &f : run.all) f.size = 100;
        run.all[2].hold_until_stop = true;
        run.all[10].hold_until_stop = true;
        // Enough to be shown to the workers, who take them a batch at a time.
        for (size_t n = 0; n < 32; ++n) run.queue(n);
        EXPECT_TRUE(hold([&] { return run.all[2].opens.load() > 0; })) << "no worker took the first batch";
        // Files 0 and 1 may have been written while the rest were queued: what is in order
        // before the held file is out already. As a break's finish does, with the main work
        // parked: nothing more is written.
        const std::string before = run.written();
        EXPECT_TRUE(before == "" || before == expected_result(0) || before == expected_result(0) + expected_result(1))
            << before;
        jobs_stop();
        EXPECT_FALSE(jobs_running());
        for (size_t n = 0; n < run.all.size(); ++n) {
            if (run.all[n].opens.load()) {
                EXPECT_TRUE(c.may_open(n)) << "file " << n << " opened after the stop";
            }
        }
        EXPECT_EQ(before, run.written());
        EXPECT_EQ(c.ring != nullptr, rings_made.load() > 0) << "the workers' rings";
    }
}

TEST_P(Pipeline, AFileAWorkerCantOpenIsReadOnTheMainThreadInItsTurn) {
    PipelineRun run(200, workers());
    for (FakeFile &f : run.all) f.size = 1000;
    run.all[5].short_on_worker = true;
    run.all[150].short_on_worker = true;
    run.queue_all();
    jobs_drain();
    EXPECT_EQ(run.all_expected(), run.written());
    EXPECT_TRUE(run.all[5].opened_on_main.load());
    EXPECT_TRUE(run.all[150].opened_on_main.load());
}

TEST_P(Pipeline, ALargeFileWhoseRangeFailsIsReadAgainWhole) {
    struct Case {
        const char *what;
        bool whole_fails;
    };
    const Case cases[] = {{"read again", false}, {"read again and failed", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PipelineRun run(3, workers());
        run.all[0].size = 100;
        run.all[1].size = 3 * jobs_split_from + 5;
        run.all[1].range_fails_at = jobs_split_from + 77;
        run.all[1].whole_fails = c.whole_fails;
        run.all[2].size = 100;
        for (size_t n = 0; n < 3; ++n) run.queue(n);
        jobs_drain();
        EXPECT_EQ(expected_result(0) + (c.whole_fails ? "[1 can't read]" : expected_result(1)) + expected_result(2),
                  run.written());
        // The serial run reads it whole, never in ranges.
        EXPECT_EQ(serial() ? 0 : 1, run.all[1].rewinds.load()) << "the ranges were not given up for a whole read";
        EXPECT_EQ(serial(), run.all[1].positioned_reads.load() == 0);
    }
}

// The workers that only read ranges: a large file's ranges are read by all of them with
// the workers and the main thread, and not one of them claims a file.
TEST(PipelineWorkers, WorkersThatOnlyReadRangesReadThemWithTheOthersAndClaimNoFile) {
    PipelineRun run(301, 2, 3);
    run.all[0].size = 3 * jobs_split_from + 5;
    run.all[0].ranges_meet = 6;
    for (size_t n = 1; n < run.all.size(); ++n) {
        run.all[n].size = 1000;
        run.all[n].spin = 2000;
    }
    run.queue_all();
    jobs_drain();
    EXPECT_EQ(run.all_expected(), run.written());
    EXPECT_EQ(6, range_readers.load());
    EXPECT_LE(whole_readers.load(), 2) << "a worker that reads only ranges read a file";
}

// A large file is split into ranges only where the kernel reads it from a disk or memory:
// a FUSE or network server gets one thread's reads in order, from the file's start, and no
// read at an offset that jumps.
TEST_P(Pipeline, ALargeFileOnAFuseOrNetworkFileSystemIsReadWholeInOrder) {
    struct Case {
        FileSystemKind on;
        bool split;
    };
    const Case cases[] = {{fs_local, true}, {fs_fuse, false}, {fs_network, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.on));
        PipelineRun run(4, workers());
        run.all[0].size = 100;
        run.all[1].size = 3 * jobs_split_from + 5;
        run.all[1].on = c.on;
        run.all[2].size = jobs_split_from;
        run.all[2].on = c.on;
        run.all[3].size = 100;
        run.queue_all();
        jobs_drain();
        EXPECT_EQ(run.all_expected(), run.written());
        for (size_t n : {1, 2}) {
            SCOPED_TRACE(n);
            const bool split = c.split && !serial();
            EXPECT_EQ(split, run.all[n].positioned_reads.load() > 0);
            EXPECT_EQ(split, !run.all[n].read.load()) << "read whole";
        }
    }
}

TEST_P(Pipeline, TheHeadOfAFileGoesOutBeforeTheMainThreadWaitsForIt) {
    PipelineRun run(2, workers());
    run.all[0].size = 100;
    run.all[0].hold_until_head = true;
    run.all[1].size = 100;
    // Shown to the workers at once: the main thread waits for a worker's read.
    run.text("before");
    run.queue(0, true);
    run.queue(1);
    jobs_drain();
    EXPECT_EQ("before<0>" + expected_result(0) + expected_result(1), run.written());
}

// A file that can't wait for its turn (a search's entry, a handle its caller holds) is
// read at once, behind files still queued, and its done comes at once too; what it writes
// waits behind those files, as any text of the main thread does.
bool at_once_called = false;
void at_once_done(const FileRead &read, const void *data) {
    at_once_called = true;
    int n;
    std::memcpy(&n, data, sizeof n);
    char text[64];
    std::snprintf(text, sizeof text, "[%d %08X now]", n, static_cast<unsigned>(read.crc));
    if (jobs_hold_text())
        jobs_queue_text(out, text, std::strlen(text));
    else
        std::fprintf(out, "%s", text);
}

TEST_P(Pipeline, AFileThatCantWaitIsReadAtOnceAndWritesBehindTheQueuedFiles) {
    for (RequestKind how : {request_search_entry, request_opened}) {
        SCOPED_TRACE(static_cast<int>(how));
        PipelineRun run(11, workers());
        for (FakeFile &f : run.all) f.size = 100;
        // Fewer than a show: the workers have seen none of them yet.
        for (size_t n = 0; n < 10; ++n) run.queue(n);
        FileRequest r{};
        r.how = how;
        std::snprintf(r.name, sizeof r.name, "f10");
        r.read_content = true;
        const int n = 10;
        char last[64];
        std::snprintf(last, sizeof last, "[10 %08X now]", static_cast<unsigned>(crc_of(10)));
        std::string want;
        for (size_t k = 0; k < 10; ++k) want += expected_result(k);
        want += last;
        at_once_called = false;
        jobs_queue_now(r, at_once_done, nullptr, &n, sizeof n);
        EXPECT_TRUE(run.all[10].read.load()) << "read later, not now";
        EXPECT_TRUE(at_once_called) << "its done waits for its turn: its caller can't go on";
        // The serial run has written everything as it came; with workers it all waits.
        EXPECT_EQ(serial() ? want : "", run.written());
        jobs_drain();
        EXPECT_EQ(want, run.written());
        EXPECT_TRUE(run.all[10].opened_on_main.load());
    }
}

// The main thread reads ranges of the file it waits for, and may read the last of them:
// when the file changed meanwhile, it reads it again whole there, between chunks telling
// the display and yielding to a break as on every read of its own.
TEST(PipelineWorkers, AChangedLargeFileReadAgainOnTheMainThreadYieldsBetweenChunks) {
    PipelineRun run(41, 2);
    run.all[0].size = jobs_split_from + (2u << 20) + 5;
    run.all[0].main_reads_last_range = true;
    for (size_t n = 1; n < run.all.size(); ++n) {
        run.all[n].size = 10;
        run.all[n].hold_until_rewind = true;
    }
    for (size_t n = 0; n < run.all.size(); ++n) run.queue(n);
    checksum_chunk_hook = tell;
    jobs_drain();
    checksum_chunk_hook = nullptr;
    EXPECT_EQ(1, run.all[0].rewinds.load());
    EXPECT_EQ(run.all[0].size, told_on_main.load()) << "the read again did not go through the main thread's steps";
    EXPECT_EQ(run.all_expected(), run.written());
}

namespace {

// What a file's done was given, but for the bytes the display is told, which depend on the
// thread that read it.
std::string result_of(const FileRead &r) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "opened %d failed %d crc %08X length %u size %llu gone %d", r.opened, r.failed,
                  static_cast<unsigned>(r.crc), static_cast<unsigned>(r.length),
                  static_cast<unsigned long long>(r.size), r.gone);
    return buf;
}

}  // namespace

// The same files read by the workers' threads and through their rings give the same texts
// in the same order, and each file the same result: the ring completes files in an order
// of its own, in reads of any length, hands files back at their open or part-way through
// (the thread reads them from their start), fails opens and reads as the threads do, hands
// a file that proves large on to be split, and breaks with files in flight (the worker
// reads those and the rest of its batch with its thread, and frees the ring).
TEST(PipelineWorkers, ThroughTheRingsEveryFileGivesWhatTheThreadsReadsGive) {
    struct Case {
        const char *what;
        void (*file)(size_t n, FakeFile &f, RequestKind &how);
        bool hands_back;
        bool breaks;
    };
    const Case cases[] = {
        {"whole, in any order", [](size_t n, FakeFile &f, RequestKind &) { f.size = n * 389 % 40000; }, false, false},
        {"short reads",
         [](size_t n, FakeFile &f, RequestKind &) {
             f.size = n * 389 % 5000 + 1;
             f.ring = ring_reads_short;
         },
         false, false},
        {"handed back at the open and part-way",
         [](size_t n, FakeFile &f, RequestKind &) {
             f.size = n * 389 % 40000 + 1;
             f.ring = n % 3 == 0 ? ring_hands_back_open : n % 5 == 0 ? ring_hands_back_read : ring_reads;
         },
         true, false},
        {"failed opens and reads",
         [](size_t n, FakeFile &f, RequestKind &) {
             f.size = n * 389 % 40000 + 1;
             f.open_fails = n % 7 == 0;
             f.whole_fails = n % 11 == 0;
             f.short_on_worker = n % 13 == 6;
         },
         true, false},
        {"undescribed, empty and larger than a ring reads",
         [](size_t n, FakeFile &f, RequestKind &how) {
             how = n % 2 ? request_undescribed : request_described;
             // Larger than a ring reads: found so at the open (handed back), or shown so (not
             // given to the ring); one large enough to be split, found so at the open.
             f.size = n == 41           ? jobs_split_from + 5
                      : n % 10 == 0     ? 0
                      : n % 10 == 7     ? 100000
                      : n % 10 == 4     ? 200000
                                        : n * 389 % 5000;
         },
         true, false},
        {"a ring that breaks mid-batch",
         [](size_t n, FakeFile &f, RequestKind &) {
             f.size = n * 389 % 40000 + 1;
             f.ring = n == 20 || n == 150 ? ring_breaks : ring_reads;
         },
         true, true},
    };
    constexpr size_t count = 300;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string written[2];
        std::vector<std::string> results[2];
        for (int through_rings = 0; through_rings < 2; ++through_rings) {
            PipelineRun run(count, 4, 0, through_rings ? &fake_ring : nullptr);
            std::vector<RequestKind> how(count, request_described);
            for (size_t n = 0; n < count; ++n) c.file(n, run.all[n], how[n]);
            // Read by the main thread, whose turn it is then, or by a worker, it holds the
            // main thread until the workers have read the rest.
            run.all[1].hold_until_done = static_cast<int>(count - 1);
            for (size_t n = 0; n < count; ++n) run.queue(n, false, how[n]);
            jobs_drain();
            written[through_rings] = run.written();
            for (const FileRead &r : run.results) results[through_rings].push_back(result_of(r));
            if (!through_rings) continue;
            EXPECT_GT(ring_reads_done.load(), 0) << "the rings read nothing";
            EXPECT_TRUE(out_of_order.load()) << "the rings ended every file in its turn";
            EXPECT_EQ(c.hands_back, ring_hand_backs.load() > 0);
            EXPECT_EQ(c.breaks, rings_broken.load() > 0);
            EXPECT_EQ(rings_broken.load(), rings_freed.load()) << "a broken ring was kept";
        }
        EXPECT_EQ(written[0], written[1]);
        for (size_t n = 0; n < count; ++n) EXPECT_EQ(results[0][n], results[1][n]) << "file " << n;
    }
}

// Directories are read ahead of the walk only on a file system the kernel serves from a
// disk or memory: on FUSE or over the network the walk reads each one itself, in its turn.
TEST(ReadAhead, NoDirectoryIsAskedForOnAFuseOrNetworkFileSystem) {
    if (host_traits.is_win32) GTEST_SKIP() << "Windows reads no directory ahead";
    struct Case {
        FileSystemKind on;
        unsigned asked;
    };
    const Case cases[] = {{fs_local, 2}, {fs_fuse, 0}, {fs_network, 0}};
    static FileSystemKind faked;
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.on));
        faked = c.on;
        jobs_dir_file_system = [](const DirHandle *) { return faked; };
        {
            PipelineRun run(0, 2);
            run.tree.write("a/b/f.txt", "x");
            run.tree.write("c/f.txt", "y");
            DirHandle here{};
            ASSERT_EQ(0, dir_handle_open(&here));
            const char names[] = "a\0c";
            const uint64_t key = jobs_new_key();
            EXPECT_EQ(c.asked, jobs_read_ahead(key, &here, names, names + sizeof names, 4));
            uint64_t below = 0;
            if (DirAhead *a = jobs_take_ahead(key, "a", &below)) jobs_ahead_done(a);
            jobs_drop_aheads(below);
            jobs_drop_aheads(key);
            dir_handle_close(&here);
        }
        jobs_dir_file_system = dir_file_system;
    }
}
