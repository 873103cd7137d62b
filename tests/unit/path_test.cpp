// split_path and merge_path on both hosts: the Windows forms with drives and both
// separators, and the POSIX forms where "/" alone separates and no drive exists; and the
// file names Windows takes for devices.
#include <gtest/gtest.h>

#include <string>

#include "host/host.h"

namespace {

// Runs tables of paths and names through split_path, merge_path and is_device_name and compares
// each result with the one written beside it. Split cases go through expect_split, which checks
// all four parts. The host is read at run time from host_traits: a split table for the other host
// is skipped, while a merge case carries an expected text for each.
struct SplitCase {
    const char *path;
    const char *drive, *dir, *name, *ext;
};

void expect_split(const SplitCase &c) {
    SCOPED_TRACE(c.path);
    PathParts p;
    split_path(c.path, &p);
    EXPECT_STREQ(c.drive, p.drive);
    EXPECT_STREQ(c.dir, p.dir);
    EXPECT_STREQ(c.name, p.name);
    EXPECT_STREQ(c.ext, p.ext);
}

TEST(SplitPath, HostIndependentNames) {
    // The last dot starts the extension and stays with it, so "a.b.c" gives "a.b" and ".c", and
    // "file." gives ".". A final "." or ".." goes into dir instead, or it would pass for an empty
    // name with an extension.
    const SplitCase cases[] = {
        {"a.b.c", "", "", "a.b", ".c"},
        {"file.", "", "", "file", "."},
        {".profile", "", "", "", ".profile"},
        {"MAKEFILE", "", "", "MAKEFILE", ""},
        {"", "", "", "", ""},
        {"dir/sub/x.zzz", "", "dir/sub/", "x", ".zzz"},
        {"dir.d/noext", "", "dir.d/", "noext", ""},
        {"/", "", "/", "", ""},
        {"..", "", "..", "", ""},
        {"a/.", "", "a/.", "", ""},
    };
    for (const SplitCase &c : cases) expect_split(c);
}

TEST(SplitPath, WindowsForms) {
    if (!host_traits.is_win32) GTEST_SKIP() << "drive letters and backslashes are Windows forms";
    // "C:LIST.ZZZ" must keep an empty dir: adding a separator would turn a path relative to the
    // drive's current directory into one from its root.
    const SplitCase cases[] = {
        {"C:\\WORK\\SUB\\LIST.ZZZ", "C:", "\\WORK\\SUB\\", "LIST", ".ZZZ"},
        {"C:\\LIST.ZZZ", "C:", "\\", "LIST", ".ZZZ"},
        {"C:LIST.ZZZ", "C:", "", "LIST", ".ZZZ"},
        {"\\WORK\\LIST.ZZZ", "", "\\WORK\\", "LIST", ".ZZZ"},
        {"\\\\srv\\share\\x.zzz", "", "\\\\srv\\share\\", "x", ".zzz"},
        {"C:\\WORK\\..", "C:", "\\WORK\\..", "", ""},
        {"C:/mixed\\seps/a.b", "C:", "/mixed\\seps/", "a", ".b"},
    };
    for (const SplitCase &c : cases) expect_split(c);
}

TEST(SplitPath, PosixForms) {
    if (host_traits.is_win32) GTEST_SKIP() << "POSIX paths";
    // Backslash and colon are plain characters here, so "C:\WORK\x" is all name.
    const SplitCase cases[] = {
        {"/home/ann/lists/new.zzz", "", "/home/ann/lists/", "new", ".zzz"},
        {"C:\\WORK\\x.zzz", "", "", "C:\\WORK\\x", ".zzz"},
        {"/work/..", "", "/work/..", "", ""},
    };
    for (const SplitCase &c : cases) expect_split(c);
}

TEST(SplitPath, PartsAreCutTo255) {
    std::string longname(300, 'n');
    PathParts p;
    split_path(longname.c_str(), &p);
    EXPECT_EQ(255u, std::string(p.name).size());
}

struct MergeCase {
    const char *drive, *dir, *name, *ext;
    const char *win32, *posix;
};

TEST(MergePath, Cases) {
    // A separator is added only after a non-empty dir that lacks one, and a dot only before an ext
    // that lacks one: "\WORK" and "ZZZ" give "\WORK\.ZZZ" on Windows, while "D:" alone stays as it
    // is.
    const MergeCase cases[] = {
        {"C:", "\\WORK", "", "ZZZ", "C:\\WORK\\.ZZZ", "C:\\WORK/.ZZZ"},
        {"C:", "\\WORK\\..", "", "", "C:\\WORK\\..\\", "C:\\WORK\\../"},
        {"", "/a/", "x", ".zzz", "/a/x.zzz", "/a/x.zzz"},
        {"", "", "name", "", "name", "name"},
        {"D:", "", "", "", "D:", "D:"},
    };
    for (const MergeCase &c : cases) {
        SCOPED_TRACE(c.win32);
        char out[path_buffer_size];
        merge_path(out, c.drive, c.dir, c.name, c.ext);
        EXPECT_STREQ(host_traits.is_win32 ? c.win32 : c.posix, out);
    }
}

TEST(MergePath, NeverOverflows) {
    std::string dir(255, 'd'), name(255, 'n');
    char out[path_buffer_size];
    // Drive, dir, added separator, name and extension come to 2 + 255 + 1 + 255 + 4 = 517
    // characters; the result must fill the buffer up to its terminator and stop there.
    merge_path(out, "C:", dir.c_str(), name.c_str(), ".ext");
    EXPECT_EQ(path_buffer_size - 1, std::string(out).size());
}

TEST(IsDeviceName, ReservedNamesWithAnyExtensionAndTrailingDotsOrBlanks) {
    struct Case {
        const char *name;
        bool device;
    };
    // What counts is the text before the first dot, without trailing blanks and in any case:
    // "CON.tar.gz" is judged as "CON", "a.aux" as "a". COM and LPT need exactly one digit from 1
    // to 9 or a superscript 1, 2 or 3 (bytes B9, B2, B3).
    const Case cases[] = {
        {"aux", true},        {"AUX", true},          {"Aux.txt", true},
        {"con", true},        {"con.txt", true},      {"CON.tar.gz", true},
        {"prn.dat", true},    {"nul", true},          {"nul.txt", true},
        {"com1", true},       {"com1.txt", true},     {"COM9", true},
        {"lpt1", true},       {"LPT9.x", true},       {"conin$", true},
        {"CONOUT$.log", true}, {"aux.", true},        {"aux. .", true},
        {"aux ", true},       {"aux .txt", true},     {"nul.txt.", true},
        {"con.zzz", true},    {"aux.crc", true},      {"com\xb9", true},
        {"LPT\xb2.txt", true}, {"com\xb3", true},
        {"com0", false},      {"lpt0", false},        {"com10", false},
        {"com", false},       {"lpt", false},         {"auxx", false},
        {"xaux", false},      {"aux_", false},        {"a.aux", false},
        {".aux", false},      {"conin", false},       {"conout$$", false},
        {" aux", false},      {"aux-1.txt", false},   {"comA", false},
        {"", false},          {".", false},           {"..", false},
        {"con*.zzz", false},  {"*.zzz", false},       {"nul1", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.device, is_device_name(c.name));
    }
}

}  // namespace
