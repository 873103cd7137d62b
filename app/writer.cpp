// The one writer of console text: formats, converts from the ANSI to the OEM code page
// and writes each text as one block. It keeps the null device, opened at the first text
// and held for the run, and the one fact about the list stream that outlives a text:
// whether a write to it has failed, after which it writes nothing more there. Around each
// text it tells the display of --progress, which stays on the terminal between texts.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "app/app.h"

namespace {

bool null_device_open = false;

// Lists in UTF-8, and whether each standard stream is a console, as they were when that
// was set: a console is asked once, not for every text.
bool utf8_on = false;
bool console_out = false, console_err = false;

// True when text for stream goes out as UTF-8.
bool utf8_for(FILE *stream) {
    return utf8_on && !(stream == stdout && console_out) && !(stream == stderr && console_err);
}

// ANSI text as the stream takes it, into out (room bytes; for UTF-8 three for each byte
// of a code page and the terminator are always enough). Returns its length.
size_t convert_for(FILE *stream, const char *ansi, char *out, size_t room) {
    // A text UTF-8 can't hold (on POSIX: bytes of a name that are no UTF-8) goes out as
    // near as it comes; one too long for out can't happen with the room above.
    if (!utf8_for(stream) || ansi_to_utf8(ansi, out, static_cast<unsigned>(room)) == text_too_long)
        ansi_to_oem(ansi, out);
    return std::strlen(out);
}

// The room convert_for needs for len bytes of text for stream.
size_t room_for(FILE *stream, size_t len) { return utf8_for(stream) ? 3 * len + 1 : len + 1; }

// Texts up to this length are formatted without taking memory from the heap.
constexpr int small_text = 1024;

// Set once, by the first text for the list stream that did not reach it whole. Read by
// both the main work and a break's finish.
std::atomic<bool> list_failed{false};

// A text that never reached the list leaves a hole in it, whatever the reason: the list
// stream is cut off at once, so even a disk that frees again gets no later record, and
// the run ends as a failed one.
void list_write_failed(int error) {
    // A break that waits for the main work wakes it from a write that could not go on (a
    // reader that has stalled): that write was cut short by the break, it did not fail,
    // and the main work parks here for the break's finish.
    if (!finish_under_way() && work_is_wanted()) {
        std::clearerr(stdout);
        work_yield();
    }
    if (list_failed.exchange(true)) return;
    // The run ends here: its last message stands on a screen of its own.
    progress_stop();
    // If the cut fails the list still gets nothing more: every text for it stops here.
    (void)host_cut_stream(stdout);
    std::fprintf(stderr, "\n\acan't write the list : %s", std::strerror(error ? error : EIO));
    if (!finish_under_way()) finish_run(-1);
}

// The last byte each standard stream got, or -1 before its first: how the run's last line
// ends. And whether standard output had the last text. Main work, or the finish once it
// has parked; a break that could not park the main work writes its text beside it, so
// these are atomic (only the last value matters, in no order with other memory).
std::atomic<int> last_byte_out{-1}, last_byte_err{-1};
std::atomic<bool> out_was_last{false};

// A quiet check writes for a mail or a log, where a bell is a stray byte: its texts go
// out without one.
bool drop_bells(FILE *stream) {
    return (stream == stdout || stream == stderr) && quiet_run(run_options);
}

// Held text: one record a text, a byte for its stream ('o', 'e', or 'm' for a marker),
// its length, its bytes.
int write_converted(FILE *stream, const char *text, size_t len);
bool holding = false;
void (*held_result)(unsigned) = nullptr;
char *held = nullptr;
size_t held_used = 0, held_room = 0;

void keep_text(char what, const char *text, size_t len) {
    const size_t need = held_used + 1 + sizeof len + len;
    if (need > held_room) {
        size_t want = held_room ? held_room * 2 : 65536;
        while (want < need) want *= 2;
        char *grown = static_cast<char *>(std::realloc(held, want));
        if (!grown) {
            // No room to keep it: what is kept goes out now, and this text after it.
            hold_text_end();
            (void)write_converted(what == 'e' ? stderr : stdout, text, len);
            return;
        }
        held = grown;
        held_room = want;
    }
    held[held_used++] = what;
    std::memcpy(held + held_used, &len, sizeof len);
    held_used += sizeof len;
    std::memcpy(held + held_used, text, len);
    held_used += len;
}

// host_write_text with the two rules above. Returns len when all of the text went out.
size_t put_text(FILE *stream, const char *text, size_t len) {
    if (holding && (stream == stdout || stream == stderr)) {
        const bool marker = stream == stdout && len == std::strlen(held_marker) && std::memcmp(text, held_marker, len) == 0;
        keep_text(marker ? 'm' : stream == stdout ? 'o' : 'e', text, marker ? 0 : len);
        return len;
    }
    if (drop_bells(stream) && len) {
        // A script often takes both streams as one ("2>&1"): the report's lines and the
        // problems between them reach it in the order they were written, each on a line
        // of its own.
        if (stream == stderr && out_was_last) (void)std::fflush(stdout);
        const int err_last = last_byte_err.load(std::memory_order_relaxed);
        if (stream == stdout && !out_was_last && err_last >= 0 && err_last != '\n' &&
            host_write_text(stderr, "\n", 1) == 1)
            last_byte_err = '\n';
    }
    const bool drop = drop_bells(stream) && std::memchr(text, '\a', len);
    size_t done = 0;
    if (!drop) {
        done = host_write_text(stream, text, len);
    } else {
        char small[small_text];
        char *kept = len <= sizeof small ? small : static_cast<char *>(std::malloc(len));
        size_t n = 0, wrote = 0;
        for (size_t i = 0, from = 0; i <= len; ++i) {
            if (i < len && text[i] != '\a') continue;
            // Without room for a copy the text goes out in pieces between its bells.
            if (kept)
                std::memcpy(kept + n, text + from, i - from);
            else
                wrote += host_write_text(stream, text + from, i - from);
            n += i - from;
            from = i + 1;
        }
        if (kept) {
            wrote = host_write_text(stream, kept, n);
            if (kept != small) std::free(kept);
        }
        done = wrote == n ? len : 0;
    }
    if (stream == stdout || stream == stderr) {
        size_t k = len;
        while (drop && k && text[k - 1] == '\a') --k;
        if (k) {
            (stream == stdout ? last_byte_out : last_byte_err)
                .store(static_cast<unsigned char>(text[k - 1]), std::memory_order_relaxed);
            out_was_last.store(stream == stdout, std::memory_order_relaxed);
        }
    }
    return done;
}

// Writes a converted text as one block; a text for the list that does not get there
// whole fails the list.
int write_converted(FILE *stream, const char *text, size_t len) {
    progress_text_begin(stream);
    errno = 0;
    int ok = put_text(stream, text, len) == len ? 1 : 0;
    int error = errno;
    progress_text_end(stream, text, len);
    // A block that the stream's buffer took and then failed to write out shows only in
    // the error flag, at the write that overflowed the buffer.
    if (stream == stdout && (!ok || std::ferror(stream))) {
        list_write_failed(error);
        return 0;
    }
    return ok;
}

}  // namespace

