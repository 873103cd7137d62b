// UTF-8 mode of the host: names the ANSI code page lacks are searched, opened and entered
// by their UTF-8 spelling, and paths may pass 259 bytes; before the mode the limits are
// today's. Each test is a process of its own, so the mode it turns on ends with it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/host.h"
#include "support/read_all.h"
#include "support/temp_tree.h"

namespace {

namespace fs = std::filesystem;

// A file of the tree by its UTF-8 name, made by the standard library's wide paths.
void write_utf8(const TempTree &t, const char *rel, const std::string &bytes) {
    fs::path p = fs::path(t.path) / fs::u8path(rel);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

const char cjk_dir[] = "\xe6\x97\xa5\xe6\x9c\xac";                  // 日本
const char emoji_file[] = "\xf0\x9f\x98\x80 \xce\xb1.txt";            // 😀 α.txt

}  // namespace

TEST(Utf8Names, NamesOutsideTheCodePageAreFoundOpenedAndEntered) {
    TempTree t;
    write_utf8(t, (std::string(cjk_dir) + "/" + emoji_file).c_str(), "party");
    char start[path_buffer_size];
    std::strcpy(start, t.path.c_str());
    host_use_utf8_names(start, sizeof start);
    ASSERT_TRUE(host_utf8_names());
    EXPECT_EQ(0u, host_names_outside_code_page());

    const std::string pattern = std::string(cjk_dir) + host_traits.separator + "*.*";
    DirSearch s{};
    int r = dir_search_begin(&s, pattern.c_str(), files_mask);
    // POSIX shows "." and ".." as hidden directories, which this mask admits.
    while (r == 0 && (s.entry.attrib & attr_directory)) r = dir_search_next(&s);
    ASSERT_EQ(0, r);
    EXPECT_STREQ(emoji_file, s.entry.name);
    EXPECT_EQ(5u, s.entry.size);
    ReadHandle h{};
    ASSERT_EQ(0, open_entry(&s, &h));
    EXPECT_EQ("party", read_all(&h));
    close_read(&h);
    dir_search_end(&s);

    char before[long_path_size] = "";
    current_directory(before, sizeof before);
    change_directory(cjk_dir);
    char here[long_path_size] = "";
    current_directory(here, sizeof here);
    const std::string want = std::string(before) + host_traits.separator + cjk_dir;
    EXPECT_EQ(want, here);
    ASSERT_EQ(0, open_by_name(emoji_file, &h));
    EXPECT_EQ("party", read_all(&h));
    close_read(&h);
    // A name ending in a dot, where no such name is there, opens the name without it, as
    // on Windows ever; looked up as spelled it is not there, on either host.
    const std::string dotted = std::string(emoji_file) + ".";
    EXPECT_FALSE(name_exists_as_spelled(dotted.c_str()));
    if (host_traits.is_win32) {
        ASSERT_EQ(0, open_by_name(dotted.c_str(), &h));
        EXPECT_EQ("party", read_all(&h));
        close_read(&h);
    }
    change_directory("..");
}

TEST(Utf8Names, PathsPastTheOldLimitResolveOnlyInTheMode) {
    TempTree t;
    std::string deep;
    for (int i = 0; i < 12; ++i) deep += std::string(48, static_cast<char>('a' + i)) + host_traits.separator;
    deep += "x.";
    static char out[long_path_size];
    EXPECT_EQ(1, resolve_full_path(deep.c_str(), out, sizeof out));
    host_use_utf8_names(nullptr, 0);
    ASSERT_EQ(0, resolve_full_path((deep + host_traits.separator + ".." + host_traits.separator + "y").c_str(), out,
                                   sizeof out));
    const std::string full = out;
    EXPECT_GT(full.size(), 600u);
    // "." and ".." folded; a final dot dropped on Windows, whose names never end in one.
    const std::string tail = std::string(48, 'l') + host_traits.separator + "y";
    EXPECT_EQ(tail, full.substr(full.size() - tail.size()));
    ASSERT_EQ(0, resolve_full_path(deep.c_str(), out, sizeof out));
    const std::string last = host_traits.is_win32 ? "x" : "x.";
    EXPECT_EQ(std::string(1, host_traits.separator) + last,
              std::string(out).substr(std::strlen(out) - last.size() - 1));
}

TEST(Utf8Names, WindowsFoldsPathsAsItsOwnResolutionDoes) {
    if (!host_traits.is_win32) GTEST_SKIP() << "POSIX paths keep their dots, and have no drives";
    TempTree t;
    host_use_utf8_names(nullptr, 0);
    char cwd[long_path_size] = "";
    current_directory(cwd, sizeof cwd);
    ASSERT_TRUE(cwd[0] && cwd[1] == ':') << cwd;
    const std::string here = cwd, drive = here.substr(0, 2);
    struct Case {
        const char *path;
        std::string full;
    };
    const Case cases[] = {
        {"a\\.\\b\\..\\c", here + "\\a\\c"},
        {"a/b//c", here + "\\a\\b\\c"},
        {"\\x\\y", drive + "\\x\\y"},
        {"\\..\\..\\x", drive + "\\x"},
        // A device's name is a file of the directory, never the device.
        {"aux.txt", here + "\\aux.txt"},
        {"con", here + "\\con"},
        // Windows drops the final dots and blanks of a name it resolves.
        {"MAKEFILE. ", here + "\\MAKEFILE"},
        {"\xe6\x97\xa5\\\xf0\x9f\x98\x80", here + "\\\xe6\x97\xa5\\\xf0\x9f\x98\x80"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        char out[long_path_size];
        ASSERT_EQ(0, resolve_full_path(c.path, out, sizeof out));
        EXPECT_EQ(c.full, out);
    }
    char out[16];
    EXPECT_EQ(1, resolve_full_path("a", out, sizeof out)) << "a result that does not fit";
    EXPECT_EQ(1, resolve_full_path("bad\xff", out, sizeof out)) << "no UTF-8";
}
