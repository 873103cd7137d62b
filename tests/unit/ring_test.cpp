// The host's ring of opens and reads, where it has one: every file read whole gives its
// bytes in order and its end as a thread's reads would; every file the thread's open
// would refuse or treat otherwise (gone, a directory, a FIFO, a link not to be followed,
// another file than the one described) is handed back untouched; more files than slots
// all come through; a stop ends the run with the rest never done, and the ring serves
// again after it; a ring made where another thread's ring was freed is a ring of its own.
#include "host/host.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t chunk = 4096;

struct Outcome {
    bool opened = false;
    uint64_t size = 0;
    std::string bytes;
    bool done = false;
    RingEnd how = ring_read;
    uint64_t end = 0;
};

// Runs files through a ring as a worker would; stop_after: a stop once so many bytes came.
struct RingRun {
    std::vector<RingFile> files;
    std::map<const RingFile *, Outcome> out;
    size_t next = 0;
    size_t bytes = 0;
    size_t stop_after = 0;
    bool refuse_open = false;

    static RingFile *next_file(void *c, unsigned) {
        RingRun *r = static_cast<RingRun *>(c);
        return r->next < r->files.size() ? &r->files[r->next++] : nullptr;
    }
    static bool opened(void *c, RingFile *f, uint64_t size) {
        RingRun *r = static_cast<RingRun *>(c);
        r->out[f].opened = true;
        r->out[f].size = size;
        return !r->refuse_open;
    }
    static void data(void *c, RingFile *f, const unsigned char *b, size_t n) {
        RingRun *r = static_cast<RingRun *>(c);
        r->out[f].bytes.append(reinterpret_cast<const char *>(b), n);
        r->bytes += n;
    }
    static void waited(void *) {}
    static void done(void *c, RingFile *f, RingEnd how, uint64_t end) {
        Outcome &o = static_cast<RingRun *>(c)->out[f];
        EXPECT_FALSE(o.done) << f->name << " done twice";
        o.done = true;
        o.how = how;
        o.end = end;
    }
    static bool stop(void *c) {
        RingRun *r = static_cast<RingRun *>(c);
        return r->stop_after && r->bytes >= r->stop_after;
    }
    void go(FileRing *ring) {
        const RingClient client{this, next_file, opened, data, waited, done, stop};
        host_ring()->run(ring, client);
    }
};

struct Ring {
    FileRing *ring = nullptr;
    DirHandle dir{};
    Ring() {
        ring = host_ring()->make(chunk);
        EXPECT_EQ(0, dir_handle_open(&dir));
    }
    ~Ring() {
        host_ring()->free(ring);
        dir_handle_close(&dir);
    }
    RingFile file(const char *name, FileKnown known, RingContent content = ring_content) {
        return RingFile{&dir, name, known, content, nullptr, {}};
    }
};

const FileKnown recorded{known_recorded, false, {}, 0};
const FileKnown described{known_described, false, {}, 0};

// The identity a search would give name, as the host's look-up in dir tells it.
DirIdentity identity_of(const DirHandle *dir, const char *name) {
    DirEntry e;
    DirIdentity id{};
    bool known = false;
    EXPECT_EQ(0, look_up_in_directory(dir, name, attr_hidden | attr_system, &e, &id, &known));
    EXPECT_TRUE(known);
    return id;
}

}  // namespace

#define NEED_A_RING() \
    if (!host_ring() || !host_ring()->usable()) GTEST_SKIP() << "the host has no ring of reads here"
// The ring's directory is the tree's, entered before it.
#define RING_IN_THE_TREE() \
    Ring r;                \
    ASSERT_NE(nullptr, r.ring)

