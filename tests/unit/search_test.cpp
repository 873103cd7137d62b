// The host's directory search with the hints a caller may give it: what a search finds
// is the same with and without them, and a file the search opened ahead goes only to the
// open of the same name in the same directory; and what its results tell apart: no
// match, a search that failed, a name that is no pattern.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "host/host.h"
#include "support/descriptors.h"
#include "support/temp_tree.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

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
    close_all_files();  // drops what a search opened ahead and nobody took
    return found;
}

std::string content_of(FILE *f) {
    std::string got;
    char buf[64];
    for (size_t n; (n = read_file(buf, 1, sizeof buf, f)) > 0;) got.append(buf, n);
    return got;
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
#ifndef _WIN32
        fs::create_symlink("a.txt", "file_link");
        fs::create_symlink("sub", "dir_link");
        fs::create_symlink("nothing", "dangling");
        mkfifo("pipe", 0644);
        int sock = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "sock");
        if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            ADD_FAILURE() << "no socket";
        if (sock >= 0) close(sock);
#endif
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

TEST(DirSearchHints, FileOpenedAheadGoesOnlyToItsName) {
    TwoDirectories tree;

    // Found in one directory, opened in another: the other one's file.
    DirSearch s{};
    ASSERT_EQ(0, dir_search_begin(&s, "f.txt", 0x27 | search_to_read));
    dir_search_end(&s);
    change_directory(tree.two.c_str());
    FILE *f = open_file("f.txt", "rb");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ("second", content_of(f));
    close_file(f);

    // Another name opened first: the file found is opened afresh, as it is now.
    ASSERT_EQ(0, dir_search_begin(&s, "*.*", 0x27 | search_to_read));
    dir_search_end(&s);
    tree.write("two/g.txt", "other");
    tree.write("two/f.txt", "rewritten");
    f = open_file("g.txt", "rb");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ("other", content_of(f));
    close_file(f);
    f = open_file("f.txt", "rb");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ("rewritten", content_of(f));
    close_file(f);

    // Taken by the open of its name, with the entry's size.
    ASSERT_EQ(0, dir_search_begin(&s, "f.txt", 0x27 | search_to_read));
    EXPECT_EQ(9u, s.entry.size);
    dir_search_end(&s);
    f = open_file("f.txt", "rb");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ("rewritten", content_of(f));
    close_file(f);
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
        dir_search_end(&s);
        EXPECT_EQ(nullptr, open_file("a.txt", "rb"));
    }
    full.release();
    FILE *f = open_file("a.txt", "rb");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ("abc", content_of(f));
    close_file(f);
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

#ifndef _WIN32
int open_descriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(DirSearchHints, EndOfRunClosesWhatNobodyTook) {
    TwoDirectories tree;
    int before = open_descriptors();
    DirSearch s{};
    ASSERT_EQ(0, dir_search_begin(&s, "f.txt", 0x27 | search_to_read));
    dir_search_end(&s);
    close_all_files();
    EXPECT_EQ(before, open_descriptors());
}
#endif

}  // namespace
