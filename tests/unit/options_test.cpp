// Options: which argument sets which setting, what is refused, the long options and
// their values, and how a Windows command line is split into arguments.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/app.h"

namespace {

// The one-letter settings side by side, so that a whole run can be compared at once. The order of
// the fields matters: flags_of and the row named all in the table fill them by position, and a
// field put in the middle would shift the values after it.
struct Flags {
    bool s, c, e, z, d, l, b, p, po, r, rp, u, at;
};

Flags flags_of(const RunOptions &o) {
    // The c flag is the reverse of compare_mode: it is true when the run calculates. Fresh options
    // must give all flags false, so comparing has to be the default.
    return {o.subdirs, !o.compare_mode, o.suppress_equal, o.suppress_size, o.suppress_deleted,
            o.deleted_not_changed, o.use_base_directory, o.pause, o.pause_only_on_issues,
            o.register_, o.register_always_pause, o.unregister, o.batch_launch};
}

// Each field is named by hand, so a field added to Flags has to be added here too, or a difference
// in it would pass unnoticed.
bool operator==(const Flags &a, const Flags &b) {
    return a.s == b.s && a.c == b.c && a.e == b.e && a.z == b.z && a.d == b.d && a.l == b.l &&
           a.b == b.b && a.p == b.p && a.po == b.po && a.r == b.r && a.rp == b.rp && a.u == b.u &&
           a.at == b.at;
}

struct Case {
    std::vector<std::string> args;
    int rejected_at;  // index of the refused argument, -1 when all are accepted
    // Settings expected when parsing ends. Those made before a refused argument stay: "/p" then
    // "/?" is refused at index 1 and still leaves p set.
    Flags flags;
    // Null stands for a name too long to write out in the table; then just its length of 259 is
    // checked.
    const char *list_name;
};

// Feeds each row to parse_argument one argument at a time and stops at the first refusal, so in
// "/?" then "/p" the second is not parsed and p stays false.
TEST(ParseArgument, Table) {
    const Flags none{};
    Flags s = none; s.s = true;
    // "/po" sets two flags, the plain pause and its narrower form, while "/p" sets the first
    // alone. "/rp" and "/r" are related in the same way.
    Flags po = none; po.p = po.po = true;
    Flags rp = none; rp.r = rp.rp = true;
    Flags p = none; p.p = true;
    // The two false values are po and rp: the row that uses this gives "/p" and "/r" without their
    // second letters.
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
        {{"-"}, -1, none, "-"},  // standard input as the list
        {{"/x"}, 0, none, ""},
        {{"/1"}, 0, none, ""},
        {{"/p", "/?"}, 1, p, ""},
        {{"/?", "/p"}, 0, none, ""},
        {{std::string(260, 'a')}, 0, none, ""},
        {{std::string(259, 'a')}, -1, none, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
        // The settings are global and parse_argument adds to what is there, so without a fresh
        // start the flags of one row would show up in the next.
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
        // The name of 259 characters must be kept whole, not cut short; one of 260 is refused in
        // the row before it.
        if (c.list_name) EXPECT_STREQ(c.list_name, run_options.list_name);
        else EXPECT_EQ(259u, std::string(run_options.list_name).size());
    }
    // Puts the defaults back, so that code run later in this process doesn't inherit the last
    // row's settings.
    run_options = RunOptions();
}

// The options for scripts are whole words (ASCII case aside): a prefix, a longer word or a
// one-letter option written with two dashes is refused, and none touches the one-letter
// settings.
TEST(ParseArgument, ScriptOptions) {
    struct Long {
        const char *arg;
        int result;
        bool status, quiet, report_new, progress;
    };
    // Here "--" is refused because parse_argument sees a single argument and has no notion of what
    // follows. parse_arguments takes the same word as the end of the options.
    const Long cases[] = {
        {"--status", 0, true, false, false, false},   {"--quiet", 0, false, true, false, false},
        {"--new", 0, false, false, true, false},      {"--progress", 0, false, false, false, true},
        {"--STATUS", 0, true, false, false, false},  {"--stat", 1, false, false, false, false},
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
        // A refused word such as "--statusx" must not fall through and be taken for the name of a
        // list.
        EXPECT_STREQ("", o.list_name);
    }
    run_options = RunOptions();
}

TEST(ParseArgument, SlashAloneIsRefusedOnWindows) {
    if (!host_traits.is_win32) GTEST_SKIP() << "on POSIX \"/\" names the root directory";
    run_options = RunOptions();
    EXPECT_EQ(1, parse_argument("/"));
}

// The calls share one set of options, so each name replaces the one before it. The "/s" step
// relies on the machine having nothing of that name at its root, or it would be read as a path.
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

// Runs parse_arguments on a fresh RunOptions; the index it returns.
int parse_all(const std::vector<std::string> &args) {
    // Starts from the defaults and leaves the outcome in run_options for the caller to check. When
    // all arguments are accepted the returned index equals their number, so 1 can mean that the
    // second was refused or that a sole argument was taken.
    run_options = RunOptions();
    // The parser wants writable char pointers, which the const vector can't give. These copies end
    // with this function, yet callers read run_options.list_name afterwards, so a parser that kept
    // just the pointer to a name would break the tests.
    std::vector<std::string> copy = args;
    std::vector<char *> argv;
    for (std::string &a : copy) argv.push_back(&a[0]);
    // Ends the list with a null pointer, as the argv of main does.
    argv.push_back(nullptr);
    return parse_arguments(static_cast<int>(args.size()), argv.data());
}

TEST(LongOptions, HelpAndVersionAmongTheOthers) {
    struct Long {
        std::vector<std::string> args;
        int result;  // the index of the rejected argument, or the count
        bool help, version, subdirs, pause;
    };
    // Parsing goes on after "--help", so "/p" behind it still counts. When "/?" follows, the
    // result is its index 1, but show_help is already set.
    const Long cases[] = {
        {{"--help"}, 1, true, false, false, false},
        {{"--version"}, 1, false, true, false, false},
        {{"--HELP", "--Version"}, 2, true, true, false, false},
        {{"/s", "--help", "/p"}, 3, true, false, true, true},
        // Unknown, abbreviated, or a switch glued to a value: refused as before.
        {{"--x"}, 0, false, false, false, false},
        {{"--hel"}, 0, false, false, false, false},
        {{"--helpx"}, 0, false, false, false, false},
        {{"--help=1"}, 0, false, false, false, false},
        {{"--"}, 1, false, false, false, false},   // the end of the options
        {{"-help"}, 0, false, false, false, false},   // one "-": the letter H is refused
        {{"/p", "--x", "--help"}, 1, false, false, false, true},
        {{"--help", "/?"}, 1, true, false, false, false},
    };
    for (const Long &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : std::string()));
        EXPECT_EQ(c.result, parse_all(c.args));
        EXPECT_EQ(c.help, run_options.show_help);
        EXPECT_EQ(c.version, run_options.show_version);
        EXPECT_EQ(c.subdirs, run_options.subdirs);
        EXPECT_EQ(c.pause, run_options.pause);
        EXPECT_STREQ("", run_options.list_name);
    }
    run_options = RunOptions();
}

