// The entry check on a small tree: what each kind of line parses to, every result text
// with its display prefix, the counts, the display options, names that hold a path,
// and the read failures that only a swapped chunk reader can bring about.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "app/app.h"
#include "crc/crc_impl.h"
#include "support/chunk_reader.h"
#include "support/descriptors.h"
#include "support/name_faults.h"
#include "support/temp_tree.h"
#include "verify/verify_impl.h"

namespace {

// 123456789 has the CRC-32 CBF43926, abc 352441C2, "hello\r\n" 46CE8AAC.
const std::initializer_list<std::pair<std::string, std::string>> files = {
    {"README.TXT", "123456789"},
    {"MAKEFILE", "abc"},
    {"EMPTY.DAT", ""},
    {"Annual report.doc", "hello\r\n"},
    {".hid.d/x", "x"},  // a hidden directory: found by the file search, never opened
    {"plain.d/x", "x"},
};

std::string pad(const std::string &s, size_t width) {
    return s.size() < width ? s + std::string(width - s.size(), ' ') : s;
}
std::string prefix(const std::string &shown) {
    return "\n" + pad(shown, shown.size() <= 39 ? 40 : 70) + "| ";
}

struct Outcome {
    int result;
    std::string text;
    RunCounters counts;
};

Outcome check(const std::string &line, EntryMode mode = check_entries) {
    run_counters = RunCounters{};
    std::memcpy(line_buffer, line.c_str(), line.size() + 1);
    line_position = 0;
    testing::internal::CaptureStdout();
    int result = check_entry(mode);
    std::string text = testing::internal::GetCapturedStdout();
    std::string plain;
    for (char c : text)
        if (c != '\r') plain += c;
    return {result, plain, run_counters};
}

struct Case {
    const char *what;
    std::string line;
    int result;
    std::string text;
    uint32_t files, changed, errors;
};

void run_cases(const Case *begin, const Case *end, EntryMode mode = check_entries) {
    for (const Case *c = begin; c != end; ++c) {
        SCOPED_TRACE(c->what);
        Outcome o = check(c->line, mode);
        EXPECT_EQ(c->result, o.result);
        EXPECT_EQ(c->text, o.text);
        EXPECT_EQ(c->files, o.counts.files);
        EXPECT_EQ(c->changed, o.counts.changed);
        EXPECT_EQ(c->errors, o.counts.errors);
        EXPECT_EQ(0u, o.counts.dirs);
    }
}

class CheckEntry : public testing::Test {
protected:
    void SetUp() override { run_options = RunOptions{}; }
    void TearDown() override { run_options = RunOptions{}; }
    TempTree tree{files};
};

TEST_F(CheckEntry, EntriesAsTheListWritesThem) {
    const Case cases[] = {
        {"short form", "README  .TXT          9 CBF43926\n", 0, prefix("README.TXT") + "ok", 1, 0, 0},
        {"no extension", "MAKEFILE.             3 352441C2", 0, prefix("MAKEFILE.") + "ok", 1, 0, 0},
        {"long form", "\"Annual report.doc\"\t         7 46CE8AAC", 0,
         prefix("\"Annual report.doc\"") + "ok", 1, 0, 0},
        {"empty file", "EMPTY   .DAT          0 00000000", 0, prefix("EMPTY.DAT") + "ok", 1, 0, 0},
        {"markers behind the numbers", "README.TXT 9H CBF43926H trailing words", 0,
         prefix("README.TXT") + "ok", 1, 0, 0},
        {"content changed", "README  .TXT          9 CBF43927", 2,
         prefix("README.TXT") + "CRC:CBF43926\a ", 1, 1, 0},
        {"size changed", "README  .TXT          8 CBF43926", 2,
         prefix("README.TXT") + "SIZE:9         \a", 1, 1, 0},
        {"grown empty file", "MAKEFILE.             0 00000000", 2,
         prefix("MAKEFILE.") + "SIZE:3         \a", 1, 1, 0},
        {"deleted", "GONE    .TXT          5 00000000", 2, prefix("GONE.TXT") + "deleted\a", 1, 1, 0},
        {"plain directory", "plain.d 1 00000000", 2, prefix("plain.d") + "deleted\a", 1, 1, 0},
        {"hidden directory", "\".hid.d\"\t 1 00000000", 1, prefix("\".hid.d\"") + "can't open\a", 1, 0, 1},
    };
    run_cases(std::begin(cases), std::end(cases));
}

TEST_F(CheckEntry, LinesThatAreNoEntriesPassSilently) {
    const char *lines[] = {
        "README  .TXT          9 can't open",
        "README  .TXT          9 can't read",
        "README  .TXT          9 cbf43926",
        "README  .TXT          A9 CBF43926",
        "README  .TXT          9",
        "MAKEFILE 3 352441C2",
        "CRC32_IDENTIFIER 1032",
        "_______________________",
        "|Files\t\t4",
        "|Dirs\t\t2",
        "|Errors\t\t0",
        "\"\" 9 CBF43926",
        "",
    };
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        Outcome o = check(line);
        EXPECT_EQ(1, o.result);
        EXPECT_EQ("", o.text);
        EXPECT_EQ(0u, o.counts.files + o.counts.changed + o.counts.errors);
    }
}

