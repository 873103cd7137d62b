// The list reader's judgements that need no tree: which first tokens are records, and
// which directory records stay inside the tree (the end-to-end suite shows the rest).
#include <gtest/gtest.h>

#include <cstring>

#include "verify/verify_impl.h"

namespace {

TEST(LookupKeyword, WholeWordsInAnyCase) {
    struct Case {
        const char *token;
        int result;
    };
    const Case cases[] = {
        {"BaseDirectory", 1}, {"BASEDIRECTORY", 1}, {"basedirectory", 1},
        {"Directory", 2},     {"directory", 2},     {"DIRECTORY", 2},
        {"Directory:", 0},    {"Director", 0},      {"BaseDirectoryX", 0},
        {"", 0},              {"DIRECTORY.TXT", 0}, {"Base", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.token);
        std::strcpy(token_buffer, c.token);
        EXPECT_EQ(c.result, lookup_keyword());
    }
}

TEST(DirectoryRecordIsSafe, StaysInsideTheTree) {
    struct Case {
        const char *path;
        bool win32, posix;  // the judgement on each host, given the record as the reader
                            // passes it: on POSIX with its "\" already made "/"
    };
    const Case cases[] = {
        {"DATA", true, true},
        {"DATA\\OLD", true, true},
        {"DATA/OLD", true, true},
        {"a..b", true, true},
        {"..x", true, true},
        {".", true, true},
        {"..", false, false},
        {"../x", false, false},
        {"x/..", false, false},
        {"DATA/../../x", false, false},
        {"/etc", false, false},
        {"//host/share", false, false},
        {"C:\\", false, true},            // only where drives exist is this a drive
        {"C:x", false, true},
        {"x/...", false, true},           // Windows may take "..." for ".."
        {"x/.. ", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(host_traits.is_win32 ? c.win32 : c.posix, directory_record_is_safe(c.path));
    }
}

}  // namespace
