// Looking up one file name after another in the same folder, as a check of a list does:
// by the working directory (the serial check) and by a directory handle (a worker). What
// each look-up finds must be what a search of that one name finds at that moment: the
// spelling on disk, the rules of the host for case and final dots, device names, and a
// folder that changes between two names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "host/host.h"
#include "support/read_all.h"
#include "support/temp_tree.h"

namespace {

namespace fs = std::filesystem;

constexpr unsigned entry_mask = 0x27 | search_exact_name;

// What a look-up gave: its result and, when it found one, the entry and its content.
using Found = std::tuple<int, std::string, uint32_t, unsigned, std::string>;
const Found none{search_none, "", 0, 0, ""};

Found by_name(const char *name) {
    DirSearch s{};
    int r = dir_search_begin(&s, name, entry_mask);
    if (r != 0) return Found{r, "", 0, 0, ""};
    ReadHandle h{};
    std::string content = open_entry(&s, &h) == 0 ? read_all(&h) : "<can't open>";
    close_read(&h);
    Found f{0, s.entry.name, s.entry.size, s.entry.attrib, content};
    // An exact name is one entry: the search has no second.
    EXPECT_EQ(search_none, dir_search_next(&s)) << name;
    dir_search_end(&s);
    return f;
}

Found in_directory(const DirHandle *d, const char *name) {
    DirEntry e{};
    DirIdentity id{};
    bool known = false;
    int r = look_up_in_directory(d, name, entry_mask, &e, &id, &known);
    if (r != 0) return Found{r, "", 0, 0, ""};
    ReadHandle h{};
    std::string content = open_in_directory(d, e.name, FileKnown{known_described, known, id, 0}, &h) == open_done
                              ? read_all(&h)
                              : "<can't open>";
    close_read(&h);
    return Found{0, e.name, e.size, e.attrib, content};
}

Found file(const char *name, const std::string &content, unsigned attrib = attr_archive) {
    return Found{0, name, static_cast<uint32_t>(content.size()), attrib, content};
}

struct Case {
    const char *name;
    Found win32, posix;
};

// Each name in turn, then all again backwards: a folder read once answers the later names.
void look_up_in_turn(const std::vector<Case> &cases, const DirHandle *d) {
    std::vector<const Case *> order;
    for (const Case &c : cases) order.push_back(&c);
    for (auto it = cases.rbegin(); it != cases.rend(); ++it) order.push_back(&*it);
    for (const Case *c : order) {
        SCOPED_TRACE(c->name);
        const Found &want = host_traits.is_win32 ? c->win32 : c->posix;
        EXPECT_EQ(want, by_name(c->name));
        EXPECT_EQ(want, in_directory(d, c->name));
    }
}

TEST(LookUpInTurn, FindsWhatASearchOfTheNameFinds) {
    TempTree tree({{"README.TXT", "123456789"}, {"MAKEFILE", "abc"}, {"Annual report.doc", "hello"},
                   {".hid", "h"}, {"sub/in.txt", "in"}});
    DirHandle d{};
    ASSERT_EQ(0, dir_handle_open(&d));
    const Found readme = file("README.TXT", "123456789");
    const Found makefile = file("MAKEFILE", "abc");
    look_up_in_turn({
        {"README.TXT", readme, readme},
        // Windows takes a name in any case and drops its final dots and blanks.
        {"readme.txt", readme, none},
        {"README.TXT ", readme, none},
        {"MAKEFILE.", makefile, makefile},
        {"MAKEFILE", makefile, makefile},
        {"makefile.", makefile, none},
        {"Annual report.doc", file("Annual report.doc", "hello"), file("Annual report.doc", "hello")},
        // A device name is no file (a file of that name can't be made from here on Windows:
        // the end-to-end suites check one).
        {"con.txt", none, none},
        {"nul", none, none},
        {".hid", file(".hid", "h", attr_hidden | attr_archive), file(".hid", "h", attr_hidden | attr_archive)},
        {"sub", none, none},
        {"gone.txt", none, none},
    }, &d);
    dir_handle_close(&d);
}

// Files deleted, made, grown or replaced after the folder's first name was looked up are
// found as they are now, by either way of looking.
TEST(LookUpInTurn, AFolderThatChangesBetweenTwoNames) {
    for (bool by_handle : {false, true}) {
        SCOPED_TRACE(by_handle ? "by a directory handle" : "by the working directory");
        TempTree tree({{"a.txt", "a"}, {"b.txt", "bb"}, {"c.txt", "ccc"}, {"d.txt", "dddd"}, {"e.txt", "e"}});
        DirHandle d{};
        ASSERT_EQ(0, dir_handle_open(&d));
        auto look = [&](const char *name) { return by_handle ? in_directory(&d, name) : by_name(name); };
        EXPECT_EQ(file("a.txt", "a"), look("a.txt"));
        EXPECT_EQ(file("b.txt", "bb"), look("b.txt"));
        fs::remove("b.txt");
        tree.write("d.txt", "grown to more");
        fs::remove("c.txt");
        tree.mkdir("c.txt");
        tree.write("new.txt", "new");
        fs::remove("e.txt");
        tree.write("E.TXT", "made again");
        EXPECT_EQ(none, look("b.txt"));
        EXPECT_EQ(none, look("c.txt"));
        EXPECT_EQ(file("d.txt", "grown to more"), look("d.txt"));
        EXPECT_EQ(file("new.txt", "new"), look("new.txt"));
        EXPECT_EQ(host_traits.is_win32 ? file("E.TXT", "made again") : none, look("e.txt"));
        EXPECT_EQ(file("a.txt", "a"), look("a.txt"));
        dir_handle_close(&d);
    }
}

// The same names in two folders, looked up in turns: each answer is its own folder's.
TEST(LookUpInTurn, SameNamesInTwoFolders) {
    TempTree tree({{"one/x.txt", "one"}, {"one/y.txt", "y1"}, {"two/x.txt", "four"}, {"two/y.txt", "y2!"}});
    DirHandle one{}, two{};
    change_directory("one");
    ASSERT_EQ(0, dir_handle_open(&one));
    change_directory("../two");
    ASSERT_EQ(0, dir_handle_open(&two));
    change_directory("..");
    for (int round = 0; round < 3; ++round) {
        for (const char *name : {"x.txt", "y.txt"}) {
            SCOPED_TRACE(name);
            const bool x = name[0] == 'x';
            EXPECT_EQ(file(name, x ? "one" : "y1"), in_directory(&one, name));
            EXPECT_EQ(file(name, x ? "four" : "y2!"), in_directory(&two, name));
            change_directory(round % 2 ? "one" : "two");
            EXPECT_EQ(file(name, round % 2 ? (x ? "one" : "y1") : (x ? "four" : "y2!")), by_name(name));
            change_directory("..");
        }
    }
    dir_handle_close(&one);
    dir_handle_close(&two);
}

// What dir_names gives of the twins, name by name: the name and whether its dotless twin
// is there; and the names recorded as regular files.
using Twins = std::vector<std::pair<std::string, bool>>;
struct Names {
    bool twins_known, regular_known;
    Twins twins;
    std::vector<std::string> regular;
};
Names names_of(const DirHandle *d) {
    static char twins[2048], regular[4096];
    DirNames n{twins, sizeof twins, 0, false, regular, sizeof regular, 0, false};
    dir_names(d, &n);
    Names got{n.twins_known, n.regular_known, {}, {}};
    for (size_t at = 0; n.twins_known && at < n.twins_used;) {
        const std::string name = twins + at;
        got.twins.emplace_back(name, twins[at + name.size() + 1] != 0);
        at += name.size() + 2;
    }
    for (size_t at = 0; n.regular_known && at < n.regular_used; at += std::strlen(regular + at) + 1)
        got.regular.emplace_back(regular + at);
    std::sort(got.twins.begin(), got.twins.end());
    std::sort(got.regular.begin(), got.regular.end());
    return got;
}

// A directory's twins and regular files from one reading of it, as looking each name up
// as spelled tells them: by the working directory and by a handle read before (read again
// from its start); a directory with more of them than fit is no answer, never part of one.
TEST(DirNames, AsEachNameLookedUpTellsThem) {
    TempTree tree({{"MAKEFILE", "abc"}, {"MAKEFILE.", "xyz"}, {"lone.", "l"}, {"a.b.", "ab"}, {"x.txt", "x"},
                   {"plain", "p"}, {"sub./in.txt", "in"}, {"sub/in.txt", "in"}});
    DirHandle d{};
    ASSERT_EQ(0, dir_handle_open(&d));
    if (host_traits.is_win32) {
        const Names got = names_of(nullptr);
        EXPECT_FALSE(got.twins_known || got.regular_known) << "Windows asks of each name";
        dir_handle_close(&d);
        return;
    }
    fs::create_symlink("nowhere", "dangling.");
    fs::create_symlink("nowhere", "ln");
    fs::create_symlink("x.txt", "link.txt");
    tree.write("ln.", "");
    const Twins twins = {{"MAKEFILE.", true}, {"dangling.", false}, {"ln.", true}, {"lone.", false}, {"sub.", true}};
    for (const std::pair<std::string, bool> &w : twins)
        EXPECT_EQ(w.second, name_exists_as_spelled(w.first.substr(0, w.first.size() - 1).c_str())) << w.first;
    const std::vector<std::string> regular = {"MAKEFILE", "MAKEFILE.", "a.b.", "ln.", "lone.", "plain", "x.txt"};
    for (const DirHandle *at : {static_cast<const DirHandle *>(nullptr), static_cast<const DirHandle *>(&d)}) {
        SCOPED_TRACE(at ? "by a handle read before" : "the working directory");
        if (at) {
            DirSearch s{};
            for (int n = dir_search_begin_in(&s, at, 0x37); n == 0; n = dir_search_next(&s)) {
            }
            dir_search_end(&s);
        }
        const Names got = names_of(at);
        ASSERT_TRUE(got.twins_known);
        EXPECT_EQ(twins, got.twins);
        // A file system that doesn't record kinds gives no regular names at all.
        if (got.regular_known) {
            EXPECT_EQ(regular, got.regular);
        }
    }
    for (int i = 0; i < 700; ++i) tree.write("t" + std::to_string(1000 + i) + ".", "");
    const Names many = names_of(&d);
    EXPECT_FALSE(many.twins_known);
    EXPECT_FALSE(many.regular_known);
    EXPECT_TRUE(many.twins.empty() && many.regular.empty());
    dir_handle_close(&d);
}

}  // namespace