int write_unconverted(FILE *stream, const char *format, ...) {
    va_list args;
    va_start(args, format);
    char text[small_text];
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return 0;
    // Its texts are short: a path and a few words. One longer is cut, never lost whole.
    size_t len = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
    // Unconverted means in the ANSI code page: a UTF-8 run's file or pipe gets UTF-8.
    char utf8[3 * small_text];
    const char *out = text;
    if (utf8_for(stream) && ansi_to_utf8(text, utf8, sizeof utf8) != text_too_long) {
        out = utf8;
        len = std::strlen(utf8);
    }
    if (jobs_hold_text()) {
        jobs_queue_text(stream, out, len);
        return 1;
    }
    progress_text_begin(stream);
    int ok = put_text(stream, out, len) == len ? 1 : 0;
    progress_text_end(stream, out, len);
    return ok;
}

namespace {

void open_null_device() {
    if (null_device_open) return;
    // Held open for the run: opening it for every text costs more than the text.
    // The stream is never written; finish_run closes it with the other files.
    if (!open_file(null_device_name(), "wb")) {
        close_all_files();
        std::fputs("\n\afprintfANSI2OEM error: can't open nul device", stderr);
        host_exit(-1);
    }
    null_device_open = true;
}

// Writes a converted text, or queues it behind files still being read: written in its
// turn, by write_queued_text.
int write_or_queue(FILE *stream, const char *oem, size_t len) {
    if (!jobs_hold_text()) return write_converted(stream, oem, len);
    jobs_queue_text(stream, oem, len);
    return 1;
}

}  // namespace

