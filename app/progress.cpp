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
    unsigned columns;     // the terminal's width when the display was last formatted
    char text[64 + 3 * 32 + path_buffer_size];  // the display, OEM; empty until the first tick
};
Screen screen;

// The display's figures are brought up to date this often, well inside the 200 ms a
// user takes for a display that has stopped; between two updates it is only put back
// after each text.
constexpr uint64_t redraw_ms = 100;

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

void format_display(uint64_t now) {
    char done[32], rate[32], where[path_buffer_size] = "";
    format_bytes(done, sizeof done, screen.bytes);
    uint64_t elapsed = now > screen.started ? now - screen.started : 1;
    format_bytes(rate, sizeof rate, screen.bytes * 1000 / elapsed);
    if (walk_directory)
        std::snprintf(where, sizeof where, "%s", walk_directory);
    else
        current_directory(where, sizeof where);
    char ansi[sizeof screen.text];
    std::snprintf(ansi, sizeof ansi, "[%lu files, %s, %s/s] %s",
                  static_cast<unsigned long>(run_counters.files), done, rate, where);
    ansi_to_oem(ansi, screen.text);
    screen.columns = progress_terminal.columns();
}

}  // namespace

const char *walk_directory = nullptr;
ProgressTerminal progress_terminal = {host_milliseconds, host_stream_is_terminal, host_terminal_columns,
                                      host_write_text};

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
