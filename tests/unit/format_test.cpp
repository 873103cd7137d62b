// The records of a checksum list byte for byte: the short and long forms of file entries
// with their size field up to its largest value, the fixed records and the summary, the
// names a list can't carry and how a message shows them.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "app/app.h"
#include "listing/listing.h"
#include "listing/listing_impl.h"

namespace {

// What a writer puts on a stream of its own, read back untranslated.
std::string written(const std::function<void(FILE *)> &write) {
    FILE *f = std::tmpfile();
    if (!f) {
        ADD_FAILURE() << "no temporary file";
        return {};
    }
    write(f);
    std::fflush(f);
    std::string text;
    std::rewind(f);
    for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
    std::fclose(f);
    return text;
}

TEST(IsShortName, NamesOfBothForms) {
    struct Case {
        const char *name;
        bool is_short;
    };
    const Case cases[] = {
        {"README.TXT", true},      {"readme.txt", true},      {"MAKEFILE", true},
        {".txt", true},            {"12345678.123", true},    {"A.", true},
        {"my file.txt", false},    {"a.b.c", false},          {"x=y.txt", false},
        {"a+b.txt", false},        {"LONGNAME1.TXT", false},  {"NOTES.HTML", false},
        {"archive.tar.gz", false}, {"123456789", false},      {".profile", false},
        {"a.t=t", false},          {"a. tx", false},          {"a.+", false},
        {"my file", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.is_short, is_short_name(c.name));
    }
}

TEST(EntryHead, ShortAndLongFormsWithEverySizeWidth) {
    struct Case {
        const char *name;
        uint32_t size;
        const char *head;
    };
    const Case cases[] = {
        {"README.TXT", 9, "\nREADME  .TXT          9 "},
        {"readme.txt", 9, "\nreadme  .txt          9 "},
        {"MAKEFILE", 3, "\nMAKEFILE.             3 "},
        {".txt", 5, "\n        .txt          5 "},
        {"12345678.123", 0, "\n12345678.123          0 "},
        {"EMPTY.DAT", 0, "\nEMPTY   .DAT          0 "},
        // The largest size fills its field; a blank still follows the extension.
        {"README.TXT", 4294967295u, "\nREADME  .TXT 4294967295 "},
        {"12345678.123", 4294967295u, "\n12345678.123 4294967295 "},
        {"README.TXT", 1000000000u, "\nREADME  .TXT 1000000000 "},
        {"README.TXT", 999999999u, "\nREADME  .TXT  999999999 "},
        {"Annual report.doc", 7, "\n\"Annual report.doc\"\t         7 "},
        {"my file.txt", 9, "\n\"my file.txt\"\t         9 "},
        {"a.b.c", 1, "\n\"a.b.c\"\t         1 "},
        {"x=y.txt", 1, "\n\"x=y.txt\"\t         1 "},
        {"a+b.txt", 1, "\n\"a+b.txt\"\t         1 "},
        {"LONGNAME1.TXT", 1, "\n\"LONGNAME1.TXT\"\t         1 "},
        {"NOTES.HTML", 1, "\n\"NOTES.HTML\"\t         1 "},
        {"archive.tar.gz", 4294967295u, "\n\"archive.tar.gz\"\t4294967295 "},
        // A long name without a dot is written with the dot of its empty extension.
        {"my file", 2, "\n\"my file.\"\t         2 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.head, written([&](FILE *f) { write_entry_head(f, c.name, c.size); }));
    }
}

TEST(Records, IdentifierBaseDirectoryAndSummary) {
    EXPECT_EQ("CRC32_IDENTIFIER 1032", written(write_identifier_record));
    EXPECT_EQ("\nDirectory \"DATA\\OLD\"",
              written([](FILE *f) { write_directory_record(f, "DATA\\OLD"); }));

    std::string messages;
    std::string list = written([&](FILE *f) {
        messages = written([&](FILE *m) { write_base_records(f, m, "C:\\WORK"); });
    });
    EXPECT_EQ("\nBaseDirectory \"C:\\WORK\"", list);
    EXPECT_EQ("\nBaseDirectory : \"C:\\WORK\"", messages);

    RunCounters saved = run_counters;
    run_counters.files = 4;
    run_counters.dirs = 2;
    run_counters.errors = 4294967295u;  // printed whole, whatever the exit status makes of it
    EXPECT_EQ("\n_______________________\n|Files\t\t4\n|Dirs\t\t2\n|Errors\t\t4294967295",
              written(write_summary));
    run_counters = saved;
}

TEST(ListNames, RefusedBytesAndHowMessagesShowThem) {
    // Where the host takes a backslash for a separator, so do the list's readers.
    const bool backslash_is_a_byte = host_traits.separator != '\\';
    struct Case {
        const char *name;
        bool fits_file, fits_directory;
        const char *shown;
    };
    const Case cases[] = {
        {"plain.txt", true, true, "plain.txt"},
        {"my file.txt", true, true, "my file.txt"},
        {"\xe4rger.txt", true, true, "\xe4rger.txt"},  // bytes above ASCII are the code page's
        {"a\nb.txt", false, false, "a\\x0Ab.txt"},
        {"tab\there", false, false, "tab\\x09here"},
        {"\x01", false, false, "\\x01"},
        {"q\"uote", false, false, "q\\x22uote"},
        {"back\\slash", backslash_is_a_byte, false, "back\\x5Cslash"},
        {"\x1f\x7f", false, false, "\\x1F\x7f"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(c.fits_file, name_fits_list(c.name));
        EXPECT_EQ(c.fits_directory, directory_name_fits_list(c.name));
        char out[64];
        escape_name(c.name, out, sizeof out);
        EXPECT_STREQ(c.shown, out);
    }
    // A host path keeps its separators; only what breaks the record is refused.
    EXPECT_TRUE(path_fits_list("C:\\WORK"));
    EXPECT_FALSE(path_fits_list("/tmp/a\nb"));
    EXPECT_FALSE(path_fits_list("/tmp/a\"b"));

    // Cut to the buffer, never an escape cut in half.
    char small[7];
    escape_name("ab\ncd", small, sizeof small);
    EXPECT_STREQ("ab\\x0A", small);
    escape_name("abc\nd", small, sizeof small);
    EXPECT_STREQ("abc", small);
}

// A UTF-8 list: its identifier line says so, a name holding a byte above 127 always takes
// the long form, and a name UTF-8 can't carry (POSIX: bytes that are no UTF-8; Win32:
// the search's "?" for what the ANSI code page lacks) or whose UTF-8 a reader could not
// take back (past 259 bytes) gets no entry.
TEST(Utf8List, MarkLongFormAndRefusedNames) {
    struct Utf8Off {
        ~Utf8Off() { set_utf8_lists(false); }
    } off;
    EXPECT_TRUE(is_short_name("\xe4rger.txt"));
    set_utf8_lists();
    EXPECT_EQ("CRC32_IDENTIFIER 1032 UTF-8", written(write_identifier_record));
    EXPECT_FALSE(is_short_name("\xe4rger.txt"));
    const bool win32 = host_traits.is_win32;
    // The same name as each host's search spells it, and as the list holds it.
    const std::string cafe = win32 ? "caf\xe9.txt" : "caf\xc3\xa9.txt";
    EXPECT_TRUE(is_short_name("README.TXT"));
    EXPECT_EQ("\n\"caf\xc3\xa9.txt\"\t         3 ", written([&](FILE *f) { write_entry_head(f, cafe.c_str(), 3); }));

    struct Case {
        std::string name;
        bool fits;
        std::string shown;  // in a message, as a UTF-8 list's run writes it; "": not shown
    };
    const std::string e_acute = win32 ? "\xe9" : "\xc3\xa9";
    std::string e129;
    for (int i = 0; i < 129; ++i) e129 += e_acute;
    const Case cases[] = {
        {cafe, true, ""},
        {"plain.txt", true, ""},
        {win32 ? "??.txt" : "\xe6\x97\xa5.txt", !win32, win32 ? "??.txt" : ""},
        {win32 ? "bad?.txt" : "bad\xff.txt", false, win32 ? "bad?.txt" : "bad\\xFF.txt"},
        {e_acute + "\n", false, "\xc3\xa9\\x0A"},
        // 259 bytes of UTF-8 is the longest token a reader takes back.
        {e129 + "a", true, ""},
        {e129 + "ab", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.fits, name_fits_list(c.name.c_str()));
        if (c.shown.empty()) continue;
        char out[64];
        escape_name(c.name.c_str(), out, sizeof out);
        std::string message = written([&](FILE *f) { fprintfANSI2OEM(f, "%s", out); });
        EXPECT_EQ(c.shown, message);
    }
}

}  // namespace
