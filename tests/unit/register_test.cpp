// File-type registration and removal: the texts, order and failure count against a
// model registry that refuses chosen calls, and the host's own registry (Windows, or the
// key tree on POSIX) keeping Windows' rules. Touches no key of the real file type.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"
#include "shell/shell.h"
#include "shell/shell_impl.h"
#include "support/temp_tree.h"

namespace {

// ---- A model of the registry, with Windows' rules and chosen refusals -----------------

struct Model {
    // key path ("Tarnwick\Shell") -> value name ("" = default) -> text
    std::map<std::string, std::map<std::string, std::string>> keys;
    std::map<uintptr_t, std::string> handles;  // open keys; the root is handle 1, path ""
    uintptr_t next_handle = 2;
    std::set<std::string> refused;  // "create Tarnwick\Shell", "close .zzz", ...
    std::vector<std::string> calls;

    bool refuse(const std::string &call) {
        calls.push_back(call);
        return refused.count(call) != 0;
    }
    bool has_subkey(const std::string &path) const {
        for (const auto &k : keys) {
            if (k.first.size() > path.size() && k.first.compare(0, path.size(), path) == 0 &&
                k.first[path.size()] == '\\')
                return true;
        }
        return false;
    }
};
Model *model = nullptr;

std::string child(RegKey parent, const char *name) {
    const std::string &p = model->handles.at(reinterpret_cast<uintptr_t>(parent));
    return p.empty() ? name : p + "\\" + name;
}
RegKey model_root() { return reinterpret_cast<RegKey>(uintptr_t{1}); }
RegKey hand_out(const std::string &path) {
    uintptr_t h = model->next_handle++;
    model->handles[h] = path;
    return reinterpret_cast<RegKey>(h);
}
int model_create(RegKey parent, const char *name, RegKey *out) {
    std::string path = child(parent, name);
    if (model->refuse("create " + path)) return 5;
    model->keys[path];  // an existing key is opened
    *out = hand_out(path);
    return 0;
}
int model_open(RegKey parent, const char *name, RegKey *out) {
    std::string path = child(parent, name);
    if (model->refuse("open " + path) || !model->keys.count(path)) return 2;
    *out = hand_out(path);
    return 0;
}
int model_set(RegKey key, const char *value_name, const char *text) {
    const std::string &path = model->handles.at(reinterpret_cast<uintptr_t>(key));
    if (model->refuse("set " + path)) return 5;
    model->keys[path][value_name ? value_name : ""] = text;
    return 0;
}
int model_delete(RegKey parent, const char *name) {
    std::string path = child(parent, name);
    if (model->refuse("delete " + path) || !model->keys.count(path) || model->has_subkey(path))
        return 5;
    model->keys.erase(path);
    return 0;
}
int model_close(RegKey key) {
    auto it = model->handles.find(reinterpret_cast<uintptr_t>(key));
    if (it == model->handles.end() || model->refuse("close " + it->second)) return 6;
    model->handles.erase(it);
    return 0;
}

class ModelRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        saved = registry_calls;
        registry_calls = {model_root, model_create, model_open, model_set, model_delete, model_close};
        m.handles[1] = "";
        model = &m;
    }
    void TearDown() override {
        registry_calls = saved;
        model = nullptr;
    }
    // Every key opened was closed again (the root is never closed).
    void expect_all_closed() { EXPECT_EQ(m.handles.size(), 1u) << "keys left open"; }

    Model m;
    RegistryCalls saved;
};

const char program[] = "C:\\Program Files\\Sumlark\\sumlark.exe";

using Tree = std::map<std::string, std::map<std::string, std::string>>;

Tree registered_tree(const char *open_command) {
    const std::string q = std::string("\"") + program + "\"";
    return {
        {"Tarnwick", {{"", "Ombra check sum 32 bit"}, {"AlwaysShowExt", ""}}},
        {"Tarnwick\\Shell", {}},
        {"Tarnwick\\Shell\\Open", {{"", "Check CRC"}}},
        {"Tarnwick\\Shell\\Open\\Command", {{"", q + open_command}}},
        {"Tarnwick\\Shell\\Re-Calculate", {}},
        {"Tarnwick\\Shell\\Re-Calculate\\Command", {{"", q + " /@ \"%1\""}}},
        {"Tarnwick\\DefaultIcon", {{"", std::string(program) + ",0"}}},
        {".zzz", {{"", "Tarnwick"}}},
        {".zzz\\ShellNew", {{"Command", q + " /@ \"%2\""}}},
    };
}

