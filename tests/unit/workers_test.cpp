// The host's pieces for reading on worker threads: a directory handle that keeps
// reaching its own directory after the working directory moved, the identity check of
// the file opened there, the short-of-descriptors answer, positioned reads that leave
// the handle's own reading alone, the rewind, and the queue lock with its two signals
// across real threads.
#include "crc/crc.h"
#include "host/host.h"
#include "host/host_impl.h"
#include "support/descriptors.h"
#include "support/name_faults.h"
#include "support/read_all.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// What the pipeline tells the one open of a file: a search described it (any identity),
// or the directory records it as a regular file.
const FileKnown described{known_described, false, {}, 0};
const FileKnown recorded{known_recorded, false, {}, 0};

std::string read_at(ReadHandle *h, uint64_t offset, size_t size) {
    std::string buf(size, '\0');
    size_t n = 0;
    ReadResult r = read_chunk_at(h, offset, &buf[0], size, &n);
    if (r != read_data) return r == read_end ? "<end>" : "<failed>";
    buf.resize(n);
    return buf;
}

struct Entered {
    explicit Entered(const char *dir) { change_directory(dir); }
    ~Entered() { change_directory(".."); }
};

// What a search tells of its entry beside the DirEntry, where the host has directory
// descriptors to tell it by; elsewhere no identity, and every entry comes described.
int entry_identity(const DirSearch *s, DirIdentity *id) {
    if constexpr (host_traits.dir_descriptors) return search_entry_identity(s, id);
    return 1;
}
bool entry_undescribed(const DirSearch *s) {
    if constexpr (host_traits.dir_descriptors) return search_entry_undescribed(s);
    return false;
}

}  // namespace

TEST(DirHandle, OpensInItsOwnDirectoryAfterTheWorkingDirectoryMoved) {
    TempTree tree({{"one/f.txt", "in one"}, {"two/f.txt", "in two"}});
    DirHandle d{};
    {
        Entered in("one");
        ASSERT_EQ(0, dir_handle_open(&d));
    }
    Entered in("two");
    EXPECT_TRUE(dir_handle_reaches(&d, "f.txt"));
    ReadHandle h{};
    ASSERT_EQ(open_done, open_in_directory(&d, "f.txt", described, &h));
    EXPECT_EQ("in one", read_all(&h, 7));
    close_read(&h);
    EXPECT_EQ(open_refused, open_in_directory(&d, "missing.txt", described, &h));
    EXPECT_EQ(nullptr, h.impl);
    dir_handle_close(&d);
    dir_handle_close(&d);  // twice is harmless
    EXPECT_EQ(nullptr, d.impl);
}

TEST(DirHandle, OpensOnlyTheFileTheSearchDescribed) {
    if (host_traits.is_win32) GTEST_SKIP() << "Windows opens by full path and tells no identity";
    TempTree tree({{"a.txt", "first"}, {"b.txt", "other"}});
    DirSearch s{};
    ASSERT_EQ(0, dir_search_begin(&s, "a.txt", 0x27 | search_exact_name));
    DirIdentity id;
    ASSERT_EQ(0, entry_identity(&s, &id));
    dir_search_end(&s);
    DirHandle d{};
    ASSERT_EQ(0, dir_handle_open(&d));
    ReadHandle h{};
    ASSERT_EQ(open_done, open_in_directory(&d, "a.txt", FileKnown{known_described, true, id, 0}, &h));
    close_read(&h);
    // Another file put in its place since is not the one the entry described.
    std::rename("a.txt", "c.txt");
    std::rename("b.txt", "a.txt");
    EXPECT_EQ(open_refused, open_in_directory(&d, "a.txt", FileKnown{known_described, true, id, 0}, &h));
    // A directory is never a file to read.
    tree.mkdir("sub");
    EXPECT_EQ(open_refused, open_in_directory(&d, "sub", described, &h));
    dir_handle_close(&d);
}