// A table with an option that takes a value, in place of the program's own.
unsigned jobs_seen;
// Leaves the options alone and puts the number in jobs_seen. parse_count doesn't write on failure,
// so a refused value leaves the number that was there before.
int set_jobs(RunOptions &, const char *value) { return parse_count(value, 1, 64, &jobs_seen); }
// A null value name marks a switch. The "quiet" row sets show_version, not the quiet setting, so
// under this table "--quiet" has a different effect from the program's own.
const LongOption value_rows[] = {
    {"jobs", "N", "Check with N threads", set_jobs},
    {"quiet", nullptr, "Say less", set_flag<&RunOptions::show_version>},
};

// Swaps the global table for as long as the object lives. The old table is saved before the
// constructor's body replaces it, and the destructor puts it back even if a failed assertion
// leaves the test early.
struct SwapTable {
    LongOptionTable saved = long_option_table;
    // The 2 is the number of entries in value_rows and has to change with it.
    SwapTable() { long_option_table = {value_rows, 2}; }
    ~SwapTable() { long_option_table = saved; }
};

TEST(LongOptions, ValueIsTheNextArgument) {
    SwapTable swap;
    struct Value {
        std::vector<std::string> args;
        int result;
        // Zero can serve as the mark because the accepted range begins at 1.
        unsigned jobs;  // 0: not set
        bool subdirs;
    };
    // A refused value is reported at the index of its option, not its own: "--jobs" "65" gives 0.
    // A value that is taken counts as an argument, so "--jobs" "8" "/x" is refused at 2 with 8
    // already stored. Given twice, the last value holds.
    const Value cases[] = {
        {{"--jobs", "8"}, 2, 8, false},
        {{"--JOBS", "64", "/s"}, 3, 64, true},
        {{"--jobs", "3", "--jobs", "5"}, 4, 5, false},
        {{"--jobs", "8", "/x"}, 2, 8, false},
        {{"--jobs"}, 0, 0, false},             // missing
        {{"/s", "--jobs"}, 1, 0, true},
        {{"--jobs", "0"}, 0, 0, false},         // out of range
        {{"--jobs", "65"}, 0, 0, false},
        {{"--jobs", "x"}, 0, 0, false},
        {{"--jobs", "/s"}, 0, 0, false},        // a value, never an option
        {{"--jobs", ""}, 0, 0, false},
        {{"--jobs=8"}, 1, 8, false},            // glued on: the same as "--jobs 8"
        {{"--Jobs=3", "/s"}, 2, 3, true},
        {{"--jobs="}, 0, 0, false},
        {{"--jobs=x"}, 0, 0, false},
        {{"--jobs=8=9"}, 0, 0, false},
        {{"--quiet=1"}, 0, 0, false},           // a switch takes none, glued or not
        {{"--jobsx=8"}, 0, 0, false},
        {{"--quiet", "dir"}, 2, 0, false},      // a switch takes no value
    };
    for (const Value &c : cases) {
        std::string trace;
        for (const std::string &a : c.args) trace += a + " ";
        SCOPED_TRACE(trace);
        // parse_all resets run_options but not this variable, so a refused row would otherwise
        // show the number of an earlier one.
        jobs_seen = 0;
        EXPECT_EQ(c.result, parse_all(c.args));
        EXPECT_EQ(c.jobs, jobs_seen);
        EXPECT_EQ(c.subdirs, run_options.subdirs);
    }
    // Reads what the last row of the table left behind, so the "--quiet" "dir" row has to stay
    // last. It shows that the word after a switch is an ordinary name.
    EXPECT_STREQ("dir", run_options.list_name);
    // Alone, without the arguments around it, an option with a value has none.
    EXPECT_EQ(1, parse_argument("--jobs"));
    EXPECT_EQ(0, parse_argument("--quiet"));
    // The program's own options are not in this table.
    EXPECT_EQ(1, parse_argument("--help"));
    run_options = RunOptions();
}

