// Lists that travel: the host's conversions between the ANSI code page the program works
// in (on POSIX the file system's bytes, taken as UTF-8) and UTF-8 or a Windows code page.
// Expected bytes are written out from the code pages' published tables, per host; Wine's
// ANSI code page is 1252.
#include <gtest/gtest.h>

#include <string>

#include "host/host.h"
#include "host/host_impl.h"

namespace {

struct Converted {
    int result;
    std::string text;
};

Converted run(int (*convert)(const char *, char *, unsigned), const std::string &src, unsigned size = 64) {
    std::string out(size + 8, '#');
    int r = convert(src.c_str(), &out[0], size);
    return {r, out.c_str()};
}

int from_437(const char *s, char *d, unsigned n) { return codepage_to_ansi(437, s, d, n); }
int from_850(const char *s, char *d, unsigned n) { return codepage_to_ansi(850, s, d, n); }
int from_866(const char *s, char *d, unsigned n) { return codepage_to_ansi(866, s, d, n); }
int from_932(const char *s, char *d, unsigned n) { return codepage_to_ansi(932, s, d, n); }

struct Case {
    const char *what;
    int (*convert)(const char *, char *, unsigned);
    std::string src;
    Converted posix, win32;  // win32: with the ANSI code page 1252
};

const bool win32 = host_traits.is_win32;

void check(const Case &c) {
    SCOPED_TRACE(c.what);
    const Converted &want = win32 ? c.win32 : c.posix;
    Converted got = run(c.convert, c.src);
    EXPECT_EQ(want.result, got.result);
    // "*": how much of an invalid sequence the default character takes is the system's.
    if (want.text != "*") {
        EXPECT_EQ(want.text, got.text);
    }
}

TEST(Utf8, AnsiNamesToUtf8) {
    const Case cases[] = {
        {"ASCII", ansi_to_utf8, "README.TXT", {0, "README.TXT"}, {0, "README.TXT"}},
        // POSIX: valid UTF-8 passes as it is; Win32: 1252 letters become two bytes, the euro three.
        {"cafe", ansi_to_utf8, win32 ? "caf\xe9.txt" : "caf\xc3\xa9.txt", {0, "caf\xc3\xa9.txt"},
         {0, "caf\xc3\xa9.txt"}},
        {"euro", ansi_to_utf8, win32 ? "\x80" : "\xe2\x82\xac", {0, "\xe2\x82\xac"}, {0, "\xe2\x82\xac"}},
        {"astral", ansi_to_utf8, "\xf0\x9f\x98\x80", {0, "\xf0\x9f\x98\x80"},
         {0, "\xc3\xb0\xc5\xb8\xcb\x9c\xe2\x82\xac"}},
        // No UTF-8 on POSIX: shown as it is, refused.
        {"lone byte", ansi_to_utf8, "bad\xff", {text_invalid, "bad\xff"}, {0, "bad\xc3\xbf"}},
        {"continuation first", ansi_to_utf8, "\x80x", {text_invalid, "\x80x"}, {0, "\xe2\x82\xacx"}},
        {"overlong", ansi_to_utf8, "\xc0\xaf", {text_invalid, "\xc0\xaf"}, {0, "\xc3\x80\xc2\xaf"}},
        {"overlong three", ansi_to_utf8, "\xe0\x80\xaf", {text_invalid, "\xe0\x80\xaf"},
         {0, "\xc3\xa0\xe2\x82\xac\xc2\xaf"}},
        {"surrogate", ansi_to_utf8, "\xed\xa0\x80", {text_invalid, "\xed\xa0\x80"},
         {0, "\xc3\xad\xc2\xa0\xe2\x82\xac"}},
        {"past U+10FFFF", ansi_to_utf8, "\xf4\x90\x80\x80", {text_invalid, "\xf4\x90\x80\x80"},
         {0, "\xc3\xb4\xc2\x90\xe2\x82\xac\xe2\x82\xac"}},
        {"cut short", ansi_to_utf8, "\xe6\x97", {text_invalid, "\xe6\x97"}, {0, "\xc3\xa6\xe2\x80\x94"}},
    };
    for (const Case &c : cases) check(c);
}

TEST(Utf8, ListNamesToAnsi) {
    const Case cases[] = {
        {"ASCII", utf8_to_ansi, "a.txt", {0, "a.txt"}, {0, "a.txt"}},
        {"cafe", utf8_to_ansi, "caf\xc3\xa9.txt", {0, "caf\xc3\xa9.txt"}, {0, "caf\xe9.txt"}},
        {"euro", utf8_to_ansi, "\xe2\x82\xac", {0, "\xe2\x82\xac"}, {0, "\x80"}},
        // Outside 1252: refused, shown with the default character; never a look-alike.
        {"CJK", utf8_to_ansi, "\xe6\x97\xa5.txt", {0, "\xe6\x97\xa5.txt"}, {text_unmapped, "?.txt"}},
        {"no best fit", utf8_to_ansi, "\xc4\x81", {0, "\xc4\x81"}, {text_unmapped, "?"}},  // a macron
        // Two UTF-16 units, each shown as the default character.
        {"astral", utf8_to_ansi, "\xf0\x9f\x98\x80", {0, "\xf0\x9f\x98\x80"}, {text_unmapped, "??"}},
        // A marked list is read as it is on POSIX; Win32 refuses what is no UTF-8.
        {"invalid", utf8_to_ansi, "bad\xff", {0, "bad\xff"}, {text_invalid, "bad?"}},
    };
    for (const Case &c : cases) check(c);
}

TEST(CodePage, OemListsToAnsi) {
    const Case cases[] = {
        {"437 e acute", from_437, "caf\x82.txt", {0, "caf\xc3\xa9.txt"}, {0, "caf\xe9.txt"}},
        {"437 box", from_437, "\xc9", {0, "\xe2\x95\x94"}, {text_unmapped, "?"}},
        {"850 o slash", from_850, "\x9b", {0, "\xc3\xb8"}, {0, "\xf8"}},
        {"866 Cyrillic", from_866, "\xe4\xa0\xa9\xab", {0, "\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb"},
         {text_unmapped, "????"}},
        {"932 kanji", from_932, "\x93\xfa", {0, "\xe6\x97\xa5"}, {text_unmapped, "?"}},
        // A lead byte with no valid trail byte is no text of code page 932.
        {"932 invalid", from_932, "a\x81\x7f", {text_invalid, "a\x81\x7f"}, {text_invalid, "*"}},
    };
    for (const Case &c : cases) check(c);
}

TEST(CodePage, TooLongIsRefusedAndCut) {
    Converted got = run(from_437, "\x82\x82\x82\x82", 6);
    EXPECT_EQ(win32 ? text_converted : text_too_long, got.result);
    EXPECT_EQ(win32 ? "\xe9\xe9\xe9\xe9" : "\x82\x82\x82\x82", got.text);
    got = run(ansi_to_utf8, win32 ? "\xe9\xe9\xe9" : "\xc3\xa9\xc3\xa9\xc3\xa9", 6);
    EXPECT_EQ(text_too_long, got.result);
    // What is shown is the text as it came, cut to fit.
    EXPECT_EQ(win32 ? "\xe9\xe9\xe9" : "\xc3\xa9\xc3\xa9\xc3", got.text);
}

TEST(CodePage, AvailablePages) {
    for (unsigned cp : {437u, 850u, 852u, 855u, 857u, 860u, 866u, 869u, 874u, 932u, 936u, 949u, 950u,
                        1250u, 1252u, 1258u}) {
        SCOPED_TRACE(cp);
        EXPECT_TRUE(codepage_available(cp));
    }
    EXPECT_FALSE(codepage_available(1234));
}

}  // namespace