TEST(DirHandle, AnUndescribedFileIsSizedByItsOpen) {
    TempTree tree({{"f.txt", "twelve bytes"}, {"empty.txt", ""}});
    tree.mkdir("sub");
    DirHandle d{};
    ASSERT_EQ(0, dir_handle_open(&d));
    ReadHandle h{};
    uint64_t size = 99;
    ASSERT_EQ(open_done, open_in_directory(&d, "f.txt", recorded, &h, &size));
    EXPECT_EQ(12u, size);
    EXPECT_EQ("twelve bytes", read_all(&h, 7));
    close_read(&h);
    ASSERT_EQ(open_done, open_in_directory(&d, "empty.txt", recorded, &h, &size));
    EXPECT_EQ(0u, size);
    close_read(&h);
    if (!host_traits.is_win32) {
        // What a search a moment later would not show as a file is gone, not unreadable.
        EXPECT_EQ(open_gone, open_in_directory(&d, "missing.txt", recorded, &h, &size));
        EXPECT_EQ(open_gone, open_in_directory(&d, "sub", recorded, &h, &size));
        EXPECT_EQ(nullptr, h.impl);
        // Without a handle: the working directory.
        DirHandle working{};
        ASSERT_EQ(open_done, open_in_directory(&working, "f.txt", recorded, &h, &size));
        EXPECT_EQ(12u, size);
        close_read(&h);
    }
    dir_handle_close(&d);
}

TEST(DirSearch, UndescribedEntriesAreOnlyRegularFiles) {
    TempTree tree({{"a.txt", "abc"}});
    tree.mkdir("sub");
    DirSearch s{};
    unsigned files = 0, dirs = 0;
    for (int r = dir_search_begin(&s, "*.*", 0x37 | search_undescribed); r == 0; r = dir_search_next(&s)) {
        if (s.entry.attrib & 0x10) {
            ++dirs;
            EXPECT_FALSE(entry_undescribed(&s)) << s.entry.name;
        } else {
            ++files;
            EXPECT_STREQ("a.txt", s.entry.name);
            // Either way its size is had: from the search, or from the open.
            if (!entry_undescribed(&s)) {
                EXPECT_EQ(3u, s.entry.size);
            }
        }
    }
    dir_search_end(&s);
    EXPECT_EQ(1u, files);
    EXPECT_GE(dirs, 1u);
}

TEST(DirHandle, ALookUpInTheDirectoryFindsWhatTheSearchFinds) {
    TempTree tree({{"one/a.txt", "abc"}, {"one/NOEXT", "12345"}, {"one/.hidden", "h"}});
    tree.mkdir("one/sub");
    DirHandle d{};
    {
        Entered in("one");
        ASSERT_EQ(0, dir_handle_open(&d));
    }
    Entered in("one");
    const unsigned mask = 0x27 | search_exact_name;
    for (const char *name : {"a.txt", "NOEXT.", "NOEXT", ".hidden", "sub", "missing.txt", "missing."}) {
        DirSearch s{};
        int want = dir_search_begin(&s, name, mask);
        DirEntry e{};
        DirIdentity id{}, want_id{};
        bool known = false;
        int got = look_up_in_directory(&d, name, mask, &e, &id, &known);
        EXPECT_EQ(want, got) << name;
        if (want == 0 && got == 0) {
            EXPECT_STREQ(s.entry.name, e.name) << name;
            EXPECT_EQ(s.entry.size, e.size) << name;
            EXPECT_EQ(s.entry.attrib, e.attrib) << name;
            ASSERT_EQ(entry_identity(&s, &want_id) == 0, known) << name;
            if (known) {
                EXPECT_EQ(want_id.index, id.index) << name;
            }
        }
        dir_search_end(&s);
    }
    dir_handle_close(&d);
}

// Only a regular file that is no link may be opened without a look after the open: one
// through a link is opened by what the link leads to, and checked to be the file found.
TEST(DirHandle, ALookUpTellsAPlainFileFromALinkToOne) {
    if (host_traits.is_win32) GTEST_SKIP() << "Windows looks a name up by its full path and opens it so";
    TempTree tree({{"a.txt", "abc"}});
    tree.mkdir("sub");
    std::filesystem::create_symlink("a.txt", tree.path + "/link.txt");
    DirHandle d{};
    ASSERT_EQ(0, dir_handle_open(&d));
    struct Case {
        const char *name;
        bool plain;
    };
    for (const Case &c : {Case{"a.txt", true}, Case{"link.txt", false}, Case{"sub", false}}) {
        DirEntry e{};
        DirIdentity id{};
        bool known = false, plain = !c.plain;
        uint64_t size = 0;
        ASSERT_EQ(0, look_up_in_directory(&d, c.name, 0x37 | search_exact_name, &e, &id, &known, &plain, &size)) << c.name;
        EXPECT_EQ(c.plain, plain) << c.name;
        if (plain) {
            EXPECT_EQ(3u, size);
            ReadHandle h{};
            ASSERT_EQ(open_done, open_in_directory(&d, c.name, FileKnown{known_plain, false, {}, size}, &h));
            EXPECT_EQ("abc", read_all(&h, 7));
            close_read(&h);
        }
    }
    dir_handle_close(&d);
}