const char held_marker[] = "\x01held result\x01";

void hold_text_begin(void (*held_fn)(unsigned index)) {
    held_result = held_fn;
    held_used = 0;
    holding = true;
}

bool text_is_held() { return holding; }

size_t held_text_size() { return held_used; }

void hold_text_end() {
    if (!holding) return;
    holding = false;
    unsigned marker = 0;
    for (size_t at = 0; at < held_used;) {
        const char what = held[at++];
        size_t len;
        std::memcpy(&len, held + at, sizeof len);
        at += sizeof len;
        if (what == 'm') {
            if (held_result) held_result(marker);
            ++marker;
        } else {
            (void)write_converted(what == 'e' ? stderr : stdout, held + at, len);
        }
        at += len;
    }
    held_used = 0;
    std::free(held);
    held = nullptr;
    held_room = 0;
}

void set_utf8_lists(bool on) {
    utf8_on = on;
    console_out = on && host_stream_is_terminal(1);
    console_err = on && host_stream_is_terminal(2);
}

bool utf8_lists() { return utf8_on; }

void write_names_hint() {
    const unsigned long n = host_names_outside_code_page();
    if (n == 0 || quiet_run(run_options)) return;
    if (n == 1)
        fprintfANSI2OEM(stderr, "\n1 name outside the ANSI code page could not be read; --utf8 lists it");
    else
        fprintfANSI2OEM(stderr, "\n%lu names outside the ANSI code page could not be read; --utf8 lists them", n);
}

namespace {

char *utf8_mode_buffer(char **slot, size_t size) {
    if (!*slot) *slot = static_cast<char *>(std::malloc(size));
    return *slot;
}

}  // namespace

TextRoom utf8_room(bool grow, char **slot, size_t long_room, char *short_text, size_t short_room) {
    if (grow && utf8_mode_buffer(slot, long_room)) return TextRoom{*slot, long_room, true};
    return TextRoom{short_text, short_room, false};
}

void enter_utf8_mode() {
    set_utf8_lists();
    if (host_utf8_names()) return;
    // The start as long as the host's paths: the run returns there at its end, and a
    // check without /b takes it for its base.
    static char *long_start = nullptr;
    if (!utf8_room(true, &long_start, long_path_size, nullptr, 0).grown) {
        host_use_utf8_names(start_directory, path_buffer_size);
        return;
    }
    std::memcpy(long_start, start_directory, std::strlen(start_directory) + 1);
    start_directory = long_start;
    host_use_utf8_names(start_directory, long_path_size);
}

int write_ansi_text(FILE *stream, char *text, size_t len) {
    open_null_device();
    if (stream == stdout && list_failed.load()) return 0;
    if (!utf8_for(stream)) {
        ansi_to_oem(text, text);
        return write_or_queue(stream, text, len);
    }
    char small[3 * small_text];
    size_t room = room_for(stream, len);
    char *out = room <= sizeof small ? small : static_cast<char *>(std::malloc(room));
    if (!out) {
        if (stream == stdout) list_write_failed(ENOMEM);
        return 0;
    }
    int ok = write_or_queue(stream, out, convert_for(stream, text, out, room));
    if (out != small) std::free(out);
    return ok;
}

