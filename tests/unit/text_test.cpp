// Lists read as text alike on every host: the pieces read_text_line gives for the bytes
// of a file (carriage returns dropped, the first Ctrl-Z ends the file, lines longer than
// a piece come in pieces of 511 bytes), and a read that fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/host_impl.h"
#include "support/temp_tree.h"

namespace {

// The size of the list reader's pieces: 511 bytes and the terminator.
constexpr unsigned piece_size = 512;

// Every piece read_text_line gives for the file, until it says there is no more.
std::vector<std::string> pieces_of(const char *name, unsigned size = piece_size) {
    std::vector<std::string> got;
    FILE *f = open_file(name, "rt");
    if (!f) return {"<can't open>"};
    std::vector<char> buf(size);
    while (read_text_line(f, buf.data(), size) == 0) {
        got.push_back(buf.data());
        if (got.size() > 100) break;  // a reader that never ends
    }
    EXPECT_STREQ("", buf.data()) << "the buffer after the last piece";
    EXPECT_EQ(0, close_file(f));
    return got;
}

TEST(ReadTextLine, PiecesOfAFile) {
    const std::string a511(511, 'a'), b600(600, 'b');
    struct Case {
        const char *what;
        std::string bytes;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"empty file", "", {}},
        {"lines", "one\ntwo\n", {"one\n", "two\n"}},
        {"last line without a break", "one\ntwo", {"one\n", "two"}},
        {"CR LF", "one\r\ntwo\r\n", {"one\n", "two\n"}},
        {"every CR dropped", "\ro\rn\re\r\r\n\r", {"one\n"}},
        {"empty lines", "\n\r\n\n", {"\n", "\n", "\n"}},
        {"Ctrl-Z ends the file", "one\ntw\x1ao\nthree\n", {"one\n", "tw"}},
        {"Ctrl-Z first", "\x1a" "one\n", {}},
        {"Ctrl-Z after CR LF", "one\r\n\x1a\r\n", {"one\n"}},
        {"511 bytes and the break", a511 + "\n", {a511, "\n"}},
        {"510 bytes and the break", a511.substr(1) + "\n", {a511.substr(1) + "\n"}},
        {"600 bytes", b600 + "\nz\n", {b600.substr(0, 511), b600.substr(511) + "\n", "z\n"}},
        // Dropped bytes take no room in a piece.
        {"CRs in a long line", std::string(100, '\r') + a511 + "\r\n",
         {a511, "\n"}},
        {"high and control bytes as they are", "\xb0\xb0\t\x01\n", {"\xb0\xb0\t\x01\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree({{"list.zzz", c.bytes}});
        EXPECT_EQ(c.pieces, pieces_of("list.zzz"));
    }
}

TEST(ReadTextLine, SmallBuffersAndStreamsItDidNotOpen) {
    TempTree tree({{"list.zzz", "abcdef\n"}});
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d", "e", "f", "\n"}),
              pieces_of("list.zzz", 2));
    EXPECT_EQ((std::vector<std::string>{"abc", "def", "\n"}), pieces_of("list.zzz", 4));
    // No room for a byte, or a stream open_file did not hand out: nothing, every time.
    FILE *f = open_file("list.zzz", "rt");
    ASSERT_NE(nullptr, f);
    char buf[8] = "x";
    EXPECT_EQ(1, read_text_line(f, buf, 1));
    EXPECT_STREQ("", buf);
    EXPECT_EQ(0, close_file(f));
    FILE *other = std::fopen("list.zzz", "rb");
    ASSERT_NE(nullptr, other);
    buf[0] = 'x';
    EXPECT_EQ(1, read_text_line(other, buf, sizeof buf));
    EXPECT_STREQ("", buf);
    std::fclose(other);
}

// A reader whose bytes fail after the first few: getc's EOF, as a failed read gives it.
int bytes_left;
int failing_byte(FILE *f) { return bytes_left-- > 0 ? std::getc(f) : EOF; }

struct ByteReaderSwap {
    explicit ByteReaderSwap(int bytes) {
        bytes_left = bytes;
        text_byte_reader = failing_byte;
    }
    ~ByteReaderSwap() { text_byte_reader = saved; }
    int (*saved)(FILE *) = text_byte_reader;
};

TEST(ReadTextLine, AReadThatFailsEndsTheFile) {
    TempTree tree({{"list.zzz", "one\r\ntwo\r\nthree\r\n"}});
    struct Case {
        int bytes;  // read before the failure
        std::vector<std::string> pieces;
    };
    // What came before the failure is given, then nothing: the reader stops as at the
    // end, and the list check treats the list as cut there.
    const Case cases[] = {
        {0, {}}, {3, {"one"}}, {4, {"one"}}, {5, {"one\n"}}, {7, {"one\n", "tw"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        ByteReaderSwap swap(c.bytes);
        EXPECT_EQ(c.pieces, pieces_of("list.zzz"));
    }
}

}  // namespace
