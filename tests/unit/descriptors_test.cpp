// What only a host with directory descriptors offers (host/descriptors.h): closes held
// back for idle workers, and a directory read ahead on a worker and searched from what was
// read. Built only for such a host: the others define none of these functions.
#include "host/host.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

static_assert(host_traits.dir_descriptors, "built only where the host has directory descriptors");

namespace {

// The descriptors the process holds, as Linux lists them.
size_t descriptors_open() {
    size_t n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

}  // namespace

TEST(DirHandle, ClosesHeldBackWaitForTheirTurnAndThosePastTheRoomCloseAtOnce) {
    if (!std::filesystem::exists("/proc/self/fd"))
        GTEST_SKIP() << "descriptors listed under /proc/self/fd";
    TempTree tree;
    const size_t before = descriptors_open();
    dir_handles_hold_closes(true);
    DirHandle d[dir_closes_held + 3]{};
    for (DirHandle &h : d) ASSERT_EQ(0, dir_handle_open(&h));
    EXPECT_EQ(before + dir_closes_held + 3, descriptors_open());
    for (DirHandle &h : d) dir_handle_close(&h);
    EXPECT_EQ(before + dir_closes_held, descriptors_open()) << "as many held as there is room for";
    dir_handles_close_held();
    EXPECT_EQ(before, descriptors_open());
    // Turned off, what is held is closed, and every close after it is at once.
    DirHandle e{};
    ASSERT_EQ(0, dir_handle_open(&e));
    dir_handle_close(&e);
    EXPECT_EQ(before + 1, descriptors_open());
    dir_handles_hold_closes(false);
    EXPECT_EQ(before, descriptors_open());
    ASSERT_EQ(0, dir_handle_open(&e));
    dir_handle_close(&e);
    EXPECT_EQ(before, descriptors_open());
}

namespace {

// Every entry a search gives, with what the caller sees of it, one line each.
std::string entries_of(DirSearch *s, int r) {
    std::string got;
    for (; r == 0; r = dir_search_next(s))
        got += std::string(s->entry.name) + " " + std::to_string(s->entry.attrib) + " " +
               std::to_string(s->entry.size) + (search_entry_undescribed(s) ? " undescribed" : "") + "\n";
    dir_search_end(s);
    return got;
}

}  // namespace

TEST(DirAhead, ASearchOfWhatWasReadAheadGivesWhatTheSearchGives) {
    TempTree tree({{"one/a.txt", "abc"}, {"one/NOEXT", "12345"}, {"one/.hidden", "h"}, {"one/sub/x", "x"}});
    std::filesystem::create_directory_symlink("sub", tree.path + "/one/link");
    DirHandle top{};
    ASSERT_EQ(0, dir_handle_open(&top));
    static unsigned char buffer[4096];
    for (const char *name : {"one", "one/sub"}) {
        for (unsigned mask : {0x37u | search_undescribed, 0x37u | search_to_read}) {
            DirAhead a{};
            ASSERT_EQ(0, dir_read_ahead(&top, name, buffer, sizeof buffer, &a)) << name;
            change_directory(name);
            DirIdentity here;
            ASSERT_EQ(0, current_directory_identity(&here));
            // What was read is the directory entered, and its name still leads there.
            EXPECT_EQ(here.volume, a.id.volume);
            EXPECT_EQ(here.index, a.id.index);
            EXPECT_TRUE(dir_handle_names(&top, name, a.id));
            DirSearch plain{}, ahead{}, held{};
            std::string want = entries_of(&plain, dir_search_begin(&plain, "*.*", mask));
            EXPECT_EQ(want, entries_of(&ahead, dir_search_begin_ahead(&ahead, mask, &a, &a.dir))) << name;
            // The same directory searched by its handle, from its start, twice.
            for (int pass = 0; pass < 2; ++pass)
                EXPECT_EQ(want, entries_of(&held, dir_search_begin_in(&held, &a.dir, mask))) << name;
            EXPECT_NE(std::string::npos, want.find("..")) << want;
            dir_ahead_close(&a);
            change_directory(tree.path.c_str());
        }
    }
    // A link is left to the walk's switch, which tells where it leads.
    DirAhead link{};
    EXPECT_EQ(1, dir_read_ahead(&top, "one/link", buffer, sizeof buffer, &link));
    EXPECT_EQ(nullptr, link.dir.impl);
    dir_handle_close(&top);
}

TEST(DirAhead, WhatCantBeReadWholeIsLeftToTheSearch) {
    TempTree tree({{"f.txt", "f"}, {"many/a-rather-long-name-0.txt", ""}, {"many/a-rather-long-name-1.txt", ""}});
    DirHandle top{};
    ASSERT_EQ(0, dir_handle_open(&top));
    unsigned char buffer[64];
    DirAhead a{};
    // Too many entries for the buffer says so: a larger one may hold them.
    for (const char *name : {"many", "f.txt", "missing"}) {
        EXPECT_EQ(std::strcmp(name, "many") == 0 ? 2 : 1, dir_read_ahead(&top, name, buffer, sizeof buffer, &a))
            << name;
        EXPECT_EQ(nullptr, a.dir.impl) << name;
    }
    // Nothing was kept open: every slot is free.
    DirHandle all[dir_handle_limit - 1]{};
    for (DirHandle &d : all) ASSERT_EQ(0, dir_handle_open(&d));
    for (DirHandle &d : all) dir_handle_close(&d);
    dir_handle_close(&top);
}