TEST_F(ModelRegistry, RegistrationWritesEveryKeyAndTextWithTheProgramQuoted) {
    EXPECT_EQ(register_file_type(program, false), 0);
    EXPECT_EQ(m.keys, registered_tree(" /s /e /po"));
    expect_all_closed();
}

TEST_F(ModelRegistry, AlwaysPauseDropsTheOFromTheOpenCommand) {
    EXPECT_EQ(register_file_type(program, true), 0);
    EXPECT_EQ(m.keys, registered_tree(" /s /e /p"));
}

TEST_F(ModelRegistry, RegisteringAgainRewritesEveryValue) {
    ASSERT_EQ(register_file_type(program, true), 0);
    for (auto &k : m.keys)
        for (auto &v : k.second) v.second = "stale";
    EXPECT_EQ(register_file_type(program, false), 0);
    EXPECT_EQ(m.keys, registered_tree(" /s /e /po"));
    expect_all_closed();
}

TEST_F(ModelRegistry, ACommandThatDoesNotFitIsNotStoredCut) {
    // 395 characters: the icon text still fits the command buffer, no command does.
    std::string long_program(395, 'x');
    EXPECT_EQ(register_file_type(long_program.c_str(), false), 3);
    EXPECT_FALSE(m.keys["Tarnwick\\Shell\\Open\\Command"].count(""));
    EXPECT_FALSE(m.keys[".zzz\\ShellNew"].count("Command"));
    EXPECT_EQ(m.keys["Tarnwick\\DefaultIcon"][""], long_program + ",0");
}

// Which refusal costs how many of the 26 steps: a refused key takes every step on it and
// on the keys below it along, the steps after it run all the same.
TEST_F(ModelRegistry, RegistrationCountsEveryStepThatFailed) {
    struct Case {
        std::vector<std::string> refused;
        int failed;
    };
    const Case cases[] = {
        {{"create Tarnwick", "create .zzz"}, 26},  // no right to create anything
        {{"create Tarnwick"}, 20},
        {{"create Tarnwick\\Shell"}, 13},
        {{"create Tarnwick\\Shell\\Open"}, 6},
        {{"create Tarnwick\\Shell\\Re-Calculate\\Command"}, 3},
        {{"set Tarnwick\\Shell\\Open\\Command"}, 1},
        {{"close Tarnwick\\Shell\\Open\\Command"}, 1},
        {{"close Tarnwick"}, 1},
        {{"create .zzz"}, 6},
        {{"create .zzz\\ShellNew"}, 3},
        {{"set Tarnwick", "set .zzz\\ShellNew"}, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.refused.front());
        m.keys.clear();
        m.refused = std::set<std::string>(c.refused.begin(), c.refused.end());
        EXPECT_EQ(register_file_type(program, false), c.failed);
        // Values written before and after a failure stay written.
        if (!m.refused.count("create .zzz")) {
            EXPECT_EQ(m.keys[".zzz"][""], "Tarnwick");
        }
    }
}

TEST_F(ModelRegistry, RemovalRightAfterRegistrationLeavesNothing) {
    ASSERT_EQ(register_file_type(program, false), 0);
    EXPECT_EQ(unregister_file_type(), 0);
    EXPECT_TRUE(m.keys.empty());
    expect_all_closed();
}