TEST_F(CheckEntry, NamesTooLongArePassedOver) {
    // The name part and the extension join to more than the 259 characters a name holds.
    std::string part(256, 'n');
    Outcome o = check(part + " .txt 1 00000000");
    EXPECT_EQ(1, o.result);
    EXPECT_EQ("", o.text);
    EXPECT_EQ(0u, o.counts.files);
}

TEST_F(CheckEntry, DisplayPrefixWidths) {
    const std::string n37 = std::string(33, 'a') + ".txt";  // 37, quoted 39
    const std::string n38 = std::string(34, 'a') + ".txt";  // 38, quoted 40
    tree.write(n37, "");
    tree.write(n38, "");
    const Case cases[] = {
        {"37 characters", "\"" + n37 + "\"\t 0 00000000", 0,
         "\n\"" + n37 + "\" | ok", 1, 0, 0},
        {"38 characters", "\"" + n38 + "\"\t 0 00000000", 0,
         "\n\"" + n38 + "\"" + std::string(30, ' ') + "| ok", 1, 0, 0},
        {"short name", "README  .TXT          9 CBF43926", 0,
         "\nREADME.TXT" + std::string(30, ' ') + "| ok", 1, 0, 0},
    };
    run_cases(std::begin(cases), std::end(cases));
}

TEST_F(CheckEntry, DirectoryLostEvenWhenTheNameExistsHere) {
    const Case cases[] = {
        {"existing file", "README  .TXT          9 CBF43926", 2,
         prefix("README.TXT") + "directory lost\a", 1, 1, 0},
        {"missing file", "GONE    .TXT          5 00000000", 2,
         prefix("GONE.TXT") + "directory lost\a", 1, 1, 0},
    };
    run_cases(std::begin(cases), std::end(cases), directory_lost);
}

TEST_F(CheckEntry, DisplayOptionsHideTextsNotCounts) {
    struct OptionCase {
        const char *what;
        bool e, z, d, l;
        const char *line;
        int result;
        std::string text;
        uint32_t changed;
    };
    const std::string readme = prefix("README.TXT");
    const OptionCase cases[] = {
        {"/e ok", true, false, false, false, "README.TXT 9 CBF43926", 0, "", 0},
        {"/z size", false, true, false, false, "README.TXT 8 CBF43926", 2, "", 1},
        {"/d deleted", false, false, true, false, "GONE.TXT 5 00000000", 2, "", 1},
        {"/l deleted", false, false, false, true, "GONE.TXT 5 00000000", 0,
         prefix("GONE.TXT") + "deleted\a", 0},
        {"/d /l deleted", false, false, true, true, "GONE.TXT 5 00000000", 0, "", 0},
        {"/e /z /d crc", true, true, true, true, "README.TXT 9 00000001", 2,
         readme + "CRC:CBF43926\a ", 1},
        {"/e /d size", true, false, true, false, "README.TXT 8 CBF43926", 2,
         readme + "SIZE:9         \a", 1},
    };
    for (const OptionCase &c : cases) {
        SCOPED_TRACE(c.what);
        run_options = RunOptions{};
        run_options.suppress_equal = c.e;
        run_options.suppress_size = c.z;
        run_options.suppress_deleted = c.d;
        run_options.deleted_not_changed = c.l;
        Outcome o = check(c.line);
        EXPECT_EQ(c.result, o.result);
        EXPECT_EQ(c.text, o.text);
        EXPECT_EQ(1u, o.counts.files);
        EXPECT_EQ(c.changed, o.counts.changed);
    }
}

