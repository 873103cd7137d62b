// The per-file and per-directory steps of calculate mode on real files: the checksum
// part and its failure words, a file that changed after the directory search, a read
// that fails part-way, a walk that can't return to the directory it came from or can't
// list one, names the list can't tell apart, and the exit status of /s.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/app.h"
#include "crc/crc.h"
#include "crc/crc_impl.h"
#include "host/host.h"
#include "listing/listing_impl.h"
#include "support/chunk_reader.h"
#include "support/descriptors.h"
#include "support/name_faults.h"
#include "support/temp_tree.h"

namespace {

std::string hex(uint32_t v) {
    char b[9];
    std::snprintf(b, sizeof b, "%08X", static_cast<unsigned>(v));
    return b;
}

// The plain bytewise definition, independent of the engine's fast paths.
uint32_t reference_crc(const std::string &s) {
    uint32_t r = 0xFFFFFFFF;
    for (unsigned char c : s) {
        r ^= c;
        for (int i = 0; i < 8; ++i) r = (r >> 1) ^ ((r & 1) ? 0xEDB88320u : 0);
    }
    return r ^ 0xFFFFFFFF;
}

// Points both streams of the walk at files of the test's own, and puts the run's state
// back afterwards.
struct Captured {
    FILE *list = std::tmpfile();
    FILE *messages = std::tmpfile();
    RunCounters counters = run_counters;
    RunOptions options = run_options;
    Captured() {
        list_stream = list;
        message_stream = messages;
        run_counters = RunCounters{};
        relative_path[0] = '\0';
    }
    ~Captured() {
        list_stream = stdout;
        message_stream = stderr;
        listing_switch = switch_to_path;
        listing_by_handle = true;
        run_counters = counters;
        run_options = options;
        std::fclose(list);
        std::fclose(messages);
    }
    static std::string text(FILE *f) {
        std::fflush(f);
        std::string s;
        std::rewind(f);
        for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
        return s;
    }
    std::string list_text() { return text(list); }
    std::string message_text() { return text(messages); }
};

DirEntry entry_of(const char *name) {
    DirSearch s{};
    EXPECT_EQ(0, dir_search_begin(&s, name, 0x27));
    DirEntry e = s.entry;
    dir_search_end(&s);
    return e;
}

void append(const std::string &name, const std::string &bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::app);
    out << bytes;
}

