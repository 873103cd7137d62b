// The directory switcher on real directories: what counts as reached, what fails, and
// the messages of each failure on standard error.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/app.h"
#include "support/temp_tree.h"

namespace {

// The buffer starts zeroed, so a call that writes nothing yields an empty string, which no
// comparison below would take for a directory.
std::string cwd() {
    char buf[path_buffer_size] = {};
    current_directory(buf, sizeof buf);
    return buf;
}

// Adds the separator only where it is missing, so a root such as "/" stays "/" and does not become
// "//".
std::string with_separator(std::string s) {
    if (s.empty() || s.back() != host_traits.separator) s += host_traits.separator;
    return s;
}

TEST(SwitchToPath, ReachesDirectories) {
    TempTree tree({{"a/b/x.txt", "x"}});
    // Read back from the host, so the expected paths start with the same spelling that later calls
    // to cwd() return.
    const std::string top = cwd();
    struct Case {
        const char *path;
        std::string want;
    };
    const Case cases[] = {
        {"", top}, {".", top}, {"a", with_separator(top) + "a"},
        {"a/b", with_separator(top) + "a" + host_traits.separator + "b"},
        {"a/b/../..", top},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // The cases are relative and each success moves the process, so every case starts again
        // from the top. This happens before the capture, which then holds only the output of the
        // call under test.
        ASSERT_EQ(0, switch_to_path(top.c_str()));
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, switch_to_path(c.path));
        EXPECT_EQ("", testing::internal::GetCapturedStderr());
        EXPECT_EQ(c.want, cwd());
    }
}

TEST(SwitchToPath, CaseOfLettersDoesNotMatterWhereTheFileSystemIgnoresIt) {
    if (!host_traits.is_win32) GTEST_SKIP() << "POSIX file names are case-sensitive";
    TempTree tree({{"Docs/x.txt", "x"}});
    EXPECT_EQ(0, switch_to_path("DOCS"));
}

TEST(SwitchToPath, FailuresLeaveTheDirectoryAndSayWhy) {
    TempTree tree({{"file.txt", "x"}});
    const std::string top = cwd();
    for (const char *name : {"missing", "file.txt"}) {
        SCOPED_TRACE(name);
        testing::internal::CaptureStderr();
        EXPECT_EQ(1, switch_to_path(name));
        // The message shows the full path with a separator at its end, even for a file: "missing"
        // under /tmp/t is reported as "/tmp/t/missing/".
        std::string full = with_separator(with_separator(top) + name);
        EXPECT_EQ("\ncan't change dir \asetpath error \"" + full + "\"",
                  testing::internal::GetCapturedStderr());
        EXPECT_EQ(top, cwd());
    }
    std::string too_long(300, 'd');
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, switch_to_path(too_long.c_str()));
    // On POSIX with the prefix of any directory that can't be entered, on a line of its own.
    const std::string said = host_traits.is_win32 ? "\asetpath error \"" : "\ncan't change dir \asetpath error \"";
    // Position 0 means the output begins with this text; what follows the opening quote is not
    // compared.
    EXPECT_EQ(0u, testing::internal::GetCapturedStderr().find(said));
    EXPECT_EQ(top, cwd());
}

TEST(SwitchToPath, WayBackUpIsThePathReadBackButANameThatBeginsTheSameIsNot) {
    if (host_traits.is_win32) GTEST_SKIP() << "a link to a directory made the POSIX way";
    TempTree tree({{"ab/c/x.txt", "x"}, {"elsewhere/y.txt", "y"}});
    const std::string top = cwd();
    // The name "a" is also the start of "ab", so comparing bare text, without a separator after
    // it, would take top/a for a parent of top/ab.
    std::filesystem::create_directory_symlink("elsewhere", "a");
    ASSERT_EQ(0, switch_to_path("ab/c"));
    EXPECT_EQ(top + "/ab/c", cwd());
    // The separator at the end is accepted but does not appear in the path read back.
    ASSERT_EQ(0, switch_to_path((top + "/ab/").c_str()));
    EXPECT_EQ(top + "/ab", cwd());
    ASSERT_EQ(0, switch_to_path((top + "/").c_str()));
    EXPECT_EQ(top, cwd());
    // "a" is no directory above ".../ab": the link leads elsewhere.
    ASSERT_EQ(0, switch_to_path("ab"));
    ASSERT_EQ(0, switch_to_path((top + "/a").c_str()));
    EXPECT_EQ(top + "/elsewhere", cwd());
}

TEST(SwitchToPath, ParentOfTheRootIsTheRoot) {
    TempTree tree;
    char root[path_buffer_size];
    // On Windows a lone backslash names no drive, so the host supplies the full root to compare
    // with.
    ASSERT_EQ(0, resolve_full_path(host_traits.is_win32 ? "\\" : "/", root, sizeof root));
    ASSERT_EQ(0, switch_to_path(root));
    EXPECT_EQ(0, switch_to_path(".."));
    EXPECT_EQ(std::string(root), cwd());
}

}  // namespace