TEST(FileRing, ReadsEveryFileWholeWithTheEndAThreadsReadsFind) {
    NEED_A_RING();
    const std::vector<std::pair<std::string, size_t>> sizes = {
        {"one", 1}, {"below", chunk - 1}, {"chunk", chunk}, {"above", chunk + 1}, {"several", 3 * chunk + 5},
        {"large", 1 << 20}};
    TempTree tree;
    std::map<std::string, std::string> content;
    for (const auto &[name, size] : sizes) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + size) & 0xFF);
        tree.write(name, bytes);
        content[name] = bytes;
    }
    tree.write("empty", "");
    RING_IN_THE_TREE();
    RingRun run;
    for (const auto &[name, size] : sizes) {
        run.files.push_back(r.file(name.c_str(), recorded));
        const DirIdentity id = identity_of(&r.dir, name.c_str());
        run.files.push_back(r.file(name.c_str(), FileKnown{known_described, true, id, 0}));
        run.files.push_back(r.file(name.c_str(), FileKnown{known_plain, false, {}, size}));
    }
    run.files.push_back(r.file("empty", recorded, ring_content_unless_empty));
    run.files.push_back(r.file("one", described, ring_no_content));
    run.go(r.ring);
    for (RingFile &f : run.files) {
        const Outcome &o = run.out[&f];
        SCOPED_TRACE(f.name);
        ASSERT_TRUE(o.done);
        EXPECT_EQ(ring_read, o.how);
        EXPECT_TRUE(o.opened);
        const std::string want = f.content == ring_no_content ? "" : content[f.name];
        EXPECT_EQ(want.size(), o.bytes.size());
        EXPECT_TRUE(want == o.bytes);
        EXPECT_EQ(content[f.name].size(), o.size);
        if (f.content != ring_no_content) {
            EXPECT_EQ(want.size(), o.end);
        }
    }
}

TEST(FileRing, HandsBackWhatTheThreadsOpenWouldNotReadThePlainWay) {
    NEED_A_RING();
    TempTree tree({{"file.txt", "content"}, {"other.txt", "other"}, {"dir/x", "x"}});
    // Made with the system's own tool, so the test needs no platform header.
    ASSERT_EQ(0, std::system("mkfifo fifo"));
    std::filesystem::create_symlink("file.txt", "link.txt");
    RING_IN_THE_TREE();
    RingRun run;
    run.files = {r.file("missing", recorded), r.file("dir", recorded), r.file("fifo", recorded),
                 r.file("link.txt", recorded), r.file("fifo", described),
                 r.file("file.txt", FileKnown{known_described, true, identity_of(&r.dir, "other.txt"), 0}),
                 r.file("link.txt", FileKnown{known_plain, false, {}, 7})};
    run.go(r.ring);
    for (RingFile &f : run.files) {
        SCOPED_TRACE(f.name);
        const Outcome &o = run.out[&f];
        EXPECT_TRUE(o.done);
        EXPECT_EQ(ring_handed_back, o.how);
        EXPECT_FALSE(o.opened);
        EXPECT_EQ("", o.bytes);
    }
    // A link the search followed is read as its target; one the caller turns down
    // after the open is handed back too.
    RingRun followed;
    followed.files = {r.file("link.txt", described)};
    followed.go(r.ring);
    EXPECT_EQ("content", followed.out[&followed.files[0]].bytes);
    RingRun refused;
    refused.refuse_open = true;
    refused.files = {r.file("file.txt", recorded)};
    refused.go(r.ring);
    EXPECT_EQ(ring_handed_back, refused.out[&refused.files[0]].how);
}

TEST(FileRing, MoreFilesThanSlotsAllComeThroughAndAStopLeavesTheRestUndone) {
    NEED_A_RING();
    TempTree tree;
    std::vector<std::string> names;
    for (unsigned i = 0; i < 5 * file_ring_slots; ++i) {
        names.push_back("f" + std::to_string(i));
        tree.write(names.back(), std::string(i * 97 % (3 * chunk), static_cast<char>('a' + i % 26)) + "!");
    }
    RING_IN_THE_TREE();
    RingRun all;
    for (const std::string &n : names) all.files.push_back(r.file(n.c_str(), recorded));
    all.go(r.ring);
    for (size_t i = 0; i < names.size(); ++i) {
        const Outcome &o = all.out[&all.files[i]];
        ASSERT_TRUE(o.done && o.how == ring_read) << names[i];
        EXPECT_EQ(read_file(names[i]), o.bytes) << names[i];
    }
    RingRun stopped;
    stopped.stop_after = 1;
    for (const std::string &n : names) stopped.files.push_back(r.file(n.c_str(), recorded));
    stopped.go(r.ring);
    size_t done = 0;
    for (RingFile &f : stopped.files) done += stopped.out[&f].done;
    EXPECT_LT(done, names.size());
    // The ring is whole again after the stop: every slot was given back.
    RingRun again;
    for (const std::string &n : names) again.files.push_back(r.file(n.c_str(), recorded));
    again.go(r.ring);
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(read_file(names[i]), again.out[&again.files[i]].bytes);
}

