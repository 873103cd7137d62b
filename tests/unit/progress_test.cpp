// The --progress display against a scripted run. Its text from its figures, the clock
// among them, so every rule of the share and the estimate is shown: no share without a
// total, a share of at most 100 %, and no estimate from less than a second or 1 %. And
// what it draws, with a clock the test moves and a terminal of the test's own that keeps
// the screen as a terminal would (rows, wrapping, carriage returns), texts written as the
// writer writes them: the display on the cursor's row after every step, the rows above
// as the texts alone leave them, and once it stops the screen as it would be without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/app.h"

namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

std::string shown(const ProgressFigures &f, const char *where = "/data") {
    char out[512];
    format_progress(out, sizeof out, f, where);
    return out;
}

TEST(FormatProgress, ShareAndEstimateFollowTheRules) {
    struct Case {
        const char *why;
        ProgressFigures f;  // elapsed ms, files, bytes read, total known, total, done
        const char *text;
    };
    const Case cases[] = {
        {"no total: files, bytes and rate alone", {1000, 3, 1536, false, 0, 1536},
         "[3 files, 1.5 KiB, 1.5 KiB/s] /data"},
        {"a total not known is never shown", {4000, 3, GiB, false, 4 * GiB, GiB},
         "[3 files, 1.0 GiB, 256.0 MiB/s] /data"},
        {"a total of nothing has no share", {4000, 3, 0, true, 0, 0}, "[3 files, 0 bytes, 0 bytes/s] /data"},
        {"the first draw, before any byte", {0, 0, 0, true, 10 * MiB, 0},
         "[0% of 10.0 MiB, 0 files, 0 bytes, 0 bytes/s] /data"},
        {"half done within the first second: no estimate yet", {999, 1, 5 * MiB, true, 10 * MiB, 5 * MiB},
         "[50% of 10.0 MiB, 1 files, 5.0 MiB, 5.0 MiB/s] /data"},
        {"a second and 1 % exactly: the estimate from the rate so far", {2000, 1, 100, true, 10000, 100},
         "[1% of 9.7 KiB, 3:18 left, 1 files, 100 bytes, 50 bytes/s] /data"},
        {"less than 1 % after ten seconds: no estimate", {10000, 1, 99, true, 10000, 99},
         "[0% of 9.7 KiB, 1 files, 99 bytes, 9 bytes/s] /data"},
        {"rounded up to whole seconds: half a second left is 0:01", {1000, 2, 2 * MiB, true, 3 * MiB, 2 * MiB},
         "[66% of 3.0 MiB, 0:01 left, 2 files, 2.0 MiB, 2.0 MiB/s] /data"},
        {"an hour and more", {3600000, 9, 10 * GiB, true, 40 * GiB, 10 * GiB},
         "[25% of 40.0 GiB, 3:00:00 left, 9 files, 10.0 GiB, 2.8 MiB/s] /data"},
        {"one byte short is 99 %, not 100 %", {5000, 4, GiB - 1, true, GiB, GiB - 1},
         "[99% of 1.0 GiB, 0:01 left, 4 files, 1023.9 MiB, 204.7 MiB/s] /data"},
        {"all of it", {5000, 4, GiB, true, GiB, GiB}, "[100% of 1.0 GiB, 4 files, 1.0 GiB, 204.7 MiB/s] /data"},
        {"files grew while read: capped, no estimate", {5000, 4, 3 * GiB, true, GiB, 3 * GiB},
         "[100% of 1.0 GiB, 4 files, 3.0 GiB, 614.3 MiB/s] /data"},
        {"entries missing count as done, not as read", {2000, 8, MiB, true, 4 * MiB, 2 * MiB},
         "[50% of 4.0 MiB, 0:02 left, 8 files, 1.0 MiB, 512.0 KiB/s] /data"},
        {"petabytes: no overflow of done * 100", {3600000, 1, 1ull << 52, true, 1ull << 53, 1ull << 52},
         "[50% of 8192.0 TiB, 1:00:00 left, 1 files, 4096.0 TiB, 1.1 TiB/s] /data"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(c.text, shown(c.f));
    }
}

TEST(FormatProgress, TheTimeLeftFallsAsTheScriptedRunGoesOn) {
    // A run of 100 MiB at a steady 10 MiB/s, drawn every second: the estimate counts down
    // to the end and is gone when all is done.
    std::string last;
    for (uint64_t s = 1; s <= 10; ++s) {
        const uint64_t done = s * 10 * MiB;
        const std::string text = shown({s * 1000, 1, done, true, 100 * MiB, done}, "d");
        char left[16];
        std::snprintf(left, sizeof left, "0:%02u left", static_cast<unsigned>(10 - s));
        SCOPED_TRACE(text);
        EXPECT_EQ(s < 10, text.find(left) != std::string::npos);
        EXPECT_EQ(s == 10, text.find(" left") == std::string::npos);
    }
}

TEST(FormatProgress, ALongDirectoryIsCutToTheBuffer) {
    const std::string where(600, 'x');
    char out[100];
    format_progress(out, sizeof out, {2000, 1, 10, true, 100, 10}, where.c_str());
    EXPECT_EQ(sizeof out - 1, std::string(out).size());
    EXPECT_EQ(0u, std::string(out).find("[10% of 100 bytes, 0:18 left, 1 files, 10 bytes, 5 bytes/s] xxx"));
}

// ---- What the display draws ---------------------------------------------------------

// A terminal as the display takes one to be: a character that finds the row full goes
// on in the next row, a line feed starts a new row, tabs stop every 8 columns, a bell
// takes no column.
struct Terminal {
    unsigned columns = 40;
    std::vector<std::string> rows{std::string()};
    size_t row = 0;
    unsigned col = 0;

    void put(const std::string &bytes) {
        for (char c : bytes) {
            if (c == '\r') {
                col = 0;
            } else if (c == '\n') {
                next_row();
            } else if (c == '\t') {
                col = std::min((col / 8 + 1) * 8, columns - 1);
            } else if (c == '\b') {
                col = col ? col - 1 : 0;
            } else if (c != '\a') {
                if (col >= columns) next_row();
                std::string &r = rows[row];
                if (r.size() <= col) r.resize(col + 1, ' ');
                r[col++] = c;
            }
        }
    }
    void next_row() {
        col = 0;
        if (++row == rows.size()) rows.emplace_back();
    }
    // The rows as a screen shows them: blanks at the end of a row show nothing.
    std::vector<std::string> shown() const {
        std::vector<std::string> out;
        for (const std::string &r : rows) out.push_back(r.substr(0, r.find_last_not_of(' ') + 1));
        return out;
    }
};

struct Script {
    uint64_t now = 0;
    bool err_terminal = true, out_terminal = false;
    unsigned columns = 40;
    Terminal screen, plain;  // with the display, and the texts alone
    unsigned writes = 0;     // the display's own
};
Script *script = nullptr;

uint64_t scripted_milliseconds() { return script->now; }
bool scripted_is_terminal(int stream) { return stream == 2 ? script->err_terminal : script->out_terminal; }
unsigned scripted_columns() { return script->columns; }
size_t scripted_write(FILE *stream, const char *text, size_t len) {
    EXPECT_EQ(stderr, stream);
    ++script->writes;
    script->screen.put(std::string(text, len));
    return len;
}

class Progress : public ::testing::Test {
protected:
    Script s;
    ProgressTerminal saved = progress_terminal;

    void SetUp() override {
        script = &s;
        progress_terminal = {scripted_milliseconds, scripted_is_terminal, scripted_columns, scripted_write};
        s.screen.columns = s.plain.columns = s.columns;
        run_counters = RunCounters{};
        walk_directory = "photos";
    }
    void TearDown() override {
        progress_stop();
        progress_terminal = saved;
        walk_directory = nullptr;
        script = nullptr;
    }
    // A text of the run, as the writer writes it: the display is told before and after,
    // and the text reaches the terminal where its stream is one.
    void text(FILE *stream, const std::string &t) {
        progress_text_begin(stream);
        const bool on_terminal = stream == stderr ? s.err_terminal : s.out_terminal;
        if (on_terminal) {
            s.screen.put(t);
            s.plain.put(t);
        }
        progress_text_end(stream, t.data(), t.size());
    }
    // The display stands on the cursor's row, and every other row is what the texts
    // alone made of it.
    void expect_display(const std::string &shown) {
        const std::vector<std::string> with = s.screen.shown(), without = s.plain.shown();
        ASSERT_EQ(s.plain.row, s.screen.row);
        ASSERT_EQ(without.size(), with.size());
        for (size_t i = 0; i < with.size(); ++i) {
            SCOPED_TRACE(i);
            if (i == s.screen.row)
                EXPECT_EQ(shown, with[i]);
            else
                EXPECT_EQ(without[i], with[i]);
        }
    }
    void expect_no_display() {
        EXPECT_EQ(s.plain.shown(), s.screen.shown());
        EXPECT_EQ(s.plain.row, s.screen.row);
        EXPECT_EQ(s.plain.col, s.screen.col);
    }
};

TEST_F(Progress, IsOnTheScreenAfterEveryTextAndGoneWhenItStops) {
    progress_start();
    progress_tick(0);
    expect_display("[0 files, 0 bytes, 0 bytes/s] photos");
    // Each text of the report takes the display off and puts it back on the row the text
    // leaves, over the row's own text.
    const char *const texts[] = {"\nFound file : photos.zzz", " - ok", "\na.jpg", " - ok", "\nb.jpg", "\tCRC"};
    for (const char *t : texts) {
        SCOPED_TRACE(t);
        text(stderr, t);
        expect_display("[0 files, 0 bytes, 0 bytes/s] photos");
    }
    progress_stop();
    expect_no_display();
}

TEST_F(Progress, FiguresAreBroughtUpToDateEveryTenthOfASecond) {
    progress_start();
    progress_tick(0);
    const unsigned drawn = s.writes;
    run_counters.files = 3;
    s.now = 50;
    progress_tick(1024);
    EXPECT_EQ(drawn, s.writes) << "redrawn within 100 ms";
    expect_display("[0 files, 0 bytes, 0 bytes/s] photos");
    s.now = 100;
    progress_tick(512);
    // 1536 bytes in 100 ms.
    expect_display("[3 files, 1.5 KiB, 15.0 KiB/s] photos");
    s.now = 2000;
    walk_directory = "ph/2024";
    run_counters.files = 40;
    progress_tick(3 << 20);
    expect_display("[40 files, 3.0 MiB, 1.5 MiB/s] ph/2024");
}

TEST_F(Progress, ALineWiderThanTheTerminalHasTheDisplayOnItsLastRow) {
    progress_start();
    progress_tick(0);
    const std::string wide = "\nFound file : " + std::string(60, 'x') + ".zzz";
    text(stderr, wide);
    ASSERT_EQ(2u, s.plain.row);  // the line took two rows of 40 columns
    expect_display("[0 files, 0 bytes, 0 bytes/s] photos");
    text(stderr, " - ok\nnext");
    expect_display("[0 files, 0 bytes, 0 bytes/s] photos");
    progress_stop();
    expect_no_display();
}

TEST_F(Progress, IsCutToTheTerminalsWidthLeavingItsLastColumnFree) {
    s.columns = s.screen.columns = s.plain.columns = 20;
    progress_start();
    progress_tick(0);
    expect_display("[0 files, 0 bytes,");
    progress_stop();
    expect_no_display();
}

TEST_F(Progress, WaitsForTheNextLineWhereTheLineLeavesItNoRoom) {
    progress_start();
    progress_tick(0);
    // The text fills the row up to its last column: no room is left to draw over it.
    text(stderr, "\n" + std::string(39, 'y'));
    expect_no_display();
    text(stderr, "\n");
    expect_display("[0 files, 0 bytes, 0 bytes/s] photos");
    progress_stop();
    expect_no_display();
}

TEST_F(Progress, TextsThatGoElsewhereLeaveTheDisplayAlone) {
    progress_start();
    progress_tick(0);
    const unsigned drawn = s.writes;
    // Standard output redirected to a list: none of its texts touches the terminal.
    text(stdout, "\r\nREADME  .TXT          9 CBF43926");
    EXPECT_EQ(drawn, s.writes);
    expect_display("[0 files, 0 bytes, 0 bytes/s] photos");
}

TEST_F(Progress, StandardOutputOnTheTerminalSharesTheScreen) {
    s.out_terminal = true;
    progress_start();
    progress_tick(0);
    text(stdout, "\nREADME  .TXT          9 CBF43926");
    expect_display("[0 files, 0 bytes, 0 bytes/s] photos");
    progress_stop();
    expect_no_display();
}

TEST_F(Progress, DrawsNothingUnlessStandardErrorIsATerminal) {
    s.err_terminal = false;
    s.out_terminal = true;
    progress_start();
    for (int i = 0; i < 5; ++i) {
        s.now += 1000;
        progress_tick(4096);
        text(stdout, "\nline");
    }
    progress_stop();
    EXPECT_EQ(0u, s.writes);
    expect_no_display();
}

}  // namespace
