// Options: which argument sets which setting, what is refused, and how a Windows command
// line is split into arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.h"

namespace {

struct Flags {
    bool s, c, e, z, d, l, b, p, po, r, rp, u, at;
};

Flags flags_of(const RunOptions &o) {
    return {o.subdirs, !o.compare_mode, o.suppress_equal, o.suppress_size, o.suppress_deleted,
            o.deleted_not_changed, o.use_base_directory, o.pause, o.pause_only_on_issues,
            o.register_, o.register_always_pause, o.unregister, o.batch_launch};
}

bool operator==(const Flags &a, const Flags &b) {
    return a.s == b.s && a.c == b.c && a.e == b.e && a.z == b.z && a.d == b.d && a.l == b.l &&
           a.b == b.b && a.p == b.p && a.po == b.po && a.r == b.r && a.rp == b.rp && a.u == b.u &&
           a.at == b.at;
}

struct Case {
    std::vector<std::string> args;
    int rejected_at;  // index of the refused argument, -1 when all are accepted
    Flags flags;
    const char *list_name;
};

TEST(ParseArgument, Table) {
    const Flags none{};
    Flags s = none; s.s = true;
    Flags po = none; po.p = po.po = true;
    Flags rp = none; rp.r = rp.rp = true;
    Flags p = none; p.p = true;
    Flags all{true, true, true, true, true, true, true, true, false, true, false, true, true};
    const Case cases[] = {
        {{}, -1, none, ""},
        {{"/S"}, -1, s, ""},
        {{"-s"}, -1, s, ""},
        {{"/sx"}, -1, s, ""},
        {{"/PO"}, -1, po, ""},
        {{"/pox"}, -1, po, ""},
        {{"/rp"}, -1, rp, ""},
        {{"/s", "/s"}, -1, s, ""},
        {{"/c", "/s", "/e", "/z", "/d", "/l", "/b", "/p", "/r", "/u", "/@"}, -1, all, ""},
        {{"one.zzz", "two.zzz"}, -1, none, "two.zzz"},
        {{"x.zzz", ""}, -1, none, ""},
        {{"/?"}, 0, none, ""},
        {{"-"}, 0, none, ""},
        {{"/x"}, 0, none, ""},
        {{"/1"}, 0, none, ""},
        {{"/p", "/?"}, 1, p, ""},
        {{"/?", "/p"}, 0, none, ""},
        {{std::string(260, 'a')}, 0, none, ""},
        {{std::string(259, 'a')}, -1, none, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
        run_options = RunOptions();
        int rejected = -1;
        for (size_t i = 0; i < c.args.size(); ++i) {
            if (parse_argument(c.args[i].c_str()) != 0) {
                rejected = static_cast<int>(i);
                break;
            }
        }
        EXPECT_EQ(c.rejected_at, rejected);
        EXPECT_TRUE(c.flags == flags_of(run_options));
        if (c.list_name) EXPECT_STREQ(c.list_name, run_options.list_name);
        else EXPECT_EQ(259u, std::string(run_options.list_name).size());
    }
    run_options = RunOptions();
}

// Long options are whole words: a prefix, another spelling or a one-letter option written
// with two dashes is refused, and none of them touches the one-letter settings.
TEST(ParseArgument, LongOptions) {
    struct Long {
        const char *arg;
        int result;
        bool status, quiet, report_new, progress;
    };
    const Long cases[] = {
        {"--status", 0, true, false, false, false},   {"--quiet", 0, false, true, false, false},
        {"--new", 0, false, false, true, false},      {"--progress", 0, false, false, false, true},
        {"--Status", 1, false, false, false, false},  {"--stat", 1, false, false, false, false},
        {"--statusx", 1, false, false, false, false}, {"--", 1, false, false, false, false},
        {"--s", 1, false, false, false, false},       {"-status", 0, false, false, false, false},
    };
    for (const Long &c : cases) {
        SCOPED_TRACE(c.arg);
        run_options = RunOptions();
        EXPECT_EQ(c.result, parse_argument(c.arg));
        const RunOptions &o = run_options;
        EXPECT_EQ(c.status, o.status_outcome);
        EXPECT_EQ(c.quiet, o.quiet);
        EXPECT_EQ(c.report_new, o.report_new);
        EXPECT_EQ(c.progress, o.progress);
        // "-status" is the one-letter option s, as it always was.
        EXPECT_EQ(std::string(c.arg) == "-status", o.subdirs);
        EXPECT_STREQ("", o.list_name);
    }
    run_options = RunOptions();
}

TEST(ParseArgument, SlashAloneIsRefusedOnWindows) {
    if (!host_traits.is_win32) GTEST_SKIP() << "on POSIX \"/\" names the root directory";
    run_options = RunOptions();
    EXPECT_EQ(1, parse_argument("/"));
    EXPECT_EQ(1, parse_argument("-"));
}

TEST(ParseArgument, PosixAbsolutePathIsAName) {
    if (host_traits.is_win32) GTEST_SKIP() << "on Windows every \"/\" argument is an option";
    run_options = RunOptions();
    EXPECT_EQ(0, parse_argument("/tmp/lists/x.zzz"));
    EXPECT_STREQ("/tmp/lists/x.zzz", run_options.list_name);
    EXPECT_EQ(0, parse_argument("/tmp"));  // exists
    EXPECT_STREQ("/tmp", run_options.list_name);
    EXPECT_EQ(0, parse_argument("/"));      // the root directory exists
    EXPECT_STREQ("/", run_options.list_name);
    EXPECT_EQ(0, parse_argument("/s"));     // no such file at the root: an option
    EXPECT_TRUE(run_options.subdirs);
    run_options = RunOptions();
}

std::vector<std::string> split(const char *line) {
    std::string text(std::string(line).size() + 1, '\0');
    char *args[64];
    int n = split_command_line(line, &text[0], static_cast<unsigned>(text.size()), args, 64);
    std::vector<std::string> out;
    for (int i = 0; i < n && i < 64; ++i) out.emplace_back(args[i]);
    return out;
}

TEST(SplitCommandLine, Rules) {
    struct Line {
        const char *line;
        std::vector<std::string> args;
    };
    const Line cases[] = {
        {"prog", {}},
        {"  prog   ", {}},
        {"prog /c /s", {"/c", "/s"}},
        {"prog\t/c\t\t x", {"/c", "x"}},
        {"\"C:\\Program Files\\s.exe\" /s", {"/s"}},
        {"\"C:\\Program Files\\s.exe\"/s", {"/s"}},
        {"\"unclosed program", {}},
        {"prog \"a b\" c", {"a b", "c"}},
        {"prog a\"b c\"d", {"ab cd"}},
        {"prog \"\"", {""}},
        {"prog \"\" x", {"", "x"}},
        {"prog \\\"a", {"\"a"}},
        {"prog \"x \\\" y\"", {"x \" y"}},
        {"prog C:\\dir\\ x", {"C:\\dir\\", "x"}},
        {"prog \"C:\\dir\\\\\" x", {"C:\\dir\\\" x"}},
        {"prog \"C:\\dir\\\" x", {"C:\\dir\" x"}},
        {"prog a\\\\b", {"a\\\\b"}},
        {"prog *.zzz ?.c", {"*.zzz", "?.c"}},
        {"prog \"runs to end", {"runs to end"}},
    };
    for (const Line &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.args, split(c.line));
    }
}

TEST(SplitCommandLine, CountsArgumentsBeyondTheList) {
    std::string text(64, '\0');
    char *args[2];
    EXPECT_EQ(4, split_command_line("p a b c d", &text[0], 64, args, 2));
    EXPECT_STREQ("a", args[0]);
    EXPECT_STREQ("b", args[1]);
}

}  // namespace
