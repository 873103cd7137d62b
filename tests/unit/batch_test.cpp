// Finding and running the batch file: here before PATH, PATH entries in order and as
// users spell them, the batch's own exit status handed back, and failure when there is
// nothing to run. Each case runs the real interpreter (cmd.exe under Wine, /bin/sh).
#include <gtest/gtest.h>

#include <cstdlib>
#include <list>
#include <string>
#include <vector>

#include "host/host.h"
#include "support/temp_tree.h"

namespace {

// putenv keeps the pointer it is given, so every setting lives to the end of the run.
void set_variable(const char *name, const std::string &value) {
    static std::list<std::string> settings;  // nodes never move, and stay reachable
    settings.push_back(std::string(name) + "=" + value);
    putenv(&settings.back()[0]);
}

// "{T}" in an entry stands for the tree's directory, separators as the host spells them.
std::string host_entry(const std::string &entry, const std::string &top) {
    std::string e = entry;
    size_t at = e.find("{T}");
    if (at != std::string::npos) e.replace(at, 3, top);
    if (host_traits.is_win32) {
        for (char &c : e) {
            if (c == '/') c = '\\';
        }
    }
    return e;
}

// A batch that ends with the given status; cmd.exe is kept from echoing the line ("@").
std::string exit_with(int status) {
    return (host_traits.is_win32 ? "@exit " : "exit ") + std::to_string(status);
}

class RunBatch : public ::testing::Test {
protected:
    void SetUp() override {
        const char *path = std::getenv("PATH");
        const char *interpreter = std::getenv("COMSPEC");
        old_path = path ? path : "";
        old_interpreter = interpreter ? interpreter : "";
    }
    void TearDown() override {
        set_variable("PATH", old_path);
        set_variable("COMSPEC", old_interpreter);
    }
    // The case's entries first, then the system's own, so cmd.exe still finds itself.
    void set_path(const std::vector<std::string> &entries, const std::string &top) {
        const char *separator = host_traits.is_win32 ? ";" : ":";
        std::string path;
        for (const std::string &e : entries) path += host_entry(e, top) + separator;
        set_variable("PATH", path + old_path);
    }
    std::string old_path, old_interpreter;
};

// Every batch ends with a status of its own, so the status tells which one ran.
TEST_F(RunBatch, FindsTheBatchHereFirstThenAlongPath) {
    struct Case {
        const char *what;
        bool posix_only;
        std::vector<std::pair<std::string, int>> batches;  // where, and the status it gives
        std::vector<std::string> path;
        const char *name;
        int result;
        unsigned long status;
    };
    const Case cases[] = {
        {"here only", false, {{"list/chkc.bat", 7}}, {"{T}/bin"}, "chkc.bat", 0, 7},
        {"here beats PATH", false, {{"list/chkc.bat", 7}, {"bin/chkc.bat", 5}}, {"{T}/bin"},
         "chkc.bat", 0, 7},
        {"on PATH only", false, {{"bin/chkc.bat", 5}}, {"{T}/bin"}, "chkc.bat", 0, 5},
        {"first entry that has it", false, {{"bin/chkc.bat", 5}, {"other/chkc.bat", 3}},
         {"{T}/empty", "{T}/bin", "{T}/other"}, "chkc.bat", 0, 5},
        {"entry ending in a separator", false, {{"bin/chkc.bat", 5}}, {"{T}/bin/"}, "chkc.bat",
         0, 5},
        {"a failing batch still ran", false, {{"list/chkc.bat", 1}}, {}, "chkc.bat", 0, 1},
        {"extension in upper case", false, {{"list/CHKC.BAT", 4}}, {}, "CHKC.BAT", 0, 4},
        {"nowhere", false, {{"bin/other.bat", 5}}, {"{T}/bin"}, "chkc.bat", 1, 0},
        {"not a batch file", false, {{"list/chkc.txt", 5}}, {}, "chkc.txt", 1, 0},
        // A relative entry that looks like an option still names a directory.
        {"relative entry beginning with a dash", true, {{"list/-bin/chkc.bat", 6}}, {"-bin"},
         "chkc.bat", 0, 6},
    };
    for (const Case &c : cases) {
        if (c.posix_only && host_traits.is_win32) continue;
        SCOPED_TRACE(c.what);
        TempTree t;
        for (const auto &b : c.batches) t.write(b.first, exit_with(b.second));
        t.mkdir("list");
        t.mkdir("empty");
        set_path(c.path, t.path);
        change_directory((t.path + "/list").c_str());
        unsigned long status = 99;
        EXPECT_EQ(run_batch(c.name, &status), c.result);
        if (c.result == 0) {
            EXPECT_EQ(status, c.status);
        }
    }
}

TEST_F(RunBatch, PathEntriesInQuotesAreFound) {
    if (!host_traits.is_win32) GTEST_SKIP() << "quotes in PATH are plain bytes on POSIX";
    TempTree t({{"my bin/chkc.bat", exit_with(5)}});
    t.mkdir("list");
    set_path({"\"{T}/my bin\""}, t.path);
    change_directory((t.path + "/list").c_str());
    unsigned long status = 99;
    EXPECT_EQ(run_batch("chkc.bat", &status), 0);
    EXPECT_EQ(status, 5u);
}

TEST_F(RunBatch, NoInterpreterIsFailure) {
    if (!host_traits.is_win32) GTEST_SKIP() << "POSIX runs /bin/sh, named by no variable";
    TempTree t({{"chkc.bat", exit_with(0)}});
    set_variable("COMSPEC", "");  // removes it
    unsigned long status = 99;
    EXPECT_EQ(run_batch("chkc.bat", &status), 1);
}

}  // namespace
