// Where the texts of a check go: the report as it always was, or under --quiet only what
// is not ok, as lines a script splits on the TAB, with every other text that tells of a
// problem on standard error. Also the summary and the outcome that --status returns.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "app/app.h"
#include "verify/verify_impl.h"

namespace {

// Under --quiet: a text went to either stream, so the summary follows it.
bool quiet_wrote = false;
// The candidate announced last, held back under --quiet until a problem of its own.
char held_announcement[path_buffer_size] = "";

const char *const result_words[] = {
    "ok", "CRC", "SIZE", "deleted", "directory lost", "can't open", "can't read", "new", "new directory",
    "damaged", "older version", "moved",
};
static_assert(sizeof result_words / sizeof result_words[0] == result_moved + 1, "a word for every result");

void write_held_announcement() {
    if (!held_announcement[0]) return;
    fprintfANSI2OEM(stderr, "\nFound file : %s", held_announcement);
    held_announcement[0] = '\0';
}

// The room for a message: two paths and the words around them; in UTF-8 mode two of its
// long paths (from the heap).
constexpr size_t note_words = 128;
TextRoom note_buffer(char *short_text, size_t short_size) {
    static char *long_text = nullptr;
    return utf8_room(host_utf8_names(), &long_text, 2 * static_cast<size_t>(long_path_size) + note_words, short_text,
                     short_size);
}

void write_problem_to(FILE *normal, const char *format, va_list args) {
    // Room for two paths (UTF-8 mode's as long as the host's) and the words around them;
    // a longer text is cut, never lost. Main thread only.
    char short_text[2 * path_buffer_size + note_words];
    const TextRoom text = note_buffer(short_text, sizeof short_text);
    (void)std::vsnprintf(text.text, text.room, format, args);
    // Standard output holds only the JSON lines: a problem goes with the messages.
    if (json_run()) normal = stderr;
    if (!quiet_run(run_options)) {
        fprintfANSI2OEM(normal, "%s", text.text);
        return;
    }
    quiet_wrote = true;
    write_held_announcement();
    fprintfANSI2OEM(stderr, "%s", text.text);
}

// The path of name in the reader's directory dir, as --quiet and --json give it, into
// out (size bytes; cut to fit).
void join_result_path(const char *dir, const char *name, char *out, size_t size) {
    size_t n = std::strlen(dir);
    // A record may end in a separator of its own; the path gets one either way.
    const bool sep = n && dir[n - 1] != host_traits.separator && dir[n - 1] != '/';
    std::snprintf(out, size, "%s%.*s%s", dir, sep ? 1 : 0, &host_traits.separator, name);
}

// One result as a JSON line, its word from result_words, as every other form of the
// report takes it.
void write_json_result(const char *dir, const char *name, ResultKind kind, const ResultFacts *facts) {
    if (kind == result_ok && quiet_run(run_options)) return;
    char short_path[2 * path_buffer_size + 2];
    static char *long_path = nullptr;
    const TextRoom path = utf8_room(host_utf8_names(), &long_path, 2 * static_cast<size_t>(long_path_size), short_path,
                                    sizeof short_path);
    join_result_path(dir, name, path.text, path.room);
    json_begin();
    json_word("type", "file");
    json_text("path", path.text);
    json_word("result", result_words[kind]);
    if (facts) {
        if (facts->size_listed) json_number("listed_size", facts->listed_size);
        json_checksum("listed_crc", facts->listed_crc);
        if (facts->found) json_number("size", facts->size);
        if (facts->read) json_checksum("crc", facts->crc);
    }
    (void)json_end();
}

}  // namespace

void write_json_summary(int status) {
    if (!json_run()) return;
    const RunCounters &c = run_counters;
    json_begin();
    json_word("type", "summary");
    json_number("files", c.files);
    json_number("changed", c.changed);
    json_number("errors", c.errors);
    if (run_options.report_new) json_number("new", c.new_files);
    if (list_has_times) json_number("damaged", c.damaged);
    if (run_options.report_new || run_options.update) json_number("moved", c.moved);
    json_number("status", json_exit_status(status));
    json_write_duration();
    (void)json_end();
}

void entry_name_shown(const char *entry_name, char *out) {
    size_t n = std::strlen(entry_name);
    std::memcpy(out, entry_name, n + 1);
    // Only the dot of an empty extension stands in: "MAKEFILE." is the file MAKEFILE.
    if (n > 1 && std::strchr(out, '.') == out + n - 1) out[n - 1] = '\0';
}

bool json_run() { return run_options.json && compare_run(run_options); }

void write_result(const char *prefix, const char *name, ResultKind kind, unsigned long value,
                  const ResultFacts *facts) {
    write_result_in(reader_directory(), prefix, name, kind, value, facts);
}