TEST_F(CheckEntry, NamesHoldingAPathAreNeverOpened) {
    // Each names a file that exists: only the separator keeps it from being checked.
    tree.write("sub/x.txt", "abc");
    std::string text;
    std::string lines[] = {
        "\"sub/x.txt\"\t 3 352441C2",
        "\"../" + tree.path.substr(tree.path.find_last_of("/\\") + 1) + "/README.TXT\"\t 9 CBF43926",
        "\"" + tree.path + "/README.TXT\"\t 9 CBF43926",
    };
    for (const std::string &line : lines) {
        SCOPED_TRACE(line);
        Outcome o = check(line);
        EXPECT_EQ(1, o.result);
        EXPECT_NE(std::string::npos, o.text.find("| can't open\a"));
        EXPECT_EQ(1u, o.counts.files);
        EXPECT_EQ(1u, o.counts.errors);
        EXPECT_EQ(0u, o.counts.changed);
    }
    // A backslash separates only on Windows; on POSIX it is part of a name, and no file
    // is called that here.
    Outcome b = check("\"sub\\x.txt\"\t 3 352441C2");
    EXPECT_EQ(host_traits.is_win32 ? prefix("sub\\x.txt") + "can't open\a"
                                   : prefix("sub\\x.txt") + "deleted\a",
              b.text);
    // A colon names a drive (or a stream of a file) only where drives exist.
    Outcome o = check("\"C:README.TXT\"\t 9 CBF43926");
    if (host_traits.has_drives) {
        EXPECT_EQ(prefix("C:README.TXT") + "can't open\a", o.text);
        EXPECT_EQ(1u, o.counts.errors);
    } else {
        EXPECT_EQ(prefix("C:README.TXT") + "deleted\a", o.text);
    }
}

// On POSIX "*" and "?" are bytes of a name: the check looks the name up as spelled, not
// as a pattern that would find a neighbour first.
TEST_F(CheckEntry, NamesWithWildcardsAreLookedUpAsSpelled) {
    if (host_traits.is_win32) GTEST_SKIP() << "no name holds a wildcard";
    tree.write("a*.txt", "abc");
    tree.write("ab.txt", "123456789");
    tree.write("?", "abc");
    const Case cases[] = {
        {"unchanged", "\"a*.txt\"\t 3 352441C2", 0, prefix("a*.txt") + "ok", 1, 0, 0},
        {"changed", "\"a*.txt\"\t 3 352441C3", 2, prefix("a*.txt") + "CRC:352441C2\a ", 1, 1, 0},
        {"lone dot", "?       .             3 352441C2", 0, prefix("?.") + "ok", 1, 0, 0},
        {"no such name", "\"b*.txt\"\t 3 352441C2", 2, prefix("b*.txt") + "deleted\a", 1, 1, 0},
        {"pattern of an existing name", "\"a?.txt\"\t 9 CBF43926", 2, prefix("a?.txt") + "deleted\a",
         1, 1, 0},
    };
    run_cases(std::begin(cases), std::end(cases));
}

// Out of descriptors the file is still found but can't be opened: an error, never a
// deletion or a change.
TEST_F(CheckEntry, NoDescriptorLeftIsCantOpen) {
    if (host_traits.is_win32) GTEST_SKIP() << "the C runtime's stream limit comes first";
    run_counters = RunCounters{};
    std::strcpy(line_buffer, "README  .TXT          9 CBF43926");
    line_position = 0;
    testing::internal::CaptureStdout();  // its file is open before the descriptors run out
    fprintfANSI2OEM(stdout, "%s", "");     // and so is the writer's null device
    DescriptorsUsedUp full;
    ASSERT_TRUE(full.used_up());
    int result = check_entry(check_entries);
    full.release();
    std::string text = testing::internal::GetCapturedStdout();
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    EXPECT_EQ(1, result);
    EXPECT_EQ(prefix("README.TXT") + "can't open\a", text);
    EXPECT_EQ(1u, run_counters.errors);
    EXPECT_EQ(0u, run_counters.changed);
}

// A reader that makes the file grow before its first chunk is read: the directory
// showed 9 bytes, the read finds 12.
bool grown;
ReadResult growing_read(ReadHandle *h, void *buf, size_t size, size_t *got) {
    if (!grown) std::ofstream("README.TXT", std::ios::binary | std::ios::app) << "abc";
    grown = true;
    return read_chunk(h, buf, size, got);
}
ReadResult failing_read(ReadHandle *, void *, size_t, size_t *got) {
    *got = 0;
    return read_failed;
}