TEST(LongOptions, CodePageOfTheListsNames) {
    struct Page {
        std::vector<std::string> args;
        int result;
        unsigned codepage;  // 0: not set
    };
    // The text must be a bare decimal number: a prefix or a trailing blank is refused, as is a
    // number that is no supported page. On refusal codepage stays 0.
    const Page cases[] = {
        {{"--codepage", "437"}, 2, 437},   {{"--codepage", "850"}, 2, 850},
        {{"--codepage", "866"}, 2, 866},   {{"--CodePage", "932"}, 2, 932},
        {{"--codepage", "1258"}, 2, 1258}, {{"--codepage", "65001"}, 0, 0},  // UTF-8 is a mark
        {{"--codepage", "1234"}, 0, 0},    {{"--codepage", "0"}, 0, 0},
        {{"--codepage", "cp437"}, 0, 0},   {{"--codepage", "437 "}, 0, 0},
        {{"--codepage"}, 0, 0},
    };
    for (const Page &c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 1]);
        EXPECT_EQ(c.result, parse_all(c.args));
        EXPECT_EQ(c.codepage, run_options.codepage);
    }
    run_options = RunOptions();
    EXPECT_EQ(0, parse_argument("--utf8"));
    EXPECT_TRUE(run_options.utf8);
    run_options = RunOptions();
}