TEST_F(ModelRegistry, RemovalCountsEveryStepThatFailed) {
    struct Case {
        const char *what;
        std::vector<std::string> extra_keys;  // added after registering
        std::vector<std::string> removed_keys;
        std::vector<std::string> refused;
        int failed;
        std::vector<std::string> left;
    };
    const std::vector<std::string> all = {
        "Tarnwick\\Shell\\Open\\Command", "Tarnwick\\Shell\\Re-Calculate\\Command",
        "Tarnwick\\Shell\\Open", "Tarnwick\\Shell\\Re-Calculate", "Tarnwick\\Shell",
        "Tarnwick\\DefaultIcon", "Tarnwick", ".zzz\\ShellNew", ".zzz"};
    const Case cases[] = {
        {"nothing registered", {}, all, {}, 19, {}},
        {"another verb under Shell", {"Tarnwick\\Shell\\Print"}, {}, {}, 2,
         {"Tarnwick", "Tarnwick\\Shell", "Tarnwick\\Shell\\Print"}},
        {"type key can't be opened", {}, {}, {"open Tarnwick"}, 15,
         {"Tarnwick", "Tarnwick\\DefaultIcon", "Tarnwick\\Shell", "Tarnwick\\Shell\\Open",
          "Tarnwick\\Shell\\Open\\Command", "Tarnwick\\Shell\\Re-Calculate",
          "Tarnwick\\Shell\\Re-Calculate\\Command"}},
        {"extension missing", {}, {".zzz\\ShellNew", ".zzz"}, {}, 4, {}},
        {"Open\\Command refused", {}, {}, {"delete Tarnwick\\Shell\\Open\\Command"}, 4,
         {"Tarnwick", "Tarnwick\\Shell", "Tarnwick\\Shell\\Open", "Tarnwick\\Shell\\Open\\Command"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        m.keys.clear();
        m.refused.clear();
        ASSERT_EQ(register_file_type(program, false), 0);
        for (const std::string &k : c.extra_keys) m.keys[k];
        for (const std::string &k : c.removed_keys) m.keys.erase(k);
        m.refused = std::set<std::string>(c.refused.begin(), c.refused.end());
        EXPECT_EQ(unregister_file_type(), c.failed);
        std::vector<std::string> left;
        for (const auto &k : m.keys) left.push_back(k.first);
        EXPECT_EQ(left, c.left);
        expect_all_closed();
    }
}

// ---- The host's own registry ---------------------------------------------------------

// On POSIX the key tree goes under a temporary XDG_DATA_HOME, never the user's; on
// Windows the keys are scratch keys named after the test, so parallel tests don't meet.
class HostRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        const char *old = std::getenv("XDG_DATA_HOME");
        had_data_home = old != nullptr;
        if (old) old_data_home = old;
        set_data_home(tree.path);
        name = std::string("SumlarkUnit.") +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        root = reg_classes_root();
        remove_scratch();
    }
    void TearDown() override {
        remove_scratch();
        set_data_home(had_data_home ? old_data_home : "");
    }
    static void set_data_home(const std::string &value) {
        static std::string setting;  // putenv keeps the pointer
        setting = "XDG_DATA_HOME=" + value;
        putenv(&setting[0]);
    }
    // Leftovers of an earlier failed run, leaf first; whatever is missing is no matter.
    void remove_scratch() {
        RegKey top = nullptr, sub = nullptr;
        if (reg_open_key(root, name.c_str(), &top) != 0) return;
        if (reg_open_key(top, "Sub", &sub) == 0) {
            (void)reg_delete_key(sub, "Leaf");
            (void)reg_close_key(sub);
        }
        (void)reg_delete_key(top, "Sub");
        (void)reg_close_key(top);
        (void)reg_delete_key(root, name.c_str());
    }
    std::string tree_dir(const std::string &rel) const {
        return tree.path + "/sumlark/registry/HKEY_CLASSES_ROOT/" + rel;
    }

    TempTree tree;
    bool had_data_home = false;
    std::string old_data_home;
    std::string name;
    RegKey root = nullptr;
};

TEST_F(HostRegistry, KeysValuesAndDeletesKeepWindowsRules) {
    RegKey top = nullptr, sub = nullptr, again = nullptr, gone = nullptr;
    ASSERT_EQ(reg_create_key(root, name.c_str(), &top), 0);
    ASSERT_EQ(reg_create_key(top, "Sub", &sub), 0);
    EXPECT_EQ(reg_set_string(top, nullptr, "default text"), 0);
    EXPECT_EQ(reg_set_string(top, "Named", ""), 0);
    EXPECT_EQ(reg_set_string(sub, "Command", "\"x y\" /@ \"%2\""), 0);
    EXPECT_EQ(reg_close_key(sub), 0);

    EXPECT_EQ(reg_create_key(top, "Sub", &again), 0) << "an existing key is opened";
    EXPECT_EQ(reg_close_key(again), 0);
    EXPECT_NE(reg_open_key(top, "Missing", &gone), 0);
    EXPECT_NE(reg_delete_key(top, "Missing"), 0);

    if (!host_traits.is_win32) {
        // A value is a file holding its text without the terminator; "@" is the default.
        EXPECT_EQ(read_file(tree_dir(name + "/@")), "default text");
        EXPECT_EQ(read_file(tree_dir(name + "/Named")), "");
        EXPECT_EQ(read_file(tree_dir(name + "/Sub/Command")), "\"x y\" /@ \"%2\"");
    }

    EXPECT_EQ(reg_close_key(top), 0);
    EXPECT_NE(reg_delete_key(root, name.c_str()), 0) << "a key with a subkey stays";
    ASSERT_EQ(reg_open_key(root, name.c_str(), &top), 0);
    EXPECT_EQ(reg_delete_key(top, "Sub"), 0) << "a key holding values only goes";
    EXPECT_EQ(reg_close_key(top), 0);
    EXPECT_EQ(reg_delete_key(root, name.c_str()), 0);
    EXPECT_NE(reg_open_key(root, name.c_str(), &gone), 0);
}