TEST_F(CheckEntry, ReadFailureAndLengthWarning) {
    Outcome o{};
    {
        ChunkReaderSwap swap(failing_read);
        o = check("README  .TXT          9 CBF43926");
        EXPECT_EQ(1, o.result);
        EXPECT_EQ(prefix("README.TXT") + "can't read\a", o.text);
        EXPECT_EQ(1u, o.counts.errors);
        EXPECT_EQ(0u, o.counts.changed);

        // An empty file is opened but never read, so a failing reader can't touch it.
        o = check("EMPTY   .DAT          0 00000000");
        EXPECT_EQ(prefix("EMPTY.DAT") + "ok", o.text);
    }

    grown = false;
    ChunkReaderSwap swap(growing_read);
    o = check("README  .TXT          9 CBF43926");
    EXPECT_EQ(2, o.result);
    // CRC-32 of "123456789abc"; the sizes of the list and the directory agree.
    EXPECT_EQ("\tWARN! real file size differ from directory one: 12 !\a" + prefix("README.TXT") +
                  "CRC:BDB0C0E4\a ",
              o.text);
    EXPECT_EQ(1u, o.counts.changed);
}

// A listed file that something else takes the place of between its look-up and its open
// (a FIFO, a directory) is not read as the file: opening a FIFO without blocking gives no
// data, and an empty listed file would pass as ok. It can't be opened, with or without
// workers.
TEST(CheckEntryRace, AFileThatChangedKindBeforeItsOpenIsCantOpen) {
    if (host_traits.is_win32) GTEST_SKIP() << "a Windows search gives each name with its status";
    struct Case {
        const char *what;
        const char *line, *name;
    };
    const Case cases[] = {
        {"FIFO, listed with content", "README  .TXT          9 CBF43926", "README.TXT"},
        {"FIFO, listed empty", "EMPTY   .DAT          0 00000000", "EMPTY.DAT"},
        {"directory, listed empty", "EMPTY   .DAT          0 00000000", "EMPTY.DAT"},
    };
    std::string texts[2];
    for (int workers : {0, 1}) {
        if (workers) {
            jobs_start(8, PipelineOutput{write_queued_text, allow_break});
            ASSERT_TRUE(jobs_running());
        }
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (workers ? ", with workers" : ", serial"));
            std::string text;
            // With workers, the first open of the name may come from another thread
            // before the worker's look-up: the name is then a directory when looked up,
            // rightly deleted, and not the case this test is about. Such a run is made again.
            for (int attempt = 0; attempt < 8; ++attempt) {
                TempTree tree({{"README.TXT", "123456789"}, {"EMPTY.DAT", ""}});
                jobs_directory_changed();  // the workers open files in this tree from now on
                const bool fifo = c.what[0] == 'F';
                if (fifo)
                    ASSERT_EQ(0, std::system("mkfifo spare"));
                else
                    tree.mkdir("spare");
                NameFaults replace(c.name, "spare");
                run_counters = RunCounters{};
                std::memcpy(line_buffer, c.line, std::strlen(c.line) + 1);
                line_position = 0;
                testing::internal::CaptureStdout();
                (void)check_entry(check_entries);
                jobs_drain();
                text = testing::internal::GetCapturedStdout();
                text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
                if (!workers || text != prefix(c.name) + "deleted\a") break;
            }
            EXPECT_EQ(prefix(c.name) + "can't open\a", text);
            EXPECT_EQ(1u, run_counters.errors);
            EXPECT_EQ(0u, run_counters.changed);
            texts[workers] += text;
        }
    }
    jobs_stop();
    EXPECT_EQ(texts[0], texts[1]);
}

}  // namespace

// The prefix of a result, "\n%-40s| " of a short name or of the quoted long one ("\n%-70s| "
// once that passes 39 characters), a quoted name cut to 261 characters, closing quote first.
TEST(ResultPrefix, PadsAndCutsAsTheFixedColumnsDo) {
    struct Case {
        std::string name, want;
    };
    const std::string l37(37, 'x'), l38(38, 'x'), l259(259, 'y'), l260(260, 'y');
    const Case cases[] = {
        {"README.TXT", "\nREADME.TXT" + std::string(30, ' ') + "| "},
        {"a long name.txt", "\n\"a long name.txt\"" + std::string(23, ' ') + "| "},
        {l37, "\n\"" + l37 + "\" | "},  // 39 with its quotes: still the short column
        {l38, "\n\"" + l38 + "\"" + std::string(30, ' ') + "| "},
        {l259, "\n\"" + l259 + "\"| "},
        {l260, "\n\"" + l260 + "| "},
    };
    for (const Case &c : cases) {
        char prefix[prefix_size];
        format_prefix(c.name.c_str(), prefix);
        EXPECT_EQ(c.want, std::string(prefix)) << c.name.size();
    }
}