// tmpfs, like overlayfs, squashfs, erofs and FUSE, refuses a read "only from memory": the
// ring reads the files there the plain way, each whole, none failed. Made as the tests
// make their FIFOs, by the system's own tool; a host where a tmpfs can't be mounted here
// (not root) says so.
TEST(FileRing, ReadsWholeOnAFileSystemThatRefusesReadsOnlyFromMemory) {
    NEED_A_RING();
    TempTree tree;
    tree.mkdir("mnt");
    if (std::system("mount -t tmpfs sumlark-ring-test mnt 2>/dev/null") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here (the test needs root)";
    struct Unmount {
        ~Unmount() { EXPECT_EQ(0, std::system("umount -l mnt")); }
    } unmount;
    std::vector<std::string> names;
    for (size_t size : {size_t{1}, chunk - 1, chunk, chunk + 1, 3 * chunk + 5}) {
        for (int copy = 0; copy < 20; ++copy) {
            names.push_back("f" + std::to_string(size) + "-" + std::to_string(copy));
            tree.write("mnt/" + names.back(), std::string(size, static_cast<char>('a' + copy)));
        }
    }
    change_directory((tree.path + "/mnt").c_str());
    {
        RING_IN_THE_TREE();
        RingRun run;
        for (const std::string &n : names) run.files.push_back(r.file(n.c_str(), recorded));
        run.go(r.ring);
        for (size_t i = 0; i < names.size(); ++i) {
            SCOPED_TRACE(names[i]);
            const Outcome &o = run.out[&run.files[i]];
            ASSERT_TRUE(o.done);
            EXPECT_EQ(ring_read, o.how);
            EXPECT_TRUE(read_file(names[i]) == o.bytes);
            EXPECT_EQ(o.bytes.size(), o.end);
        }
    }
    change_directory(tree.path.c_str());
}

// Two workers of a run, in turns with nothing between them that orders their memory:
// each frees its ring (as a ring that failed is) before the other makes its own, which
// the kernel may map where the last one's queues were. Each ring reads every file whole;
// under ThreadSanitizer the writes to a ring's new queues are no race with those to the
// queues that were there before.
TEST(FileRing, ARingMadeWhereAnotherThreadsRingWasFreedReadsAsItsOwn) {
    NEED_A_RING();
    TempTree tree;
    std::vector<std::string> names, bytes;
    for (unsigned i = 0; i < 2 * file_ring_slots; ++i) {
        names.push_back("f" + std::to_string(i));
        bytes.push_back(std::string(i * 61 % chunk + 1, static_cast<char>('a' + i % 26)));
        tree.write(names.back(), bytes.back());
    }
    // Nothing in the turns orders the threads' memory but the kernel's mappings: each
    // thread's directory handle is opened before, and no stream of the standard library
    // is read there, whose locale counts its users atomically.
    DirHandle dirs[2] = {};
    ASSERT_EQ(0, dir_handle_open(&dirs[0]));
    ASSERT_EQ(0, dir_handle_open(&dirs[1]));
    auto read_all = [&names, &bytes](DirHandle *dir) {
        FileRing *ring = host_ring()->make(chunk);
        ASSERT_NE(nullptr, ring);
        RingRun run;
        for (const std::string &n : names) run.files.push_back(RingFile{dir, n.c_str(), recorded, ring_content, nullptr, {}});
        run.go(ring);
        host_ring()->free(ring);
        for (size_t i = 0; i < names.size(); ++i) {
            const Outcome &o = run.out[&run.files[i]];
            EXPECT_TRUE(o.done && o.how == ring_read) << names[i];
            EXPECT_TRUE(bytes[i] == o.bytes) << names[i];
        }
    };
    // Relaxed on purpose: the workers of a run share no lock at this point either.
    constexpr unsigned turns = 16;
    std::atomic<unsigned> turn{0};
    auto take_turns = [&](unsigned mine) {
        for (;;) {
            const unsigned t = turn.load(std::memory_order_relaxed);
            if (t >= turns) return;
            if (t % 2 != mine) {
                std::this_thread::yield();
                continue;
            }
            read_all(&dirs[mine]);
            turn.store(t + 1, std::memory_order_relaxed);
        }
    };
    std::thread first(take_turns, 0u), second(take_turns, 1u);
    first.join();
    second.join();
    dir_handle_close(&dirs[0]);
    dir_handle_close(&dirs[1]);
}