// The name of dir's subkey (now named subkey) once some other entry is listed before
// it: renamed until the file system lists it after one (a rename moves an entry to the
// end of a listing in creation order, elsewhere in a hashed one). Empty if no name did.
std::string listed_after_another(const std::string &dir, std::string subkey) {
    namespace fs = std::filesystem;
    for (int i = 0; i < 64; ++i) {
        if (fs::directory_iterator(dir)->path().filename() != subkey) return subkey;
        const std::string next = "Leaf" + std::to_string(i);
        fs::rename(fs::path(dir) / subkey, fs::path(dir) / next);
        subkey = next;
    }
    return "";
}

// A delete that let the subkey through would remove the values the host lists before it
// and stop at the subkey, which can't be removed like a value: on POSIX the key tree is
// arranged so that a value comes first, so that fault shows whatever order the file
// system lists the entries in.
TEST_F(HostRegistry, ADeeperKeyIsRefusedAndLeftWhole) {
    RegKey top = nullptr, sub = nullptr, leaf = nullptr;
    ASSERT_EQ(reg_create_key(root, name.c_str(), &top), 0);
    ASSERT_EQ(reg_create_key(top, "Sub", &sub), 0);
    ASSERT_EQ(reg_create_key(sub, "Leaf", &leaf), 0);
    EXPECT_EQ(reg_close_key(leaf), 0);
    // The default value (its file is "@") and named ones.
    const std::vector<std::pair<std::string, std::string>> values = {
        {"@", "kept"}, {"One", "kept 1"}, {"Two", "kept 2"}, {"Three", "kept 3"}};
    for (const auto &v : values)
        EXPECT_EQ(reg_set_string(sub, v.first == "@" ? nullptr : v.first.c_str(),
                                 v.second.c_str()), 0);
    EXPECT_EQ(reg_close_key(sub), 0);
    std::string leaf_name = "Leaf";
    if (!host_traits.is_win32) {
        leaf_name = listed_after_another(tree_dir(name + "/Sub"), leaf_name);
        ASSERT_FALSE(leaf_name.empty()) << "the subkey is listed first under every name";
    }
    EXPECT_NE(reg_delete_key(top, "Sub"), 0);
    // Refused before anything was removed: its values and subkey are still there.
    ASSERT_EQ(reg_open_key(top, "Sub", &sub), 0);
    EXPECT_EQ(reg_open_key(sub, leaf_name.c_str(), &leaf), 0);
    EXPECT_EQ(reg_close_key(leaf), 0);
    EXPECT_EQ(reg_close_key(sub), 0);
    EXPECT_EQ(reg_close_key(top), 0);
    if (!host_traits.is_win32) {
        for (const auto &v : values) EXPECT_EQ(read_file(tree_dir(name + "/Sub/" + v.first)), v.second);
    }
}

TEST_F(HostRegistry, ATreeThatCantBeMadeRefusesEveryKey) {
    if (host_traits.is_win32) GTEST_SKIP() << "Wine grants every key; shown on POSIX";
    // A regular file where the tree's top should be: no directory can be made under it,
    // whatever rights the user has.
    tree.write("blocked", "");
    set_data_home(tree.path + "/blocked");
    root = reg_classes_root();
    RegKey k = nullptr;
    EXPECT_NE(reg_create_key(root, name.c_str(), &k), 0);
    EXPECT_NE(reg_open_key(root, name.c_str(), &k), 0);
}