TEST(DirHandle, EveryOpenOfAFileMeetsTheFileSystemsFaults) {
    if (host_traits.is_win32) GTEST_SKIP() << "the Win32 backend's search gives each name with its status";
    // Described first, then the file system fails: each way of opening asks it again, and
    // none passes the failure by. Out of descriptors is to be tried again, any other
    // error is no file to read.
    TempTree tree({{"f.txt", "content"}});
    DirSearch s{};
    ASSERT_EQ(0, dir_search_begin(&s, "f.txt", files_mask | search_exact_name));
    DirIdentity id;
    ASSERT_EQ(0, entry_identity(&s, &id));
    DirHandle d{};
    ASSERT_EQ(0, dir_handle_open(&d));
    struct Case {
        const char *what;
        FileKnown known;
        OpenResult on_error, on_no_descriptor;
    };
    const Case cases[] = {
        {"by name", {known_name, false, {}, 0}, open_refused, open_short},
        {"described", {known_described, false, {}, 0}, open_refused, open_short},
        {"described, its identity known", {known_described, true, id, 0}, open_refused, open_short},
        {"recorded", {known_recorded, false, {}, 0}, open_unknown, open_short},
        {"plain", {known_plain, false, {}, 7}, open_refused, open_short},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ReadHandle h{};
        {
            NameFaults faults("f.txt", EIO);
            EXPECT_EQ(c.on_error, open_in_directory(&d, "f.txt", c.known, &h));
            EXPECT_EQ(nullptr, h.impl);
        }
        {
            NameFaults faults("f.txt", EMFILE);
            EXPECT_EQ(c.on_no_descriptor, open_in_directory(&d, "f.txt", c.known, &h));
            EXPECT_EQ(nullptr, h.impl);
        }
        ASSERT_EQ(open_done, open_in_directory(&d, "f.txt", c.known, &h));
        close_read(&h);
    }
    {
        // The search's own entry, opened where the search looked.
        NameFaults faults("f.txt", EIO);
        ReadHandle h{};
        EXPECT_EQ(1, open_entry(&s, &h));
        EXPECT_EQ(nullptr, h.impl);
    }
    ReadHandle h{};
    ASSERT_EQ(0, open_entry(&s, &h));
    EXPECT_EQ("content", read_all(&h, 7));
    close_read(&h);
    dir_search_end(&s);
    dir_handle_close(&d);
}

TEST(DirHandle, OutOfDescriptorsIsToBeTriedAgainNotAFailure) {
    if (host_traits.is_win32) GTEST_SKIP() << "the C runtime's stream table is not the limit here";
    TempTree tree({{"f.txt", "x"}});
    DirHandle d{};
    ASSERT_EQ(0, dir_handle_open(&d));
    ReadHandle h{};
    {
        DescriptorsUsedUp all;
        if (!all.used_up()) GTEST_SKIP() << "the descriptor limit is too high to use up";
        EXPECT_EQ(open_short, open_in_directory(&d, "f.txt", described, &h));
    }
    ASSERT_EQ(open_done, open_in_directory(&d, "f.txt", described, &h));
    close_read(&h);
    dir_handle_close(&d);
}

TEST(DirHandle, CloseAllFilesClosesWhatIsLeft) {
    TempTree tree({{"f.txt", "x"}});
    DirHandle d{};
    ASSERT_EQ(0, dir_handle_open(&d));
    ReadHandle h{};
    ASSERT_EQ(open_done, open_in_directory(&d, "f.txt", described, &h));
    close_all_files();
    // The slots are free again: as many handles open as before.
    DirHandle again[dir_handle_limit]{};
    for (DirHandle &a : again) ASSERT_EQ(0, dir_handle_open(&a));
    DirHandle one_more{};
    EXPECT_EQ(1, dir_handle_open(&one_more)) << "more directory handles than the table holds";
    for (DirHandle &a : again) dir_handle_close(&a);
}