// A file's entry opened by its name: its head, then 8 hexadecimal digits (and the length
// warning when the file's real length is not the size the search showed), or a failure
// word counted as an error.
TEST(ChecksumFile, ChecksumOrFailureWord) {
    struct Case {
        const char *name;
        uint32_t size;  // as the search showed it
        std::string part;
        uint32_t errors;
    };
    const std::string chunk_and_one(32769, 'z');
    TempTree tree({{"README.TXT", "123456789"}, {"big.bin", chunk_and_one}, {"empty", ""}});
    const Case cases[] = {
        {"README.TXT", 9, "CBF43926", 0},
        // Grown by a byte since the search: the real length is told.
        {"big.bin", 32768, hex(reference_crc(chunk_and_one)) + "\tWARNING! real file len is <32769> !\a", 0},
        {"missing.txt", 5, "can't open", 1},
        // Only reached when the file emptied after the search: nothing to read.
        {"empty", 1, "can't read", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string head;
        {
            Captured shown;
            write_entry_head(list_stream, c.name, c.size);
            head = shown.list_text();
        }
        Captured out;
        DirEntry e{};
        std::snprintf(e.name, sizeof e.name, "%s", c.name);
        e.size = c.size;
        write_file_entry(e);
        EXPECT_EQ(head + c.part, out.list_text());
        EXPECT_EQ(c.errors, run_counters.errors);
        EXPECT_EQ("", out.message_text());
    }
}

// Fails the second read of a file the way a device error does.
int reads;
ReadResult fail_second_read(ReadHandle *h, void *buf, size_t size, size_t *got) {
    if (++reads < 2) return read_chunk(h, buf, size, got);
    *got = 0;
    return read_failed;
}

TEST(ChecksumFile, ReadFailingPartWayIsCantRead) {
    TempTree tree({{"data.bin", std::string(100000, 'q')}});
    Captured out;
    reads = 0;
    {
        ChunkReaderSwap swap(fail_second_read);
        DirEntry e = entry_of("data.bin");
        write_file_entry(e);
    }
    EXPECT_EQ(2, reads);
    EXPECT_EQ("\ndata    .bin     100000 can't read", out.list_text());
    EXPECT_EQ(1u, run_counters.errors);
    EXPECT_EQ(1u, run_counters.files);
}

TEST(FileEntry, ChangedSinceTheSearchAndNeverOpenedWhenEmpty) {
    TempTree tree({{"README.TXT", "123456789"}, {"SHRINK.TXT", "123456789"}});
    {
        // The entry keeps the size the search saw; the checksum covers what was read.
        Captured out;
        DirEntry grew = entry_of("README.TXT");
        append("README.TXT", "abc");
        DirEntry shrank = entry_of("SHRINK.TXT");
        tree.write("SHRINK.TXT", "1234");
        write_file_entry(grew);
        write_file_entry(shrank);
        EXPECT_EQ("\nREADME  .TXT          9 " + hex(reference_crc("123456789abc")) +
                      "\tWARNING! real file len is <12> !\a"
                      "\nSHRINK  .TXT          9 " + hex(reference_crc("1234")) +
                      "\tWARNING! real file len is <4> !\a",
                  out.list_text());
        EXPECT_EQ(0u, run_counters.errors);
        EXPECT_EQ(2u, run_counters.files);
    }
    {
        // Size 0 from the search: written as the checksum of nothing without opening, so
        // not even a file that is gone (or locked) by now gives an error.
        Captured out;
        DirEntry e{};
        std::strcpy(e.name, "EMPTY.DAT");
        write_file_entry(e);
        EXPECT_EQ("\nEMPTY   .DAT          0 00000000", out.list_text());
        EXPECT_EQ(0u, run_counters.errors);
    }
}

// Lets every switch through but the first return to the base directory.
char base_home[path_buffer_size];
int returns_to_base;
int fail_first_return(const char *path) {
    if (std::strcmp(path, base_home) == 0 && ++returns_to_base == 1) return 1;
    return switch_to_path(path);
}

// A walk that switches to every directory, as Windows walks (and POSIX below the levels
// that hold a handle).
TEST(ScanDirectory, WalkThatCantReturnEndsItsLevelWithAnError) {
    TempTree tree({{"a/x.txt", "x"}, {"b/y.txt", "y"}});
    Captured out;
    listing_by_handle = false;
    run_options.subdirs = true;
    base_home[0] = '\0';
    current_directory(base_home, sizeof base_home);
    returns_to_base = 0;
    listing_switch = fail_first_return;

    EXPECT_EQ(1u, scan_directory());
    std::string list = out.list_text();
    // Only the first subdirectory is walked: going on from inside it would list its
    // neighbour's files wrongly, or not at all.
    bool a_first = list.find("\nDirectory \"a\"") == 0;
    EXPECT_EQ(a_first ? "\nDirectory \"a\"\nx       .txt          1 " + hex(reference_crc("x"))
                      : "\nDirectory \"b\"\ny       .txt          1 " + hex(reference_crc("y")),
              list);
    EXPECT_EQ(" \n\acan't return to dir : <" + std::string(base_home) + ">", out.message_text());
    EXPECT_EQ(1u, run_counters.errors);
    EXPECT_EQ(2u, run_counters.dirs);
    EXPECT_STREQ("", relative_path);
}

// The walk by handles: a directory that turns into a link as the walk enters it is
// entered where the link leads, the way switching to it goes, and one that leads back up
// is a loop, named by the path it leads to; the link is never taken for the directory
// that was there.
TEST(ScanDirectory, DirectoryReplacedByALinkAsItIsEnteredIsEnteredWhereTheLinkLeads) {
    if (host_traits.is_win32) GTEST_SKIP() << "Windows switches to every directory";
    struct Case {
        const char *target;
        bool loop;
    };
    for (const Case &c : {Case{"t", false}, Case{".", true}}) {
        SCOPED_TRACE(c.target);
        TempTree tree({{"t/f.txt", "f"}});
        tree.mkdir("d");
        const std::string spare = tree.path + ".link";
        std::filesystem::create_directory_symlink(c.target, spare);
        Captured out;
        run_options.subdirs = true;
        current_directory(run_options.list_name, sizeof run_options.list_name);
        {
            NameFaults faults("d", spare.c_str());
            EXPECT_EQ(0u, scan_directory());
        }
        (void)std::remove(spare.c_str());
        const std::string list = out.list_text();
        const std::string f = "\nf       .txt          1 " + hex(reference_crc("f"));
        EXPECT_NE(std::string::npos, list.find("\nDirectory \"t\"" + f)) << list;
        if (c.loop) {
            EXPECT_EQ(std::string::npos, list.find("\nDirectory \"d\"")) << list;
            EXPECT_EQ(" \nlink loop : <d> -> <" + std::string(run_options.list_name) + ">", out.message_text());
        } else {
            EXPECT_NE(std::string::npos, list.find("\nDirectory \"d\"" + f)) << list;
            EXPECT_EQ("", out.message_text());
        }
        EXPECT_EQ(0u, run_counters.errors);
        // Back where the walk began.
        char here[path_buffer_size] = "";
        current_directory(here, sizeof here);
        EXPECT_STREQ(run_options.list_name, here);
    }
}

// A directory moved away while one of its subdirectories is walked: by handles the
// walk still lists the rest of it, under the names it had; a walk that switches can't
// find its way back, and says so.
std::string moved_from, moved_to;
int move_parent_at_x(const char *name, NameCall call) {
    const char *slash = std::strrchr(name, '/');
    if (call == name_open && std::strcmp(slash ? slash + 1 : name, "x.txt") == 0 && !moved_from.empty()) {
        (void)std::rename(moved_from.c_str(), moved_to.c_str());
        moved_from.clear();
    }
    return 0;
}

TEST(ScanDirectory, DirectoryMovedAwayDuringTheWalkOfItsSubdirectory) {
    if (host_traits.is_win32) GTEST_SKIP() << "Windows switches to every directory";
    for (bool by_handle : {true, false}) {
        SCOPED_TRACE(by_handle ? "by handle" : "switching");
        TempTree tree({{"p/a/x.txt", "x"}, {"p/b/y.txt", "y"}});
        Captured out;
        listing_by_handle = by_handle;
        run_options.subdirs = true;
        current_directory(run_options.list_name, sizeof run_options.list_name);
        moved_from = tree.path + "/p";
        moved_to = tree.path + "/q";
        name_call_fault = move_parent_at_x;
        const uint32_t result = scan_directory();
        name_call_fault = nullptr;
        EXPECT_TRUE(moved_from.empty()) << "x.txt was never opened";
        const std::string list = out.list_text();
        EXPECT_NE(std::string::npos, list.find("\nDirectory \"p\\a\"\nx       .txt")) << list;
        if (by_handle) {
            EXPECT_EQ(0u, result);
            EXPECT_NE(std::string::npos, list.find("\nDirectory \"p\\b\"\ny       .txt")) << list;
            EXPECT_EQ("", out.message_text());
        } else {
            EXPECT_EQ(1u, result);
            EXPECT_EQ(" \n\acan't return to dir : <" + std::string(run_options.list_name) + "/p>",
                      out.message_text());
        }
    }
}

// A directory whose search fails is named and counted: with /s as its entries would be.
TEST(ScanDirectory, DirectoryThatCantBeListedIsAnError) {
    if (host_traits.is_win32) GTEST_SKIP() << "the C runtime's stream limit comes first";
    TempTree tree({{"a/x.txt", "x"}, {"f.bin", "abc"}});
    Captured out;
    run_options.subdirs = true;
    current_directory(run_options.list_name, sizeof run_options.list_name);
    uint32_t result;
    fprintfANSI2OEM(message_stream, "%s", "");  // the writer opens its null device first
    {
        DescriptorsUsedUp full;
        ASSERT_TRUE(full.used_up());
        result = scan_directory();
    }
    EXPECT_EQ(1u, result);
    EXPECT_EQ("", out.list_text());
    EXPECT_EQ(" \n\acan't list dir : <" + std::string(run_options.list_name) + ">",
              out.message_text());
    EXPECT_EQ(1u, run_counters.errors);
    EXPECT_EQ(0u, run_counters.files);
}

// NAME and NAME. would both be written "NAME.", and a check finds NAME. first: the
// dotless file gets no entry, but a message and an error. Windows names never end in a
// dot.
TEST(ScanDirectory, DotlessNameBesideItsDottedTwinIsNotListed) {
    if (host_traits.is_win32) GTEST_SKIP() << "no name ends in a dot";
    TempTree tree({{"MAKEFILE", "abc"}, {"MAKEFILE.", "xyz"}, {"README", "r"}, {"sub/LICENSE", "l"}});
    tree.mkdir("sub/LICENSE.");
    Captured out;
    run_options.subdirs = true;
    EXPECT_EQ(2u, scan_directory());
    std::string list = out.list_text();
    EXPECT_NE(std::string::npos, list.find("\nMAKEFILE.             3 " + hex(reference_crc("xyz"))));
    EXPECT_NE(std::string::npos, list.find("\nREADME  .             1 " + hex(reference_crc("r"))));
    EXPECT_EQ(std::string::npos, list.find(hex(reference_crc("abc"))));
    EXPECT_EQ(std::string::npos, list.find("LICENSE "));
    std::string messages = out.message_text();
    EXPECT_NE(std::string::npos, messages.find(" \n\acan't list name : <MAKEFILE>"));
    EXPECT_NE(std::string::npos, messages.find(" \n\acan't list name : <sub\\LICENSE>"));
    EXPECT_EQ(2u, run_counters.files);
}

ReadResult read_nothing(ReadHandle *, void *, size_t, size_t *got) {
    *got = 0;
    return read_failed;
}

// A calculate walk of the working directory and its subdirectories, with workers or
// one file at a time: its result; what it wrote is in the caller's Captured.
uint32_t scan_with(bool workers) {
    run_options.subdirs = true;
    current_directory(run_options.list_name, sizeof run_options.list_name);
    if (workers) {
        jobs_start(8, PipelineOutput{write_queued_text, allow_break});
        EXPECT_TRUE(jobs_running());
    }
    const uint32_t result = scan_directory();
    jobs_stop();
    return result;
}

// A name the directory lists but whose status call then fails (a file system that
// fails on cue) is neither an empty file nor the end of its directory: it gets an entry
// that can't be opened and an error, the files after it are listed, and workers write
// the same bytes as the serial walk.
TEST(ScanDirectory, NameWhoseStatusCantBeReadIsAnEntryThatCantBeOpened) {
    if (host_traits.is_win32) GTEST_SKIP() << "a Windows search gives each name with its status";
    TempTree tree({{"a.txt", "a"}, {"bad.txt", "bad"}, {"c.txt", "c"}, {"sub/d.txt", "d"}, {"sub/e.txt", ""}});
    NameFaults faults("bad.txt", EIO);
    std::string lists[2];
    for (int workers : {0, 1}) {
        SCOPED_TRACE(workers ? "with workers" : "serial");
        Captured out;
        EXPECT_EQ(1u, scan_with(workers));
        lists[workers] = out.list_text();
        EXPECT_EQ("", out.message_text());
        EXPECT_EQ(5u, run_counters.files);
        EXPECT_EQ(1u, run_counters.errors);
        const std::string &list = lists[workers];
        EXPECT_NE(std::string::npos, list.find("\nbad     .txt          0 can't open")) << list;
        EXPECT_NE(std::string::npos, list.find("\nc       .txt          1 " + hex(reference_crc("c"))));
        EXPECT_NE(std::string::npos, list.find("\nd       .txt          1 " + hex(reference_crc("d"))));
        EXPECT_NE(std::string::npos, list.find("\ne       .txt          0 00000000"));
    }
    EXPECT_EQ(lists[0], lists[1]);
}

// The workers read directories ahead of the walk, and below those they read, deep and
// wide enough to fill every slot: the list is the serial walk's, and every directory
// they held is given back, also below one the walk never enters (a name with a
// backslash, which a directory record can't carry). One directory has more entries than
// a slot holds.
TEST(ScanDirectory, DirectoriesReadAheadGiveTheSerialListAndAreAllGivenBack) {
    if (host_traits.is_win32) GTEST_SKIP() << "Windows reads no directory ahead";
    TempTree tree;
    constexpr unsigned many = 1000;
    for (unsigned i = 0; i < many; ++i)
        tree.write("d0/many/a-name-long-enough-to-fill-" + std::to_string(i) + ".txt", std::to_string(i));
    for (int a = 0; a < 6; ++a)
        for (int b = 0; b < 6; ++b) {
            std::string dir = "d" + std::to_string(a) + "/e" + std::to_string(b);
            tree.write(dir + "/back\\slash/s/t/f.txt", "never listed");
            for (int depth = 0; depth < 5; ++depth, dir += "/c" + std::to_string(depth))
                tree.write(dir + "/f" + std::to_string(depth) + ".txt", dir);
        }
    std::string lists[2];
    for (int workers : {0, 1}) {
        SCOPED_TRACE(workers ? "with workers" : "serial");
        Captured out;
        EXPECT_EQ(6u * 6, scan_with(workers));
        lists[workers] = out.list_text();
        EXPECT_EQ(6u * 6 * 5 + many, run_counters.files);
    }
    EXPECT_EQ(lists[0], lists[1]);
    DirHandle again[dir_handle_limit]{};
    for (DirHandle &a : again) ASSERT_EQ(0, dir_handle_open(&a)) << "a directory read ahead was kept";
    for (DirHandle &a : again) dir_handle_close(&a);
}

TEST(ScanDirectory, ResultIsTheErrorCountWithSubdirsOnly) {
    TempTree tree({{"a/x.txt", "x"}, {"f.bin", "abc"}});
    ChunkReaderSwap swap(read_nothing);  // every file fails its first read
    for (bool subdirs : {false, true}) {
        SCOPED_TRACE(subdirs);
        Captured out;
        run_options.subdirs = subdirs;
        EXPECT_EQ(subdirs ? 2u : 0u, scan_directory());
        EXPECT_EQ(subdirs ? 2u : 1u, run_counters.errors);
        EXPECT_EQ(subdirs ? 2u : 1u, run_counters.dirs);
    }
}

TEST(CalculateStatus, SaturatesAndNeverReportsSuccessAfterErrors) {
    const uint32_t max = host_traits.max_error_status;
    EXPECT_EQ(host_traits.is_win32 ? 65535u : 125u, max);
    const uint32_t cases[][2] = {
        {0, 0}, {1, 1}, {max - 1, max - 1}, {max, max}, {max + 1, max},
        {65536, max}, {256, host_traits.is_win32 ? 256u : max}, {4294967295u, max},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c[0]);
        EXPECT_EQ(c[1], calculate_status(c[0]));
    }
}

}  // namespace