// A symbolic link inside the key tree leads nowhere: not as a key, not as a subkey, not
// as a value, and a key holding one is not deleted. What the link points to stays as it
// was, and the link stays too.
TEST_F(HostRegistry, ALinkBelowTheRootIsNoKeyAndNoValue) {
    if (host_traits.is_win32) GTEST_SKIP() << "the key tree on disk is POSIX's";
    namespace fs = std::filesystem;
    tree.write("outside/@", "outside text");
    tree.write("outside/Shell/@", "outside shell");
    const fs::path outside = fs::path(tree.path) / "outside";
    const auto untouched = [&] {
        EXPECT_EQ(read_file((outside / "@").string()), "outside text");
        EXPECT_EQ(read_file((outside / "Shell/@").string()), "outside shell");
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 2);
    };
    RegKey top = nullptr, sub = nullptr;
    ASSERT_EQ(reg_create_key(root, "Made", &top), 0);  // the root's folders exist now
    EXPECT_EQ(reg_close_key(top), 0);
    EXPECT_EQ(reg_delete_key(root, "Made"), 0);

    // A link in place of a key under the root.
    fs::create_directory_symlink(outside, tree_dir(name));
    EXPECT_NE(reg_create_key(root, name.c_str(), &top), 0);
    EXPECT_NE(reg_open_key(root, name.c_str(), &top), 0);
    EXPECT_NE(reg_delete_key(root, name.c_str()), 0);
    untouched();
    EXPECT_TRUE(fs::is_symlink(tree_dir(name)));
    fs::remove(tree_dir(name));

    // A link in place of a subkey, and links in place of values (one dangling).
    ASSERT_EQ(reg_create_key(root, name.c_str(), &top), 0);
    fs::create_directory_symlink(outside, tree_dir(name + "/Sub"));
    EXPECT_NE(reg_create_key(top, "Sub", &sub), 0);
    EXPECT_NE(reg_open_key(top, "Sub", &sub), 0);
    EXPECT_NE(reg_delete_key(top, "Sub"), 0);
    fs::create_symlink(outside / "@", tree_dir(name + "/@"));
    fs::create_symlink(outside / "new", tree_dir(name + "/Dangling"));
    EXPECT_NE(reg_set_string(top, nullptr, "through the link"), 0);
    EXPECT_NE(reg_set_string(top, "Dangling", "through the link"), 0);
    untouched();
    EXPECT_EQ(reg_close_key(top), 0);

    // The key holds links only: its delete is refused and nothing is removed.
    fs::remove(tree_dir(name + "/Sub"));
    EXPECT_NE(reg_delete_key(root, name.c_str()), 0);
    untouched();
    EXPECT_TRUE(fs::is_symlink(tree_dir(name + "/@")));
    EXPECT_TRUE(fs::is_symlink(tree_dir(name + "/Dangling")));
    fs::remove(tree_dir(name + "/@"));
    fs::remove(tree_dir(name + "/Dangling"));
}

// Links on the way to the tree belong to the user's own set-up: a linked data folder, or
// XDG_DATA_HOME itself a link, still holds the key tree.
TEST_F(HostRegistry, LinksAboveTheRootAreFollowed) {
    if (host_traits.is_win32) GTEST_SKIP() << "the key tree on disk is POSIX's";
    namespace fs = std::filesystem;
    tree.mkdir("real");
    fs::create_directory_symlink(fs::path(tree.path) / "real", fs::path(tree.path) / "linked");
    set_data_home(tree.path + "/linked");
    root = reg_classes_root();
    RegKey top = nullptr;
    ASSERT_EQ(reg_create_key(root, name.c_str(), &top), 0);
    EXPECT_EQ(reg_set_string(top, nullptr, "kept"), 0);
    EXPECT_EQ(reg_close_key(top), 0);
    EXPECT_EQ(read_file(tree.path + "/real/sumlark/registry/HKEY_CLASSES_ROOT/" + name + "/@"),
              "kept");
    EXPECT_EQ(reg_delete_key(root, name.c_str()), 0);
    EXPECT_FALSE(fs::exists(tree.path + "/real/sumlark/registry/HKEY_CLASSES_ROOT/" + name));
}

}  // namespace
