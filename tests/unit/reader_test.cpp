// The list reader's judgements: which first tokens are records, which directory records
// stay inside the tree, and which lists end in their summary block, read through the
// host's own text reading (the end-to-end suite shows the rest).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/app.h"
#include "support/temp_tree.h"
#include "verify/verify_impl.h"

namespace {

// Checks the list reader from single tokens up to a whole read_list run. The functions under test
// work on globals, so each test fills token_buffer, or list_path, list_file and run_counters,
// before it calls them. For the end of a list, complete writes the bytes to a temporary file and
// feeds each piece read to note_list_piece, and list_is_complete judges what was gathered. The
// last test runs read_list itself and checks its message and error count.
TEST(LookupKeyword, WholeWordsInAnyCase) {
    struct Case {
        const char *token;
        int result;
    };
    // 1 stands for a base directory record, 2 for a directory record and 0 for any other token.
    // The whole token must match: "DIRECTORY.TXT" only begins like a keyword and gives 0.
    const Case cases[] = {
        {"BaseDirectory", 1}, {"BASEDIRECTORY", 1}, {"basedirectory", 1},
        {"Directory", 2},     {"directory", 2},     {"DIRECTORY", 2},
        {"Directory:", 0},    {"Director", 0},      {"BaseDirectoryX", 0},
        {"", 0},              {"DIRECTORY.TXT", 0}, {"Base", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.token);
        // lookup_keyword takes no argument and judges what token_buffer holds, so the copy has to
        // come first.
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
    // A ".." component is refused wherever it stands, even in "x/..", which would not leave the
    // tree; dots inside a longer name, as in "a..b", are no component of their own. Paths from a
    // root are refused on both hosts.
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

// The example list as calculate writes it, LF line breaks, no line break at its end.
const std::string example =
    "CRC32_IDENTIFIER 1032\n"
    "BaseDirectory \"C:\\WORK\"\n"
    "\"Annual report.doc\"\t         7 46CE8AAC\n"
    "MAKEFILE.             3 352441C2\n"
    "README  .TXT          9 CBF43926\n"
    "Directory \"DATA\"\n"
    "EMPTY   .DAT          0 00000000\n"
    "_______________________\n"
    "|Files\t\t4\n"
    "|Dirs\t\t2\n"
    "|Errors\t\t0";

// Expects text with LF breaks only: a CR already there would be kept and doubled.
std::string crlf(const std::string &s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// Reads a list file as read_list does, from its first line on, and judges its end.
bool complete(const std::string &bytes) {
    TempTree tree({{"list.zzz", bytes}});
    FILE *f = open_file("list.zzz", "rt");
    // A fatal assertion returns no value and can't be used in a function that returns bool, hence
    // the separate null check below.
    EXPECT_NE(nullptr, f);
    if (f == nullptr) return false;
    // One ListEnd gathers the state over the whole file. Each read replaces line_buffer, so every
    // piece must be noted, in order, before the next read; a nonzero result ends the loop.
    ListEnd end;
    while (read_list_line(f) == 0) note_list_piece(&end, line_buffer);
    EXPECT_EQ(0, close_file(f));
    return list_is_complete(end);
}

// A UTF-8 byte-order mark is taken off only where a list begins, and only whole: the
// identifier line behind it reads as in a list without it.
TEST(ReadListLine, AByteOrderMarkIsTakenOffOnlyAtTheListsStart) {
    struct Case {
        std::string bytes;
        bool first_is_identifier;  // the first piece read is the identifier line itself
        bool marked;
    };
    const Case cases[] = {
        {"\xef\xbb\xbf" "CRC32_IDENTIFIER 1032\r\nx", true, true},
        {"CRC32_IDENTIFIER 1032\r\nx", true, false},
        {"\xef\xbb\xbf" "\r\nCRC32_IDENTIFIER 1032", false, true},
        // Part of a mark, or one on a later line, is text of the list.
        {"\xef\xbb" "CRC32_IDENTIFIER 1032\r\nx", false, false},
        {"\r\n\xef\xbb\xbf" "CRC32_IDENTIFIER 1032", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        TempTree tree({{"list.zzz", c.bytes}});
        FILE *f = open_file("list.zzz", "rt");
        ASSERT_NE(nullptr, f);
        // As discovery reads a candidate.
        read_lines_as(list_oem);
        read_list_from_start();
        ASSERT_EQ(0, read_list_line(f));
        EXPECT_EQ(c.first_is_identifier, std::string(line_buffer) == "CRC32_IDENTIFIER 1032\n");
        EXPECT_EQ(c.marked, list_has_utf8_mark());
        EXPECT_EQ(0, close_file(f));
    }
}

TEST(ListEnd, OnlyAWholeSummaryBlockAtTheEndMakesAListComplete) {
    // Five underscores are searched for because the identifier line already holds a single one.
    // head ends with the line break before the rule.
    const std::string head = example.substr(0, example.find("_____"));
    const std::string summary = example.substr(head.size());
    struct Case {
        const char *what;
        std::string bytes;
        bool complete;
    };
    // The block must be the last thing in the list apart from empty lines; even a blank after it
    // spoils it. Ctrl-Z ends the text, so junk behind it is ignored but a summary behind it is
    // lost. "|Errors", two TABs and "0" make 10 bytes: 501 more digits fill one piece of 511,
    // while 502 leave a digit over for a second piece, which is no count line.
    const Case cases[] = {
        {"the example list", example, true},
        {"the example list, CR LF", crlf(example), true},
        {"summary, then LF", example + "\n", true},
        {"summary, then CR LF", crlf(example) + "\r\n", true},
        {"summary, then Ctrl-Z", crlf(example) + "\x1a", true},
        {"summary, then CR LF, Ctrl-Z and junk", crlf(example) + "\r\n\x1a" + "x 1 2\n", true},
        {"summary, then several line breaks", example + "\n\r\n\n", true},
        {"large counts", head + "_______________________\n|Files\t\t4294967295\n"
                                "|Dirs\t\t1\n|Errors\t\t125", true},
        {"two lists one after the other", example + "\n" + example, true},
        {"no lines at all", "", false},
        {"identifier only", "CRC32_IDENTIFIER 1032", false},
        {"cut mid-entry", head.substr(0, head.size() - 12), false},
        {"cut after the last entry", head, false},
        {"cut after the rule", head + "_______________________", false},
        {"cut after Files", head + "_______________________\n|Files\t\t4", false},
        {"cut after Dirs", head + "_______________________\n|Files\t\t4\n|Dirs\t\t2\n",
         false},
        {"cut in the Errors label", example.substr(0, example.size() - 6), false},
        {"cut before the Errors count", example.substr(0, example.size() - 1), false},
        {"Ctrl-Z before the summary", head + "\x1a" + summary, false},
        {"an entry behind the summary", example + "\nMAKEFILE.             3 352441C2",
         false},
        {"blanks behind the summary", example + "\n  ", false},
        {"blank behind the count", example + " ", false},
        {"letters in a count", head + "_______________________\n|Files\t\t4\n"
                                      "|Dirs\t\t2\n|Errors\t\t0x", false},
        {"one TAB after a label", head + "_______________________\n|Files\t4\n"
                                         "|Dirs\t\t2\n|Errors\t\t0", false},
        {"22 underscores", head + "______________________\n|Files\t\t4\n|Dirs\t\t2\n"
                                  "|Errors\t\t0", false},
        {"lines out of order", head + "_______________________\n|Dirs\t\t2\n"
                                      "|Files\t\t4\n|Errors\t\t0", false},
        {"a line between", head + "_______________________\n|Files\t\t4\n\n|Dirs\t\t2\n"
                                  "|Errors\t\t0", false},
        // The first piece of an overlong line looks like a count line; its rest doesn't.
        {"an Errors line longer than a piece",
         example + std::string(600, '0'), false},
        {"a summary at the end of a longer line",
         head + std::string(600, 'x') + summary, false},
        // A line of exactly a piece's 511 bytes is whole, whatever follows it.
        {"an Errors line of 511 bytes", example + std::string(501, '0'), true},
        {"an Errors line of 511 bytes, then LF", example + std::string(501, '0') + "\n", true},
        {"an Errors line of 511 bytes, then CR LF", crlf(example) + std::string(501, '0') + "\r\n", true},
        {"a Files line of 511 bytes inside the block",
         head + "_______________________\n|Files\t\t" + std::string(503, '4') + "\n|Dirs\t\t2\n|Errors\t\t0",
         true},
        {"an Errors line of 512 bytes, then LF", example + std::string(502, '0') + "\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.complete, complete(c.bytes));
    }
}

TEST(ReadList, AListWithoutItsSummaryIsReportedAndCountsAnError) {
    struct Case {
        const char *what;
        std::string bytes;
        std::string message;
        uint32_t errors;
    };
    // The line break before the rule is dropped too, so the list ends right behind its last entry.
    const std::string cut = example.substr(0, example.find("_____") - 1);
    // Of the files listed only MAKEFILE is in the tree, yet the complete list expects no message
    // and no error; the one error of the cut list is thus for its missing summary.
    const Case cases[] = {
        {"complete", crlf(example), "", 0},
        {"cut", cut, "\n\aincomplete list : <list.zzz> has no summary block", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree({{"list.zzz", c.bytes}, {"MAKEFILE", "abc"}});
        std::strcpy(list_path, "list.zzz");
        list_file = open_file("list.zzz", "rt");
        // Checked before the captures start, so that leaving the test here leaves none of them
        // open.
        ASSERT_NE(nullptr, list_file);
        // Counts from the case before would otherwise be added to this one.
        run_counters = RunCounters{};
        // Standard output is captured only to keep it out of the test's own output. Both captures
        // must be ended in each round, as a stream can have just one at a time.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        read_list();
        std::string err = testing::internal::GetCapturedStderr();
        (void)testing::internal::GetCapturedStdout();
        // The file is still open after read_list, so closing it falls to the caller; the global is
        // then cleared so that it doesn't keep a closed handle.
        EXPECT_EQ(0, close_file(list_file));
        list_file = nullptr;
        // With CR removed, one expected text fits both LF and CR LF output.
        std::string plain;
        for (char ch : err)
            if (ch != '\r') plain += ch;
        EXPECT_EQ(c.message, plain);
        EXPECT_EQ(c.errors, run_counters.errors);
    }
}

}  // namespace