// After "--" every argument is a name, whatever it begins with; before it "-" alone
// names standard input, and a later name takes its place.
TEST(LongOptions, EndOfOptionsAndStandardInput) {
    struct End {
        std::vector<std::string> args;
        int result;
        const char *list_name;
        // list_name is "-" both for standard input and for a file of that name; from_input is what
        // tells them apart.
        bool from_input, subdirs;
    };
    // In "-", "--", "-" the first dash selects standard input, then the one after "--" is a plain
    // name and clears that choice. The length limit still holds after "--": a name of 260
    // characters is refused at its index 1.
    const End cases[] = {
        {{"--", "/s"}, 2, "/s", false, false},
        {{"/s", "--", "-x", "--help"}, 4, "--help", false, true},
        {{"--", "--"}, 2, "--", false, false},
        {{"--"}, 1, "", false, false},
        {{"-"}, 1, "-", true, false},
        {{"/s", "-", "/b"}, 3, "-", true, true},
        {{"-", "x.zzz"}, 2, "x.zzz", false, false},
        {{"x.zzz", "-"}, 2, "-", true, false},
        {{"--", "-"}, 2, "-", false, false},       // a file named "-"
        {{"-", "--", "-"}, 3, "-", false, false},
        {{"--", std::string(260, 'a')}, 1, "", false, false},
    };
    for (const End &c : cases) {
        std::string trace;
        for (const std::string &a : c.args) trace += a + " ";
        SCOPED_TRACE(trace);
        EXPECT_EQ(c.result, parse_all(c.args));
        EXPECT_STREQ(c.list_name, run_options.list_name);
        EXPECT_EQ(c.from_input, run_options.list_from_input);
        EXPECT_EQ(c.subdirs, run_options.subdirs);
        EXPECT_FALSE(run_options.show_help);
    }
    run_options = RunOptions();
}

// The rejected arguments that are named before the usage: "--" and a word that is no
// long option. A known one that is refused (no value, a bad one) is not unknown.
TEST(LongOptions, UnknownLongOption) {
    struct Unknown {
        const char *arg;
        bool unknown;
    };
    // This uses the program's own table, where "--help" is a switch. A value glued to a switch
    // makes the word unknown, while "--jobs=x" is a known option with a bad value.
    const Unknown cases[] = {
        {"--check", true}, {"--stat", true},   {"--help=1", true},  {"--jobsx", true},
        {"--help", false}, {"--HELP", false},  {"--jobs", false},   {"--jobs=x", false},
        {"--jobs=3", false}, {"--", false},    {"-x", false},       {"/x", false},
        {"-", false},      {"check", false},
    };
    for (const Unknown &c : cases) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(c.unknown, is_unknown_long_option(c.arg));
    }
}

TEST(LongOptions, ParseCount) {
    struct Count {
        const char *text;
        unsigned min, max;
        int result;
        unsigned value;
    };
    // The number 4294967296 is one more than 32 bits hold. Wrapped round it would be 0, which lies
    // within 0 to 4294967295, so checking the range after the sum would be too late. Signs and
    // blanks are refused even where the number itself would fit.
    const Count cases[] = {
        {"8", 1, 64, 0, 8},        {"01", 1, 64, 0, 1},      {"64", 1, 64, 0, 64},
        {"0", 0, 5, 0, 0},         {"0", 1, 64, 1, 99},      {"65", 1, 64, 1, 99},
        {"", 1, 64, 1, 99},        {"-1", 0, 64, 1, 99},     {"+1", 0, 64, 1, 99},
        {" 1", 0, 64, 1, 99},      {"1 ", 0, 64, 1, 99},     {"1x", 0, 64, 1, 99},
        {"4294967295", 0, 4294967295u, 0, 4294967295u},
        {"4294967296", 0, 4294967295u, 1, 99},
        {"99999999999999999999999", 0, 4294967295u, 1, 99},
    };
    for (const Count &c : cases) {
        SCOPED_TRACE(c.text);
        // A value outside what the accepted rows yield, to show that a failed parse leaves the
        // caller's variable untouched.
        unsigned v = 99;
        EXPECT_EQ(c.result, parse_count(c.text, c.min, c.max, &v));
        EXPECT_EQ(c.value, v);
    }
}

