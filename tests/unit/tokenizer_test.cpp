// The list line tokenizer: token syntax, the line position after each token, the
// number test, and lines with a token too long for the token buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "verify/verify_impl.h"

namespace {

void set_line(const std::string &line) {
    ASSERT_LT(line.size(), line_buffer_size);
    std::memcpy(line_buffer, line.c_str(), line.size() + 1);
    line_position = 0;
}

// Every token up to the first 0, and that the end holds: further calls stay at 0.
std::vector<std::string> tokens_of(const std::string &line) {
    set_line(line);
    std::vector<std::string> out;
    char dest[path_buffer_size];
    while (unsigned n = next_token(dest)) {
        EXPECT_EQ(n, std::strlen(dest));
        out.push_back(dest);
    }
    unsigned end = line_position;
    EXPECT_EQ(0u, next_token(dest));
    EXPECT_STREQ("", dest);
    EXPECT_EQ(end, line_position);
    EXPECT_LE(line_position, line.size());
    return out;
}

TEST(NextToken, Syntax) {
    struct Case {
        std::string line;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {"a  b", {"a", "b"}},
        {"\"x y\" z", {"x y", "z"}},
        {"\"runs to end", {"runs to end"}},
        {"\"tab\tends it\"", {"tab", "ends", "it\""}},
        {"\t \t", {}},
        {"", {}},
        {"CRC32_IDENTIFIER 1032\n", {"CRC32_IDENTIFIER", "1032"}},
        {"README  .TXT          9 CBF43926\n", {"README", ".TXT", "9", "CBF43926"}},
        {"\"Annual report.doc\"\t         7 46CE8AAC", {"Annual report.doc", "7", "46CE8AAC"}},
        {"a\"b c", {"a\"b", "c"}},            // a quote inside a plain token is a character
        {"\"a\"\"b\"", {"a", "b"}},           // the closing quote is consumed
        {"x\x01y\x1fz", {"x", "y", "z"}},     // every control byte separates
        {"\xe4\xf6\xfc \x84.txt", {"\xe4\xf6\xfc", "\x84.txt"}},  // high bytes are letters
        {"BaseDirectory \"C:\\WORK\"", {"BaseDirectory", "C:\\WORK"}},
        {"\"q\x01r\"", {"q", "r\""}},         // a control byte ends a quoted token too
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.tokens, tokens_of(c.line));
    }
}

TEST(NextToken, EmptyQuotedTokenReadsAsNone) {
    // Callers stop at the first 0, so nothing behind "" is taken from the line.
    set_line("Directory \"\" more");
    char dest[path_buffer_size];
    EXPECT_EQ(9u, next_token(dest));
    EXPECT_EQ(0u, next_token(dest));
    EXPECT_STREQ("", dest);
}

TEST(NextToken, PositionStandsBehindTheEndingByte) {
    set_line("ab\"cd\" e");
    char dest[path_buffer_size];
    EXPECT_EQ(6u, next_token(dest));  // ab"cd" is one plain token
    EXPECT_EQ(7u, line_position);     // behind the blank that ended it
    set_line("\"ab\"cd");
    EXPECT_EQ(2u, next_token(dest));
    EXPECT_EQ(4u, line_position);     // behind the closing quote
    EXPECT_EQ(2u, next_token(dest));
    EXPECT_STREQ("cd", dest);
    EXPECT_EQ(6u, line_position);     // at the terminator, never behind it
}

TEST(NextToken, TokenTooLongForTheBufferPassesTheLineOver) {
    char dest[path_buffer_size];
    const std::string fits(259, 'n');
    for (const std::string &line : {fits + " 12", "\"" + fits + "\" 12"}) {
        set_line(line);
        EXPECT_EQ(259u, next_token(dest));
        EXPECT_EQ(fits, dest);
        EXPECT_EQ(2u, next_token(dest));
    }
    const std::string too_long(260, 'n');
    for (const std::string &line : {"a " + too_long + " 12", "a \"" + too_long + "\" 12",
                                    "a " + std::string(510, 'x')}) {
        SCOPED_TRACE(line.size());
        set_line(line);
        EXPECT_EQ(1u, next_token(dest));
        std::memset(dest, 'z', sizeof dest);
        EXPECT_EQ(0u, next_token(dest));
        EXPECT_STREQ("", dest);
        EXPECT_EQ(line.size(), line_position);
        EXPECT_EQ(0u, next_token(dest));  // nothing of the line is taken after it
    }
}

TEST(IsNumberToken, Cases) {
    struct Case {
        const char *token;
        unsigned result;
    };
    const Case cases[] = {
        {"1032", 4}, {"CBF43926", 8}, {"1FH", 3}, {"12:", 3}, {"0", 1}, {"A", 1},
        {"cbf43926", 0}, {"H", 0}, {":", 0}, {"12X", 0}, {"", 0}, {"1H2", 0},
        {"12HH", 0}, {"-1", 0}, {"can't", 0}, {"00000000", 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(c.result, is_number_token(c.token));
    }
}

}  // namespace
