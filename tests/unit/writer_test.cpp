// The message writer: whole texts of any length, the empty text, the code-page
// conversion (the identity on POSIX, ANSI 1252 to OEM 437 on Windows under Wine), and a
// list stream that fails, which ends the run (shown in a child process of the test).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app/app.h"
#include "support/temp_tree.h"

namespace {

template <typename Write>
std::string written_by(Write write) {
    TempTree tree;
    FILE *f = std::fopen("out.txt", "wb");
    write(f);
    std::fclose(f);
    return read_file("out.txt");
}

TEST(Writer, LongTextIsWrittenWhole) {
    // Around the size of the stack buffer (1024 with the terminator) and far beyond it.
    for (size_t total : {1023u, 1024u, 1025u, 5000u}) {
        SCOPED_TRACE(total);
        std::string text(total - 22, 'x');  // the rest of the format makes 22 bytes
        std::string got = written_by([&](FILE *f) {
            EXPECT_EQ(1, fprintfANSI2OEM(f, "<%s|%-10s|%08lX>", text.c_str(), "ab", 0xABCUL));
        });
        EXPECT_EQ("<" + text + "|ab        |00000ABC>", got);
        EXPECT_EQ(total, got.size());
    }
}

TEST(Writer, EmptyTextWritesNothingAndSucceeds) {
    std::string got = written_by([](FILE *f) { EXPECT_EQ(1, fprintfANSI2OEM(f, "%s", "")); });
    EXPECT_EQ("", got);
}

TEST(Writer, ConvertsToTheConsoleCodePage) {
    std::string got = written_by([](FILE *f) { fprintfANSI2OEM(f, "%s", "a\xE4z"); });
    // U+00E4 is 0xE4 in code page 1252 and 0x84 in code page 437.
    EXPECT_EQ(host_traits.is_win32 ? std::string("a\x84z") : std::string("a\xE4z"), got);
}

// A run whose list is UTF-8: every writer sends UTF-8 to a file, also the texts that go
// out unconverted (in the ANSI code page) and those formatted already; the long text of
// a name shows whole. On POSIX the bytes are the names' own.
TEST(Writer, Utf8RunWritesUtf8ToAFile) {
    struct Utf8Off {
        ~Utf8Off() { set_utf8_lists(false); }
    } off;
    set_utf8_lists();
    const bool win32 = host_traits.is_win32;
    const char *cafe = win32 ? "caf\xe9" : "caf\xc3\xa9";
    const std::string want = "caf\xc3\xa9|\xe2\x82\xac";
    const std::string euro = win32 ? "\x80" : "\xe2\x82\xac";
    EXPECT_EQ(want, written_by([&](FILE *f) { fprintfANSI2OEM(f, "%s|%s", cafe, euro.c_str()); }));
    EXPECT_EQ(want, written_by([&](FILE *f) { write_unconverted(f, "%s|%s", cafe, euro.c_str()); }));
    std::string text = std::string(cafe) + "|" + euro;
    EXPECT_EQ(want, written_by([&](FILE *f) { write_ansi_text(f, &text[0], text.size()); }));
    // Three bytes of UTF-8 for every one of the ANSI code page, past the stack's buffer.
    std::string many(2000, win32 ? '\x80' : 'x');
    std::string got = written_by([&](FILE *f) { fprintfANSI2OEM(f, "%s", many.c_str()); });
    EXPECT_EQ(win32 ? 6000u : 2000u, got.size());
    EXPECT_EQ(win32 ? "\xe2\x82\xac" : "x", got.substr(got.size() - (win32 ? 3 : 1)));
}

// -1 as the host hands it to the parent.
int failed_run_status() { return host_traits.is_win32 ? -1 : 255; }

// Standard output on a file opened for reading only: every write to it fails, the way a
// full disk or a closed pipe makes it fail.
void break_standard_output() {
    std::FILE *f = std::freopen("broken.txt", "rb", stdout);
    ASSERT_NE(nullptr, f);
}

TEST(WriterDeathTest, FailedListWriteEndsTheRunWithMinusOne) {
    TempTree tree;
    tree.write("broken.txt", "");
    struct Case {
        const char *what;
        void (*write)();
    };
    const Case cases[] = {
        {"a text of the list", [] { fprintfANSI2OEM(stdout, "\nDirectory \"%s\"", "sub"); }},
        {"a long text of the list",
         [] { fprintfANSI2OEM(stdout, "%s", std::string(5000, 'x').c_str()); }},
        {"the break text", [] { (void)write_list_text("\nBreak signal detected.\n\n"); }},
        // A write that did not go through the writer shows in the error flag.
        {"the flush after a raw write",
         [] {
             (void)std::fputs("-trace-", stdout);
             (void)flush_list_stream();
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                break_standard_output();
                c.write();
                std::fputs("\nnot ended", stderr);
            },
            ::testing::ExitedWithCode(failed_run_status()), "can't write the list : ");
    }
}

TEST(WriterDeathTest, ClosedStandardOutputAtStartEndsTheRun) {
    EXPECT_EXIT(check_standard_streams(stream_out_closed),
                ::testing::ExitedWithCode(failed_run_status()),
                "can't write the list : standard output is closed");
    EXPECT_EXIT(check_standard_streams(stream_out_closed | stream_err_closed),
                ::testing::ExitedWithCode(failed_run_status()), "");
}

TEST(Writer, OpenStandardStreamsAreNoFailure) {
    check_standard_streams(0);  // returns
    EXPECT_FALSE(list_stream_failed());
    EXPECT_EQ(0, flush_list_stream());
}

TEST(Writer, FailedWriteGivesZero) {
    TempTree tree;
    tree.write("ro.txt", "");
    FILE *f = std::fopen("ro.txt", "rb");  // a stream that can't be written
    EXPECT_EQ(0, fprintfANSI2OEM(f, "text"));
    std::fclose(f);
}

}  // namespace