// What a writer puts on a stream, read back.
template <typename Write>
std::string written(Write write) {
    FILE *f = std::tmpfile();
    // An ASSERT can't be used in a function that returns a value, so the check is followed by a
    // plain return.
    EXPECT_NE(nullptr, f);
    if (!f) return {};
    write(f);
    std::string out;
    // C requires repositioning between writing and reading the same stream; it also takes the
    // reading back to the start.
    std::rewind(f);
    // The character is held in an int so that a byte of 0xff is not mistaken for EOF.
    for (int ch; (ch = std::fgetc(f)) != EOF;) out += static_cast<char>(ch);
    std::fclose(f);
    return out;
}

// What the rejection names, in one line, for the argument parse_arguments refused.
std::string rejection(const std::vector<std::string> &args) {
    // Parses first to learn which index is refused, then builds the argument list anew, since the
    // one inside parse_all is gone by now.
    const int rejected = parse_all(args);
    EXPECT_LT(rejected, static_cast<int>(args.size()));
    std::vector<std::string> copy = args;
    std::vector<char *> argv;
    for (std::string &a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // The whole list is handed over, not just the refused argument, because the message may need
    // the next one: for "--jobs" "0" the refused index is 0 and the value shown is at index 1.
    return written([&](FILE *f) { write_rejection(f, static_cast<int>(args.size()), argv.data(), rejected); });
}

TEST(LongOptions, RejectionNamesTheArgument) {
    struct Named {
        std::vector<std::string> args;
        std::string line;
    };
    // Two characters and 258 more make 260, one over the limit. The short form "/s" would be
    // accepted, so it is the length that is reported.
    const std::string long_option = "/s" + std::string(258, 'x');
    // An option is named as the table spells it, so "--Jobs=65" is reported as "--jobs". Asking
    // for the usage with "/?" or "-?" is refused too but gives no line.
    const Named cases[] = {
        {{"/x"}, "bad argument : /x\n"},
        {{"/s", "-9"}, "bad argument : -9\n"},
        {{"/?"}, ""},
        {{"-?"}, ""},
        {{"--check"}, "unknown option : --check\n"},
        {{"--jobs", "0"}, "bad value for --jobs : 0\n"},
        {{"--Jobs=65"}, "bad value for --jobs : 65\n"},
        {{"/s", "--jobs"}, "missing value for --jobs\n"},
        {{"--codepage", "1252x"}, "bad value for --codepage : 1252x\n"},
        {{long_option}, "argument too long (more than 259 characters) : " + long_option + "\n"},
    };
    for (const Named &c : cases) {
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(c.line, rejection(c.args));
    }
    // A page that is no list's names the ones this build reads, the built-in ones first.
    const std::string pages = rejection({"--codepage", "1234"});
    // Just the start and the end of the list of pages are checked, which leaves room for the pages
    // between them to differ.
    EXPECT_EQ(0u, pages.find("code page not supported : 1234 (supported: 437, 850, 852, "));
    EXPECT_NE(std::string::npos, pages.find(", 1258)\n"));
}

TEST(ParseArgument, NoArgumentLongerThanAPath) {
    // An option too: its letters after the second are ignored, but not its length.
    for (const std::string &arg : {"/s" + std::string(257, 'x'), std::string(259, 'n')}) {
        // The 1 is the number of arguments, meaning that the sole one was accepted. In the loop
        // below, 0 from parse_all is the index of the refused one, and 1 from parse_argument means
        // refused.
        EXPECT_EQ(1, parse_all({arg}));
    }
    // The last one is 7 + 252 + 1 = 260 characters. Leading zeros are allowed and its value is 1,
    // so nothing but the length can be the reason to refuse it.
    for (const std::string &arg : {"/s" + std::string(258, 'x'), std::string(260, 'n'),
                                   "--jobs=" + std::string(252, '0') + "1"}) {
        SCOPED_TRACE(arg.size());
        EXPECT_EQ(0, parse_all({arg}));
        EXPECT_EQ(1, parse_argument(arg.c_str()));
    }
    run_options = RunOptions();
}

TEST(LongOptions, HelpListsTheTableAfterTheUsage) {
    std::string usage = written([](FILE *f) { write_usage(f, "prog"); });
    EXPECT_EQ(0u, usage.find("Usage : \n to calculate:\n\t prog /c [/s] [dir] \n"));
    // The line searched for is 30 characters long, so finding it at size minus 30 proves that it
    // ends the usage. A change to its wording needs a new number here.
    EXPECT_EQ(usage.size() - 30, usage.find("   /u - UnRegister in Windows\n"));
    // The full text in the order of the table: an option that is added, moved or reworded has to
    // be changed here as well.
    EXPECT_EQ(" long options:\n"
              "   --help - Write this text to standard output\n"
              "   --version - Write the version to standard output\n"
              "   --status - Compare: exit 0 all ok, 1 changes, 2 errors or nothing tested\n"
              "   --quiet - Compare: nothing if all is ok, else path<TAB>result lines, summary; as --status\n"
              "   --new - Compare: report files and (/s) directories the list doesn't name\n"
              "   --progress - Show how far the run is on the terminal: share done, time left, files, bytes, rate\n"
              "   --jobs N - Read files with N workers (1: one at a time; default: processors, at most 8 and all for large files, up to 16 on a cold cache)\n"
              "   --no-io-uring - Workers open and read files one by one, not through io_uring\n"
              "   --utf8 - UTF-8 names: calculate writes them, the first line marked UTF-8; a check finds its list by them\n"
              "   --codepage N - Compare: an unmarked list's names are in code page N (437, 850, 1252...)\n"
              "   --times - Calculate: note each file's modification time (UTC) after its checksum\n"
              "   --update - Compare: then replace the list by one of the tree as it is now (damaged files keep their entry)\n"
              "   --quick - With --update: don't read files whose size and time are as listed: no damage is seen in them\n"
              "   --accept NAME - With --update: list damaged file NAME (its path from the base, or all) anew\n"
              "   --exclude PATTERN - Leave names matching PATTERN (dir/ for directories) out of calculate, --new and --update\n"
              "   --sfv - Calculate: write an SFV list (path and CRC a line) for cksfv, rhash and others\n"
              "   --json - Write one JSON object a line: one per file, then a summary with counts and status\n",
              written([](FILE *f) { write_long_options(f); }));
    // With the other table in place the same function must print its two rows, which shows that
    // the text comes from the table. A row without a value name prints none.
    SwapTable swap;
    EXPECT_EQ(" long options:\n"
              "   --jobs N - Check with N threads\n"
              "   --quiet - Say less\n",
              written([](FILE *f) { write_long_options(f); }));
}

// Gives the arguments without the program's name. They are copied into strings before the buffer
// they were split into goes away.
std::vector<std::string> split(const char *line) {
    std::string text(std::string(line).size() + 1, '\0');
    char *args[64];
    int n = split_command_line(line, &text[0], static_cast<unsigned>(text.size()), args, 64);
    std::vector<std::string> out;
    // The count returned can be larger than the list, so both limits are needed to avoid reading
    // entries that were not filled.
    for (int i = 0; i < n && i < 64; ++i) out.emplace_back(args[i]);
    return out;
}

TEST(SplitCommandLine, Rules) {
    struct Line {
        const char *line;
        std::vector<std::string> args;
    };
    // A backslash acts only on a quote right after it, and backslashes are not paired. In
    // "C:\dir\\" x the second one makes the quote a plain character, the first stays, and the
    // quoting goes on to the end, which gives the single argument C:\dir\" x. The program's name
    // ends at its closing quote, even with no blank behind it, and wildcards are left as they are.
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
    // There is room for two of the four arguments. The result is still 4, so a caller can tell
    // that some didn't fit; the entries within the list are filled as usual.
    EXPECT_EQ(4, split_command_line("p a b c d", &text[0], 64, args, 2));
    EXPECT_STREQ("a", args[0]);
    EXPECT_STREQ("b", args[1]);
}

}  // namespace