namespace {

// A code point as UTF-8, for the tables' expected text.
std::string utf8_of(unsigned u) {
    std::string s;
    if (u < 0x80) {
        s += static_cast<char>(u);
    } else if (u < 0x800) {
        s += static_cast<char>(0xC0 | (u >> 6));
        s += static_cast<char>(0x80 | (u & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | (u >> 12));
        s += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (u & 0x3F));
    }
    return s;
}

const unsigned single_byte_pages[] = {437, 850, 852, 855, 857, 860, 861, 862, 863, 864, 865, 866,
                                      869, 874, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258};

// In UTF-8 mode the program's own text is UTF-8 on both hosts, so a conversion shows every
// character of a page, whatever the ANSI code page holds.
struct Utf8Names {
    char start[8] = "";
    Utf8Names() { host_use_utf8_names(start, sizeof start); }
    ~Utf8Names() { host_use_utf8_names(nullptr, 0); }
};

}  // namespace

// The built-in tables (glibc's iconv, one byte at a time) against the host's conversion:
// on Windows MultiByteToWideChar, so both builds read every byte of a list alike.
TEST(CodePage, BuiltInTablesAgreeWithTheHost) {
    Utf8Names utf8;
    for (unsigned cp : single_byte_pages) {
        const uint16_t *table = single_byte_code_page(cp);
        ASSERT_NE(nullptr, table) << cp;
        for (unsigned b = 1; b < 256; ++b) {
            SCOPED_TRACE(testing::Message() << "code page " << cp << ", byte " << b);
            const char src[] = {static_cast<char>(b), '\0'};
            char out[16];
            const int r = codepage_to_ansi(cp, src, out, sizeof out);
            if (table[b] == 0) {
                EXPECT_EQ(text_invalid, r);
            } else {
                EXPECT_EQ(text_converted, r);
                EXPECT_EQ(utf8_of(table[b]), std::string(out));
            }
        }
    }
}

// A letter and the combining accent after it stay two characters, as on disk: code page
// 1258's acute (0xEC) and 1255's qamats (0xC8) are never joined into one.
TEST(CodePage, CombiningMarksStayApart) {
    Utf8Names utf8;
    struct Mark { unsigned cp; const char *src, *want; };
    const Mark marks[] = {
        {1258, "ca\xec" "fe", "ca\xcc\x81" "fe"},
        {1258, "a\xec", "a\xcc\x81"},
        {1255, "\xf9\xc8", "\xd7\xa9\xd6\xb8"},
    };
    for (const Mark &m : marks) {
        SCOPED_TRACE(m.src);
        char out[32];
        EXPECT_EQ(text_converted, codepage_to_ansi(m.cp, m.src, out, sizeof out));
        EXPECT_EQ(std::string(m.want), std::string(out));
    }
}