int fprintfANSI2OEM(FILE *stream, const char *format, ...) {
    open_null_device();
    const bool to_list = stream == stdout;
    if (to_list && list_failed.load()) return 0;

    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    // A short text is formatted once, into the stack buffer, whose result also counts
    // it; only a longer one is formatted again into memory of its length.
    char small_ansi[small_text], small_oem[3 * small_text];
    char *ansi = small_ansi, *oem = small_oem;
    int n = std::vsnprintf(small_ansi, sizeof small_ansi, format, args);
    va_end(args);
    if (n < 0) {
        int error = errno;
        va_end(again);
        if (to_list) list_write_failed(error);
        return 0;
    }
    const size_t room = room_for(stream, static_cast<size_t>(n));
    if (n >= small_text) {
        ansi = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
        oem = static_cast<char *>(std::malloc(room));
        if (!ansi || !oem) {
            // Without the buffers the text can't be written: a message is lost, the
            // list has failed.
            std::free(ansi);
            std::free(oem);
            va_end(again);
            if (to_list) list_write_failed(ENOMEM);
            return 0;
        }
        // The same format and arguments that just counted n bytes: they fit.
        (void)std::vsnprintf(ansi, static_cast<size_t>(n) + 1, format, again);
    }
    va_end(again);
    int ok = write_or_queue(stream, oem, convert_for(stream, ansi, oem, room));
    if (ansi != small_ansi) {
        std::free(ansi);
        std::free(oem);
    }
    return ok;
}

int write_queued_text(FILE *stream, const char *text, size_t length) {
    if (stream == stdout && list_failed.load()) return 0;
    return write_converted(stream, text, length);
}

int write_list_text(const char *text) {
    if (list_failed.load()) return 0;
    size_t len = std::strlen(text);
    if (jobs_hold_text()) {
        jobs_queue_text(stdout, text, len);
        return 1;
    }
    progress_text_begin(stdout);
    errno = 0;
    bool ok = put_text(stdout, text, len) == len && !std::ferror(stdout);
    int error = errno;
    progress_text_end(stdout, text, len);
    if (ok) return 1;
    errno = error;
    list_write_failed(errno);
    return 0;
}

int write_list_text_within(const char *text, unsigned ms) {
    if (list_failed.load()) return 0;
    progress_text_begin(stdout);
    const size_t len = std::strlen(text);
    const int r = host_write_within(stdout, text, len, ms);
    if (r == 0 && len) {
        last_byte_out = static_cast<unsigned char>(text[len - 1]);
        out_was_last = true;
    }
    progress_text_end(stdout, text, len);
    if (r == 1) {
        list_write_failed(errno);
        return 0;
    }
    return r == 0 ? 1 : 0;
}

int flush_list_stream() {
    if (list_failed.load()) return 1;
    errno = 0;
    // The error flag also holds a failure of any write that did not come through here.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    list_write_failed(errno);
    return 1;
}

bool list_stream_failed() { return list_failed.load(); }

void end_last_line() {
    if (quiet_run(run_options)) {
        // What a script mails or logs is lines, each with its break.
        const int out_last = last_byte_out.load(), err_last = last_byte_err.load();
        if (out_last >= 0 && out_last != '\n' && !list_failed.load()) {
            (void)put_text(stdout, "\n", 1);
            (void)std::fflush(stdout);
        }
        if (err_last >= 0 && err_last != '\n') (void)put_text(stderr, "\n", 1);
        return;
    }
    // Texts begin with their line break, so the last one leaves the cursor after it; the
    // shell's prompt then starts a line of its own. A file or a pipe keeps its bytes.
    if (!host_stream_is_terminal(2)) return;
    const int last = out_was_last && host_stream_is_terminal(1) ? last_byte_out.load() : last_byte_err.load();
    if (last >= 0 && last != '\n') (void)put_text(stderr, "\n", 1);
}

void check_standard_streams(unsigned closed) {
    if (closed == 0) return;
    // Unconverted, and without the null device: the texts are plain ASCII, and nothing
    // else of the run has been set up yet.
    if (!(closed & stream_err_closed))
        std::fputs("\n\acan't write the list : standard output is closed", stderr);
    else if (!(closed & stream_out_closed))
        std::fputs("\n\acan't write messages : standard error is closed", stdout);
    if (closed & stream_out_closed) list_failed.store(true);
    finish_run(-1);
}
