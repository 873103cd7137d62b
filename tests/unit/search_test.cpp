// The host's directory search with the hints a caller may give it: what a search finds
// is the same with and without them, and the handle it gives for an entry reads that
// entry's file only; what its results tell apart: no match, a search that failed, a name
// that is no pattern; and the read handle's three answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "host/host.h"
#include "support/descriptors.h"
#include "support/temp_tree.h"

namespace {

namespace fs = std::filesystem;

using Found = std::tuple<std::string, uint32_t, unsigned, bool>;

std::vector<Found> search(const char *pattern, unsigned mask) {
    std::vector<Found> found;
    DirSearch s{};
    for (int r = dir_search_begin(&s, pattern, mask); r == 0; r = dir_search_next(&s))
        found.emplace_back(s.entry.name, s.entry.size, s.entry.attrib, s.entry.large);
    dir_search_end(&s);
    std::sort(found.begin(), found.end());
    return found;
}

// The whole content of an open handle, read in small chunks; "<failed>" after a failure.
std::string content_of(ReadHandle *h) {
    std::string got;
    char buf[64];
    size_t n = 0;
    for (;;) {
        ReadResult r = read_chunk(h, buf, sizeof buf, &n);
        if (r == read_end) return got;
        if (r == read_failed) return got + "<failed>";
        got.append(buf, n);
    }
}

// What open_entry gives for the search's current entry: its content, or "<can't open>".
std::string entry_content(DirSearch *s) {
    ReadHandle h{};
    if (open_entry(s, &h) != 0) return "<can't open>";
    std::string got = content_of(&h);
    close_read(&h);
    return got;
}

std::string named_content(const char *name) {
    ReadHandle h{};
    if (open_by_name(name, &h) != 0) return "<can't open>";
    std::string got = content_of(&h);
    close_read(&h);
    return got;
}

// Makes a special file with the system's own tool, so the test needs no platform header:
// mkfifo for a FIFO, and a socket bound by Python (the file stays when the process ends).
void make_special(const char *command) {
    if (std::system(command) != 0) ADD_FAILURE() << "could not run: " << command;
}

// Every kind of entry the host can show: files (empty, hidden, read-only), directories
// (hidden too; all writable, as a search with a hint may leave a directory's read-only
// bit out) and, on POSIX, links of each kind, a FIFO and a socket.
struct MixedTree : TempTree {
    MixedTree()
        : TempTree({{"a.txt", "abc"}, {".hidden", "12345"}, {"empty", ""}, {"ro.dat", "x"},
                    {"sub/inner.txt", "in"}}) {
        mkdir(".hdir");
        fs::permissions("ro.dat", fs::perms::owner_write, fs::perm_options::remove);
        if (host_traits.is_win32) return;
        fs::create_symlink("a.txt", "file_link");
        fs::create_symlink("sub", "dir_link");
        fs::create_symlink("nothing", "dangling");
        make_special("mkfifo pipe");
        make_special("python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind(\"sock\")'");
    }
    ~MixedTree() { fs::permissions("ro.dat", fs::perms::owner_write, fs::perm_options::add); }
};

TEST(DirSearchHints, FindTheSameEntries) {
    MixedTree tree;
    const unsigned masks[] = {0x00, 0x27, 0x37, 0x16};
    for (unsigned mask : masks) {
        SCOPED_TRACE(testing::Message() << "mask " << std::hex << mask);
        std::vector<Found> plain = search("*.*", mask);
        ASSERT_FALSE(plain.empty());
        EXPECT_EQ(plain, search("*.*", mask | search_to_read));

        // Only directories may be left out, and every one is there as it was.
        std::vector<Found> dirs = search("*.*", mask | search_directories_only);
        for (const Found &f : plain) {
            if (!(std::get<2>(f) & attr_directory)) continue;
            EXPECT_NE(dirs.end(), std::find(dirs.begin(), dirs.end(), f)) << std::get<0>(f);
        }
        for (const Found &f : dirs)
            EXPECT_NE(plain.end(), std::find(plain.begin(), plain.end(), f)) << std::get<0>(f);

        // Each name looked up on its own finds its entry alike with the hint and without.
        for (const Found &f : plain) {
            const std::string &name = std::get<0>(f);
            EXPECT_EQ(search(name.c_str(), mask), search(name.c_str(), mask | search_to_read))
                << name;
        }
    }
}

struct TwoDirectories : TempTree {
    TwoDirectories() : TempTree({{"one/f.txt", "first"}, {"two/f.txt", "second"}}) {
        one = path + "/one";
        two = path + "/two";
        change_directory(one.c_str());
    }
    std::string one, two;
};

// The handle open_entry gives reads the file the search described: each entry its own,
// with or without the hint that lets the search open files ahead, and never a file from
// where the working directory has gone since.
TEST(DirSearchHints, HandleReachesOnlyItsOwnFile) {
    TwoDirectories tree;
    tree.write("one/g.txt", "other");
    tree.write("one/h.dat", "");
    for (unsigned hint : {0u, unsigned{search_to_read}}) {
        SCOPED_TRACE(hint);
        DirSearch s{};
        std::vector<std::pair<std::string, std::string>> read;
        for (int r = dir_search_begin(&s, "*.*", 0x27 | hint); r == 0; r = dir_search_next(&s))
            if (!(s.entry.attrib & attr_directory)) read.emplace_back(s.entry.name, entry_content(&s));
        std::sort(read.begin(), read.end());
        const std::vector<std::pair<std::string, std::string>> want = {
            {"f.txt", "first"}, {"g.txt", "other"}, {"h.dat", ""}};
        EXPECT_EQ(want, read);

        // Entries passed over leave nothing open for the next one: the second entry
        // reads its own file, not the first one's.
        ASSERT_EQ(0, dir_search_begin(&s, "*.txt", 0x27 | hint));
        ASSERT_EQ(0, dir_search_next(&s));
        const std::string second = s.entry.name;
        EXPECT_EQ(std::find_if(want.begin(), want.end(),
                               [&](const auto &w) { return w.first == second; })->second,
                  entry_content(&s));
        dir_search_end(&s);

        // Found by a pattern in one directory, opened after a move to the other: the file
        // found, never the other directory's file of that name.
        ASSERT_EQ(0, dir_search_begin(&s, "*.txt", 0x27 | hint));
        while (std::string(s.entry.name) != "f.txt") ASSERT_EQ(0, dir_search_next(&s));
        change_directory(tree.two.c_str());
        EXPECT_EQ("first", entry_content(&s));
        dir_search_end(&s);
        change_directory(tree.one.c_str());
        // A name looked up on its own is opened where it was looked up.
        ASSERT_EQ(0, dir_search_begin(&s, "f.txt", 0x27 | hint));
        EXPECT_EQ("first", entry_content(&s));
        dir_search_end(&s);
    }
    // By name: the file as it is now.
    tree.write("one/f.txt", "rewritten");
    EXPECT_EQ("rewritten", named_content("f.txt"));
    // A directory is no file to read, from a search or by name.
    DirSearch s{};
    change_directory(tree.path.c_str());
    ASSERT_EQ(0, dir_search_begin(&s, "one", 0x37));
    EXPECT_EQ("<can't open>", entry_content(&s));
    dir_search_end(&s);
    EXPECT_EQ("<can't open>", named_content("one"));
}

// Data, end and failure are three answers; the end is said again without a read.
TEST(ReadHandle, DataEndAndFailureApart) {
    TempTree tree({{"five.bin", "12345"}, {"empty", ""}});
    ReadHandle h{};
    ASSERT_EQ(0, open_by_name("five.bin", &h));
    char buf[4];
    size_t got = 99;
    EXPECT_EQ(read_data, read_chunk(&h, buf, sizeof buf, &got));
    EXPECT_EQ(4u, got);
    EXPECT_EQ("1234", std::string(buf, got));
    EXPECT_EQ(read_data, read_chunk(&h, buf, sizeof buf, &got));
    EXPECT_EQ("5", std::string(buf, got));
    for (int again = 0; again < 2; ++again) {
        EXPECT_EQ(read_end, read_chunk(&h, buf, sizeof buf, &got));
        EXPECT_EQ(0u, got);
    }
    uint64_t end = 0;
    EXPECT_EQ(0, read_end_position(&h, &end));
    EXPECT_EQ(5u, end);
    close_read(&h);
    EXPECT_EQ(nullptr, h.impl);
    close_read(&h);  // twice is harmless

    ASSERT_EQ(0, open_by_name("empty", &h));
    EXPECT_EQ(read_end, read_chunk(&h, buf, sizeof buf, &got));
    close_read(&h);
    // MAKEFILE. finds MAKEFILE when there is no MAKEFILE.
    EXPECT_EQ("12345", named_content("five.bin."));
    EXPECT_EQ("<can't open>", named_content("missing"));

    // A regular file whose every read fails: the memory of a process, read where nothing
    // is mapped. Only where the host has one.
    if (!std::filesystem::exists("/proc/self/mem")) return;
    ASSERT_EQ(0, open_by_name("/proc/self/mem", &h));
    for (int again = 0; again < 2; ++again) {
        EXPECT_EQ(read_failed, read_chunk(&h, buf, sizeof buf, &got));
        EXPECT_EQ(0u, got);
    }
    close_read(&h);
}

// A search that finds nothing and one that could not be made are told apart: only the
// second may hide files.
TEST(DirSearchResult, NoMatchIsNotFailure) {
    TempTree tree({{"a.txt", "abc"}, {"sub/b.txt", "b"}});
    struct Case {
        const char *pattern;
        unsigned mask;
    };
    const Case none[] = {{"*.zip", 0x27},      {"missing.txt", 0x27},   {"nodir/*.*", 0x37},
                         {"a.txt/*.*", 0x37},  {"sub", 0x27},           {"nodir/x.txt", 0x27},
                         {"missing.txt", 0x27 | search_to_read | search_exact_name}};
    for (const Case &c : none) {
        SCOPED_TRACE(c.pattern);
        DirSearch s{};
        EXPECT_EQ(search_none, dir_search_begin(&s, c.pattern, c.mask));
        EXPECT_EQ(nullptr, s.handle);
    }
    // The end of a search is no failure either.
    DirSearch s{};
    int r = dir_search_begin(&s, "*.*", 0x37);
    while (r == 0) r = dir_search_next(&s);
    EXPECT_EQ(search_none, r);
    EXPECT_EQ(nullptr, s.handle);
}

TEST(DirSearchResult, ListingWithoutDescriptorsFailsButExactNamesAreFound) {
    if (host_traits.is_win32) GTEST_SKIP() << "the C runtime's stream limit comes first";
    TempTree tree({{"a.txt", "abc"}});
    DescriptorsUsedUp full;
    ASSERT_TRUE(full.used_up());
    DirSearch s{};
    EXPECT_EQ(search_failed, dir_search_begin(&s, "*.*", 0x37));
    EXPECT_EQ(nullptr, s.handle);
    // A name looked up as spelled needs no descriptor; the open that follows does, and
    // says so itself.
    for (unsigned hint : {0u, unsigned{search_to_read}}) {
        ASSERT_EQ(0, dir_search_begin(&s, "a.txt", 0x27 | hint));
        EXPECT_EQ(3u, s.entry.size);
        EXPECT_EQ("<can't open>", entry_content(&s));
        dir_search_end(&s);
    }
    full.release();
    ASSERT_EQ(0, dir_search_begin(&s, "a.txt", 0x27));
    EXPECT_EQ("abc", entry_content(&s));
    dir_search_end(&s);
}

// An entry's name is the name of one file: on POSIX "*" and "?" are bytes of it, and on
// Windows no file has them, so such a name finds nothing there.
TEST(DirSearchResult, ExactNameIsNoPattern) {
    TempTree tree({{"ab.txt", "plain"}, {"abc.dat", "other"}, {"x", "x"}});
    if (!host_traits.is_win32) {
        tree.write("a*.txt", "star");
        tree.write("a?c.dat", "query!");
        tree.write("*", "all");
    }
    struct Case {
        const char *name;
        std::vector<Found> exact;
    };
    const bool posix = !host_traits.is_win32;
    const Case cases[] = {
        {"a*.txt", posix ? std::vector<Found>{{"a*.txt", 4, attr_archive, false}}
                         : std::vector<Found>{}},
        {"a?c.dat", posix ? std::vector<Found>{{"a?c.dat", 6, attr_archive, false}}
                          : std::vector<Found>{}},
        {"*", posix ? std::vector<Found>{{"*", 3, attr_archive, false}} : std::vector<Found>{}},
        // The dot of an empty extension still finds the name without it.
        {"*.", posix ? std::vector<Found>{{"*", 3, attr_archive, false}} : std::vector<Found>{}},
        {"ab.txt", {{"ab.txt", 5, attr_archive, false}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (unsigned hint : {0u, unsigned{search_to_read}})
            EXPECT_EQ(c.exact, search(c.name, 0x27 | search_exact_name | hint));
    }
    // Without the hint the same text is a pattern.
    EXPECT_EQ(posix ? 2u : 1u, search("a*.txt", 0x27).size());
}

// The POSIX search's patterns are Windows' wildcards, "*.*" finding names without a dot
// too; the Win32 search is the system's own.
TEST(DirSearchResult, PatternsMatchAsOnWindows) {
    if (host_traits.is_win32) GTEST_SKIP() << "Windows matches its own searches";
    TempTree tree({{"Alpha.TXT", "1"}, {"beta.txt", "22"}, {"gamma.dat", "333"}, {"ab", "4444"}, {"abc.dat", "5"}});
    struct Case {
        const char *pattern;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"*.*", {".", "..", "Alpha.TXT", "ab", "abc.dat", "beta.txt", "gamma.dat"}},
        {"*.txt", {"Alpha.TXT", "beta.txt"}},
        {"A*", {"Alpha.TXT", "ab", "abc.dat"}},
        {"?B*", {"ab", "abc.dat"}},
        {"*A*A*", {"Alpha.TXT", "abc.dat", "gamma.dat"}},
        {"*A*.T*", {"Alpha.TXT", "beta.txt"}},
        {"a?c.*", {"abc.dat"}},
        {"a?", {"ab"}},
        {"*.d?", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pattern);
        std::vector<std::string> names;
        for (const Found &f : search(c.pattern, 0x27)) names.push_back(std::get<0>(f));
        EXPECT_EQ(c.names, names);
    }
}

// The descriptors the process holds, as Linux shows them.
int open_descriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(DirSearchHints, NothingStaysOpenThatNobodyTook) {
    if (host_traits.is_win32) GTEST_SKIP() << "counted in /proc/self/fd, on POSIX";
    TwoDirectories tree;
    tree.write("one/g.txt", "other");
    int before = open_descriptors();
    DirSearch s{};
    // Files the search opened ahead and nobody took are closed by the next step and by
    // the end of the search.
    ASSERT_EQ(0, dir_search_begin(&s, "*.*", 0x27 | search_to_read));
    while (dir_search_next(&s) == 0) {}
    ASSERT_EQ(0, dir_search_begin(&s, "*.*", 0x27 | search_to_read));
    dir_search_end(&s);
    EXPECT_EQ(before, open_descriptors());
    // A handle still open at the end of the run is closed with every file.
    ReadHandle h{};
    ASSERT_EQ(0, open_by_name("f.txt", &h));
    close_all_files();
    EXPECT_EQ(before, open_descriptors());
}

}  // namespace
