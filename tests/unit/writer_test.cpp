// The message writer: whole texts of any length, the empty text, and the code-page
// conversion (the identity on POSIX, ANSI 1252 to OEM 437 on Windows under Wine).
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

TEST(Writer, FailedWriteGivesZero) {
    TempTree tree;
    tree.write("ro.txt", "");
    FILE *f = std::fopen("ro.txt", "rb");  // a stream that can't be written
    EXPECT_EQ(0, fprintfANSI2OEM(f, "text"));
    std::fclose(f);
}

}  // namespace