TEST(PositionedRead, ReadsAnywhereAndTheRewindStartsOver) {
    TempTree tree({{"f.txt", "0123456789abcdef"}});
    ReadHandle h{};
    ASSERT_EQ(0, open_by_name("f.txt", &h));
    EXPECT_EQ(16u, read_open_size(&h));
    char buf[4];
    size_t n = 0;
    ASSERT_EQ(read_data, read_chunk(&h, buf, 4, &n));
    EXPECT_EQ("0123", std::string(buf, n));
    EXPECT_EQ("abc", read_at(&h, 10, 3));
    EXPECT_EQ("ef", read_at(&h, 14, 10));  // short at the end: data
    EXPECT_EQ("<end>", read_at(&h, 16, 4));
    EXPECT_EQ("<end>", read_at(&h, 1000, 4));
    ASSERT_EQ(0, read_rewind(&h));
    EXPECT_EQ("0123456789abcdef", read_all(&h, 7));
    close_read(&h);
}

TEST(PositionedRead, RangesJoinToTheChecksumOfTheWholeFile) {
    std::string content;
    for (int i = 0; i < 200000; ++i) content += static_cast<char>(i * 7 + i / 13);
    TempTree tree({{"f.bin", content}});
    ReadHandle h{};
    ASSERT_EQ(0, open_by_name("f.bin", &h));
    struct At {
        ReadHandle *h;
        uint64_t at;
    };
    auto reader = [](void *c, void *buf, size_t size, size_t *got) {
        At *a = static_cast<At *>(c);
        ReadResult r = read_chunk_at(a->h, a->at, buf, size, got);
        a->at += *got;
        return r == read_data ? range_data : r == read_end ? range_end : range_failed;
    };
    static unsigned char chunk[32768];
    uint32_t joined = 0;
    const uint64_t range = 65536;
    for (uint64_t at = 0; at < content.size(); at += range) {
        uint64_t length = std::min<uint64_t>(range, content.size() - at);
        At a{&h, at};
        RangeSum sum;
        ASSERT_EQ(0, checksum_range(RangeSource{reader, &a}, length, chunk, sizeof chunk, &sum));
        joined = crc32_join(joined, sum.crc, length);
    }
    EXPECT_EQ(crc32_update(0, content.data(), static_cast<uint32_t>(content.size())), joined);
    close_read(&h);
}

namespace {

struct Shared {
    std::atomic<int> started{0};
    int counted = 0;  // under the queue lock
    bool go = false;  // under the queue lock
};

void count_once(void *p) {
    Shared *s = static_cast<Shared *>(p);
    queue_lock();
    s->started.fetch_add(1);
    queue_signal(channel_main, true);
    while (!s->go) queue_wait(channel_workers, 50);
    ++s->counted;
    queue_signal(channel_main, true);
    queue_unlock();
    park_thread();
}

}  // namespace

TEST(Workers, WaitAndSignalAcrossThreads) {
    EXPECT_GE(host_processors(), 1u);
    static Shared s;
    const int n = 4;
    for (int i = 0; i < n; ++i) ASSERT_EQ(0, start_worker(count_once, &s));
    queue_lock();
    while (s.started.load() < n) queue_wait(channel_main, 50);
    EXPECT_EQ(0, s.counted) << "a worker went on before it was told";
    s.go = true;
    queue_signal(channel_workers, true);
    while (s.counted < n) queue_wait(channel_main, 50);
    queue_unlock();
    EXPECT_EQ(n, s.counted);
}

TEST(Processors, ACpuQuotaAllowsWhatItsTimeCovers) {
    struct Case {
        const char *quota, *period;
        unsigned processors;
    };
    const Case cases[] = {
        {"200000 100000", nullptr, 2}, {"150000 100000\n", nullptr, 2}, {"50000 100000", nullptr, 1},
        {"max 100000", nullptr, 0},    {"", nullptr, 0},                {"200000", nullptr, 0},
        {"200000", "100000", 2},       {"-1", "100000", 0},             {"100000", "0", 0},
        {"12x 100", nullptr, 0},       {"800000\n", "100000\n", 8},     {"1 1000000", nullptr, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.quota) + " / " + (c.period ? c.period : "-"));
        EXPECT_EQ(c.processors, quota_processors(c.quota, c.period));
    }
}
