// The display of --progress: one line of the work done, drawn over the terminal's last
// line and taken off only for as long as another text goes to that terminal. It writes
// to standard error alone, and only while that is a terminal; texts for a file or a
// pipe never touch it.
#include <cstring>

#include "app/app.h"

namespace {

// The display is drawn over the terminal's last row, the end of the text written since
// the last line break, and erased by blanking that row and writing its text again (bells
// left out: they ring, they show nothing). A line too long to keep (more than line holds)
// can't be drawn over; the display waits for the next line.
struct Screen {
    bool on;              // standard error is a terminal and --progress was given
    bool stdout_shares;   // standard output goes to a terminal too: its texts share the screen
    bool drawn;           // the display is on the screen now
    unsigned drawn_width; // the columns it covers
    char line[512];       // the last line's text
    unsigned line_length;
    unsigned row_start;   // where the row the display covers begins in line
    bool line_wrapped;    // too long for line, or for the terminal's width
    uint64_t started;
    uint64_t next_draw;
    uint64_t bytes;
    // What the run will read, once known: the listed sizes a check is to read, or the
    // sizes of the files a calculate's walk found, once it has found them all.
    bool total_known;
    bool total_lost;      // the walk met a size it can't add up: no share this run
    uint64_t total;
    uint64_t passed;      // bytes of the total that are done without being read
    unsigned columns;     // the terminal's width when the display was last formatted
    char text[64 + 3 * 32 + path_buffer_size];  // the display, OEM; empty until the first tick
};
Screen screen;

// The display's figures are brought up to date this often, well inside the 200 ms a
// user takes for a display that has stopped; between two updates it is only put back
// after each text.
constexpr uint64_t redraw_ms = 100;

// The least of a run an estimate of the time left is made from: see format_progress.
constexpr uint64_t estimate_after_ms = 1000;

// Both ways the display changes the screen are built whole and written as one block, so
// the terminal never shows half of either.
constexpr size_t block_size = 4 * sizeof screen.line + sizeof screen.text;

bool shows_on_terminal(FILE *stream) {
    return screen.on && (stream == stderr || (stream == stdout && screen.stdout_shares));
}

// Where the cursor stands after the line's text on a terminal of columns: the byte the
// last row of the line begins with (a line wider than the terminal has wrapped onto
// more rows), and the column in that row. Tabs stop every 8 columns and never wrap, a
// bell takes no column, nor on a UTF-8 terminal the continuation bytes of a character;
// a character that finds the row full goes on in the next one.
unsigned line_column(unsigned columns, unsigned *row_start) {
    unsigned col = 0;
    *row_start = 0;
    for (unsigned i = 0; i < screen.line_length; ++i) {
        unsigned char c = static_cast<unsigned char>(screen.line[i]);
        if (c == '\t') {
            col = (col / 8 + 1) * 8;
            if (col > columns - 1) col = columns - 1;
        } else if (c == '\b') {
            col = col ? col - 1 : 0;
        } else if (c >= 0x20 && !(!host_traits.is_win32 && c >= 0x80 && c < 0xC0)) {
            if (col >= columns) {
                *row_start = i;
                col = 0;
            }
            ++col;
        }
    }
    return col;
}

void note_text(const char *text, size_t len) {
    const char *nl = static_cast<const char *>(std::memchr(text, '\n', len));
    for (const char *p = nl; p; p = static_cast<const char *>(std::memchr(p + 1, '\n', len - (p + 1 - text))))
        nl = p;
    if (nl) {
        screen.line_length = 0;
        screen.line_wrapped = false;
        len -= static_cast<size_t>(nl + 1 - text);
        text = nl + 1;
    }
    if (len > sizeof screen.line - screen.line_length) {
        screen.line_wrapped = true;
        return;
    }
    std::memcpy(screen.line + screen.line_length, text, len);
    screen.line_length += static_cast<unsigned>(len);
}

// Room is left behind the blanks for a carriage return and the line's text.
void put_blanks(char *block, size_t *n, unsigned count) {
    for (; count && *n < block_size - 1 - sizeof screen.line; --count) block[(*n)++] = ' ';
}

void erase() {
    if (!screen.drawn) return;
    screen.drawn = false;
    char block[block_size];
    size_t n = 0;
    block[n++] = '\r';
    put_blanks(block, &n, screen.drawn_width);
    block[n++] = '\r';
    for (unsigned i = screen.row_start; i < screen.line_length && n < block_size; ++i)
        if (screen.line[i] != '\a') block[n++] = screen.line[i];
    progress_terminal.write(stderr, block, n);
}

// Puts the display on the screen, over what it showed before: one column is left free,
// since a text that fills the line would move the cursor on, and the rest of the line's
// own text is blanked, so no part of it stands beside the display.
void draw() {
    if (!screen.text[0]) return;
    const unsigned columns = screen.columns;
    unsigned start = 0;
    const unsigned col = columns > 1 ? line_column(columns, &start) : 0;
    if (screen.line_wrapped || col + 1 >= columns) {
        erase();
        return;
    }
    // Drawn over the line's last row, which is what erasing writes again.
    if (screen.drawn && start != screen.row_start) erase();
    screen.row_start = start;
    size_t width = std::strlen(screen.text);
    if (width > columns - 1) width = columns - 1;
    unsigned cover = col;
    if (screen.drawn && screen.drawn_width > cover) cover = screen.drawn_width;
    char block[block_size];
    size_t n = 0;
    block[n++] = '\r';
    std::memcpy(block + n, screen.text, width);
    n += width;
    if (cover > width) put_blanks(block, &n, cover - static_cast<unsigned>(width));
    progress_terminal.write(stderr, block, n);
    screen.drawn = true;
    screen.drawn_width = cover > width ? cover : static_cast<unsigned>(width);
}

void format_display(uint64_t now) {
    char where[path_buffer_size] = "";
    if (walk_directory)
        std::snprintf(where, sizeof where, "%s", walk_directory);
    else
        current_directory(where, sizeof where);
    ProgressFigures f;
    f.elapsed_ms = now > screen.started ? now - screen.started : 0;
    f.files = run_counters.files;
    f.bytes = screen.bytes;
    f.total_known = screen.total_known && !screen.total_lost;
    f.total = screen.total;
    f.done = screen.bytes + screen.passed;
    char ansi[sizeof screen.text];
    format_progress(ansi, sizeof ansi, f, where);
    ansi_to_oem(ansi, screen.text);
    screen.columns = progress_terminal.columns();
}

// 1536 -> "1.5 KiB": one decimal, binary units.
void format_bytes(char *out, size_t size, uint64_t n) {
    static const char *const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    unsigned u = 0;
    uint64_t tenths = n * 10;
    while (tenths >= 10240 && u + 1 < sizeof units / sizeof units[0]) {
        tenths /= 1024;
        ++u;
    }
    if (u == 0)
        std::snprintf(out, size, "%llu %s", static_cast<unsigned long long>(n), units[0]);
    else
        std::snprintf(out, size, "%llu.%llu %s", static_cast<unsigned long long>(tenths / 10),
                      static_cast<unsigned long long>(tenths % 10), units[u]);
}

}  // namespace