void write_result_in(const char *dir, const char *prefix, const char *name, ResultKind kind,
                     unsigned long value, const ResultFacts *facts) {
    if (json_run()) {
        write_json_result(dir, name, kind, facts);
        return;
    }
    if (!quiet_run(run_options)) {
        switch (kind) {
        case result_ok: {
            // The result of most files: put together by hand, not formatted.
            char text[prefix_size + 2];
            size_t n = std::strlen(prefix);
            std::memcpy(text, prefix, n);
            std::memcpy(text + n, "ok", 3);
            write_ansi_text(stdout, text, n + 2);
            break;
        }
        case result_crc: fprintfANSI2OEM(stdout, "%sCRC:%08lX\a ", prefix, value); break;
        case result_size: fprintfANSI2OEM(stdout, "%sSIZE:%-10lu\a", prefix, value); break;
        default: fprintfANSI2OEM(stdout, "%s%s\a", prefix, result_words[kind]); break;
        }
        return;
    }
    if (kind == result_ok) return;
    quiet_wrote = true;
    size_t n = std::strlen(dir);
    // A record may end in a separator of its own; the path gets one either way.
    if (n && (dir[n - 1] == host_traits.separator || dir[n - 1] == '/'))
        fprintfANSI2OEM(stdout, "%s%s\t%s\n", dir, name, result_words[kind]);
    else if (n)
        fprintfANSI2OEM(stdout, "%s%c%s\t%s\n", dir, host_traits.separator, name, result_words[kind]);
    else
        fprintfANSI2OEM(stdout, "%s\t%s\n", name, result_words[kind]);
}

void write_move(const char *old_dir, const char *old_name, const char *new_dir, const char *new_name,
                const ResultFacts *facts) {
    const size_t room = host_utf8_names() ? 2 * static_cast<size_t>(long_path_size) : 2 * path_buffer_size + 2;
    char *old_path = static_cast<char *>(std::malloc(room));
    char *new_path = static_cast<char *>(std::malloc(room));
    char *both = static_cast<char *>(std::malloc(2 * room + 8));
    if (!old_path || !new_path || !both) {
        // Without room for the paths the move is told by its new name alone.
        write_result_in(new_dir, "\n", new_name, result_moved, 0, facts);
    } else {
        join_result_path(old_dir, old_name, old_path, room);
        join_result_path(new_dir, new_name, new_path, room);
        if (json_run()) {
            json_begin();
            json_word("type", "file");
            json_text("path", new_path);
            json_word("result", result_words[result_moved]);
            json_text("from", old_path);
            json_number("listed_size", facts->listed_size);
            json_checksum("listed_crc", facts->listed_crc);
            json_number("size", facts->size);
            json_checksum("crc", facts->crc);
            (void)json_end();
        } else if (quiet_run(run_options)) {
            quiet_wrote = true;
            fprintfANSI2OEM(stdout, "%s -> %s\t%s\n", old_path, new_path, result_words[result_moved]);
        } else {
            std::snprintf(both, 2 * room + 8, "%s -> %s", old_path, new_path);
            char prefix[prefix_size];
            format_prefix(both, prefix);
            fprintfANSI2OEM(stdout, "%s%s\a", prefix, result_words[result_moved]);
        }
    }
    std::free(old_path);
    std::free(new_path);
    std::free(both);
}

void write_problem(const char *format, ...) {
    va_list args;
    va_start(args, format);
    write_problem_to(stdout, format, args);
    va_end(args);
}

void write_problem_message(const char *format, ...) {
    va_list args;
    va_start(args, format);
    write_problem_to(stderr, format, args);
    va_end(args);
}

void write_note(FILE *stream, const char *format, ...) {
    if (quiet_run(run_options) || (stream == stdout && json_run())) return;
    char short_text[2 * path_buffer_size + note_words];
    const TextRoom text = note_buffer(short_text, sizeof short_text);
    va_list args;
    va_start(args, format);
    // As in write_problem_to: a text longer than the room is cut, never lost.
    (void)std::vsnprintf(text.text, text.room, format, args);
    va_end(args);
    fprintfANSI2OEM(stream, "%s", text.text);
}

void announce_candidate(const char *path) {
    if (!quiet_run(run_options)) {
        fprintfANSI2OEM(stderr, "\nFound file : %s", path);
        return;
    }
    std::memcpy(held_announcement, path, std::strlen(path) + 1);
}

void candidate_accepted() { held_announcement[0] = '\0'; }

int compare_outcome() {
    const RunCounters &c = run_counters;
    // Damage outranks everything: the one thing the user did not do and must act on.
    if (c.damaged != 0) return damaged_status;
    if (c.files == 0 || c.errors != 0) return 2;
    if (c.changed != 0 || c.new_files != 0) return 1;
    return 0;
}

void write_compare_summary() {
    held_announcement[0] = '\0';
    if (quiet_run(run_options) && !quiet_wrote && compare_outcome() == 0) return;
    const RunCounters &c = run_counters;
    fprintfANSI2OEM(stderr, "\n_______________________\n|Tested files\t%lu\n|Changes files\t%lu\n|Errors\t\t%lu",
                    static_cast<unsigned long>(c.files), static_cast<unsigned long>(c.changed),
                    static_cast<unsigned long>(c.errors));
    if (run_options.report_new || run_options.update)
        fprintfANSI2OEM(stderr, "\n|New files\t%lu", static_cast<unsigned long>(c.new_files));
    // Only a list with times can tell damage: other lists' summaries stay as they were.
    if (list_has_times) fprintfANSI2OEM(stderr, "\n|Damaged files\t%lu", static_cast<unsigned long>(c.damaged));
    // Only a run that told a move: every other summary stays as it was.
    if (c.moved) fprintfANSI2OEM(stderr, "\n|Moved files\t%lu", static_cast<unsigned long>(c.moved));
}
