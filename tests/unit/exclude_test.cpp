// What not to guard: the ignore file's patterns against names and paths below the base,
// directories and all below them, by each host's wildcards.
#include <gtest/gtest.h>

#include "app/app.h"
#include "listing/listing.h"
#include "support/temp_tree.h"

namespace {

struct Case {
    const char *dir, *name;
    bool is_dir, check_dirs;
    bool posix, windows;  // left out on each host
};

TEST(Exclude, IgnoreFilePatternsByTheHostsRules) {
    TempTree tree({{".sumlarkignore",
                    "# a comment\r\n*.tmp\r\n\r\n@eaDir/\nphotos/*.raw  \n/top.txt\nThumbs.db\n#not.this\n"}});
    exclude_load_base();
    const Case cases[] = {
        {"", "a.tmp", false, false, true, true},               // a name, anywhere
        {"x\\y", "a.tmp", false, false, true, true},
        {"", "a.TMP", false, false, false, true},              // letter case: the host's
        {"", "@eaDir", true, false, true, true},               // a directory's pattern
        {"", "@eaDir", false, false, false, false},            // ...is no file's
        {"sub\\@eaDir\\x", "t.jpg", false, true, true, true},  // all below it, asked for
        {"sub\\@eaDir\\x", "t.jpg", false, false, false, false},
        {"photos", "a.raw", false, false, true, true},         // a path below the base
        {"photos/2024", "a.raw", false, false, false, false},  // no "*" across a "/"
        {"other", "a.raw", false, false, false, false},
        {"", "top.txt", false, false, true, true},             // tied to the base
        {"sub", "top.txt", false, false, false, false},
        {"", "Thumbs.db", false, false, true, true},
        {"", "#not.this", false, false, false, false},         // a comment is no pattern
        {"", "keep.txt", false, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.dir) + " " + c.name);
        EXPECT_EQ(host_traits.is_win32 ? c.windows : c.posix, excluded(c.dir, c.name, c.is_dir, c.check_dirs));
    }
}

TEST(Exclude, EachBaseDirectoryHasItsOwnFile) {
    TempTree tree({{"one/.sumlarkignore", "*.tmp\n"}, {"two/keep", ""}});
    ASSERT_EQ(0, switch_to_path("one"));
    exclude_load_base();
    EXPECT_TRUE(excluded("", "a.tmp", false, false));
    ASSERT_EQ(0, switch_to_path("../two"));
    exclude_load_base();
    EXPECT_FALSE(excluded("", "a.tmp", false, false));
    EXPECT_FALSE(excludes_any());
}

// The host's wildcards themselves, for what an ignore file's patterns can't show on their
// own: where a "*" must give back what it took, and what crosses a "/".
TEST(Exclude, PatternsMatchByTheHostsWildcards) {
    struct Pattern {
        const char *pattern, *text;
        bool path;
        bool posix, windows;  // matches on each host
    };
    const Pattern cases[] = {
        {"*.tmp", "a.TMP", false, false, true},        // letter case: the host's
        {"a?c", "abc", false, true, true},
        {"a?c", "ac", false, false, false},            // "?" is one character, never none
        {"*a*a*", "gamma.dat", false, true, true},     // a "*" gives back what it took
        {"*a*a*", "beta.txt", false, false, false},
        {"a*b*c", "aXbYbZc", false, true, true},
        {"**x", "x", false, true, true},
        {"?", "", false, false, false},
        {"*", "", false, true, true},
        {"[ab]c", "ac", false, true, false},           // brackets: POSIX's alone
        {"a?c", "a/c", false, true, true},             // a name: "/" is a character
        {"a?c", "a/c", true, false, false},            // a path: "/" only matches itself
        {"photos/*.raw", "photos/2024/a.raw", false, true, true},
        {"photos/*.raw", "photos/2024/a.raw", true, false, false},
        {"*x", "x/x", true, false, false},
        {"*/x", "a/x", true, true, true},
    };
    for (const Pattern &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " " + c.text + (c.path ? " (path)" : ""));
        EXPECT_EQ(host_traits.is_win32 ? c.windows : c.posix, name_pattern_matches(c.pattern, c.text, c.path));
    }
}

}  // namespace