const char *walk_directory = nullptr;
ProgressTerminal progress_terminal = {host_milliseconds, host_stream_is_terminal, host_terminal_columns,
                                      host_write_text};

void format_progress(char *out, size_t size, const ProgressFigures &f, const char *where) {
    char done[32], rate[32], share[96] = "";
    format_bytes(done, sizeof done, f.bytes);
    // Over the first millisecond the rate is that of a millisecond, not a division by 0.
    const uint64_t elapsed = f.elapsed_ms ? f.elapsed_ms : 1;
    // bytes * 1000 would pass 64 bits only after 18 PB: far beyond any run.
    format_bytes(rate, sizeof rate, f.bytes * 1000 / elapsed);
    if (f.total_known && f.total) {
        // Files may grow while they are read: never more than all of it. Rounded down, so
        // 100 % is shown only when all of it is done (doubles: done * 100 may pass 64 bits).
        uint64_t shown = 100;
        if (f.done < f.total) {
            shown = static_cast<uint64_t>(static_cast<double>(f.done) * 100 / static_cast<double>(f.total));
            if (shown > 99) shown = 99;
        }
        char total[32];
        format_bytes(total, sizeof total, f.total);
        int n = std::snprintf(share, sizeof share, "%llu%% of %s, ", static_cast<unsigned long long>(shown), total);
        // A rate from less than a second, or from less than 1 % of the work, says more of
        // how the run began (a list's first files in the cache, a directory read) than
        // of how it goes on: no estimate rather than a wrong one.
        if (f.done < f.total && f.elapsed_ms >= estimate_after_ms &&
            static_cast<double>(f.done) * 100 >= static_cast<double>(f.total)) {
            const double left_ms = static_cast<double>(f.elapsed_ms) * static_cast<double>(f.total - f.done) /
                                   static_cast<double>(f.done);
            // Whole seconds, rounded up: never "0:00 left" while something is.
            uint64_t s = static_cast<uint64_t>(left_ms / 1000);
            if (static_cast<double>(s) * 1000 < left_ms) ++s;
            if (s >= 3600)
                std::snprintf(share + n, sizeof share - static_cast<size_t>(n), "%llu:%02u:%02u left, ",
                              static_cast<unsigned long long>(s / 3600), static_cast<unsigned>(s / 60 % 60),
                              static_cast<unsigned>(s % 60));
            else
                std::snprintf(share + n, sizeof share - static_cast<size_t>(n), "%u:%02u left, ",
                              static_cast<unsigned>(s / 60), static_cast<unsigned>(s % 60));
        }
    }
    std::snprintf(out, size, "[%s%lu files, %s, %s/s] %s", share, f.files, done, rate, where);
}

bool progress_showing() { return screen.on; }

void progress_set_total(uint64_t total) {
    screen.total = total;
    screen.total_known = true;
}

void progress_add_to_total(uint64_t bytes) { screen.total += bytes; }

void progress_lose_total() { screen.total_lost = true; }

void progress_total_complete() { screen.total_known = true; }

void progress_pass(uint64_t bytes) { screen.passed += bytes; }

void progress_start() {
    if (screen.on || !progress_terminal.is_terminal(2)) return;
    screen = Screen{};
    screen.on = true;
    screen.stdout_shares = progress_terminal.is_terminal(1);
    screen.started = progress_terminal.milliseconds();
    // Shown from the first step of the work: a display that waits shows a run that seems
    // to hang for as long.
    screen.next_draw = screen.started;
}

void progress_tick(uint64_t bytes) {
    if (!screen.on) return;
    screen.bytes += bytes;
    uint64_t now = progress_terminal.milliseconds();
    if (now < screen.next_draw) return;
    screen.next_draw = now + redraw_ms;
    format_display(now);
    draw();
}

void progress_stop() {
    if (!screen.on) return;
    erase();
    screen.on = false;
}

void progress_text_begin(FILE *stream) {
    if (shows_on_terminal(stream)) erase();
}

void progress_text_end(FILE *stream, const char *text, size_t len) {
    if (!shows_on_terminal(stream)) return;
    note_text(text, len);
    draw();
}
