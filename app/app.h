// The program's spine, shared by every action: the run settings and counters, the start
// directory, the one way a run ends, the console message writer and the directory
// switcher. Nothing here knows which action runs.
#pragma once

#include <cstdint>
#include <cstdio>

#include "host/console.h"
#include "host/files.h"
#include "jobs/jobs.h"

struct RunOptions {
    bool subdirs = false;                 // /s
    bool compare_mode = true;             // /c clears it
    bool suppress_equal = false;          // /e
    bool suppress_size = false;           // /z
    bool suppress_deleted = false;        // /d
    bool deleted_not_changed = false;     // /l
    bool use_base_directory = false;      // /b
    bool pause = false;                   // /p, /po; set by the batch launcher on failure
    bool pause_only_on_issues = false;    // /po
    bool register_ = false;               // /r, /rp
    bool register_always_pause = false;   // /rp
    bool unregister = false;              // /u
    bool batch_launch = false;            // /@
    bool show_help = false;               // --help
    bool show_version = false;            // --version
    char list_name[path_buffer_size] = {};
    bool list_from_input = false;         // "-": the list is read from standard input
    // For scripts; compare mode alone reads the first three.
    bool status_outcome = false;          // --status: the exit status tells what was found
    bool quiet = false;                   // --quiet: only what is not ok, as path<TAB>result
    bool report_new = false;              // --new: files the list does not name
    bool progress = false;                // --progress: how far the run is, on the terminal
    unsigned jobs = 0;                    // --jobs N: files read by N workers; 0: the default
    bool no_io_uring = false;             // --no-io-uring: workers never read through a ring
    bool utf8 = false;                    // --utf8: UTF-8 mode; calculate writes a UTF-8 list, marked so
    unsigned codepage = 0;                // --codepage N: an unmarked list's names are in N
    // Damage told from edits, and a list kept current.
    bool times = false;                   // --times: calculate notes each file's time
    bool update = false;                  // --update: compare, then the list as the tree now is
    bool quick = false;                   // --quick: --update reads only files whose size or time changed
    bool accept_all = false;              // --accept all: damaged files are listed anew too
    // --accept NAME: damaged files listed anew, by their path from the base directory.
    static constexpr unsigned accept_most = 16;
    unsigned accept_count = 0;
    char accept[accept_most][path_buffer_size] = {};
    // --exclude PATTERN: names left out of calculate, --new and --update.
    static constexpr unsigned exclude_most = 32;
    unsigned exclude_count = 0;
    char exclude[exclude_most][path_buffer_size] = {};
    // Other tools' formats.
    bool sfv = false;                     // --sfv: calculate writes an SFV list, path and CRC a line
    bool json = false;                    // --json: one JSON object a file and a summary line
};

// Unsigned 32-bit, only ever increased by one.
struct RunCounters {
    uint32_t files = 0;
    uint32_t dirs = 0;
    uint32_t errors = 0;
    uint32_t changed = 0;
    uint32_t new_files = 0;  // --new: files and directories the list does not name
    uint32_t damaged = 0;    // content or size changed, the file's time not: damage
    uint32_t moved = 0;      // --new, --update: an entry gone and a new file alike, one move
};

extern RunOptions run_options;
extern RunCounters run_counters;
// The working directory at start, as current_directory gave it; empty if it could not
// be read, which switch_to_path takes as the current directory. path_buffer_size bytes,
// in UTF-8 mode long_path_size bytes of the heap (enter_utf8_mode), so that a run
// started deeper than 259 bytes still knows where it began.
extern char *start_directory;

// Applies one argument to run_options. 0: accepted. 1: rejected, also a long option
// that takes a value (it has none here); parse_arguments gives it the next argument.
int parse_argument(const char *arg);
// Applies args[0..count) to run_options from left to right; a long option that takes a
// value takes the argument after it. Returns count when all were accepted, else the
// index of the first rejected argument (the ones before it have taken effect).
// "--" ends the options: every argument after it is a name. A long option that takes a
// value also takes it glued on, "--jobs=3".
int parse_arguments(int count, char *const *args);
// True when arg begins with "--" and names no long option: the rejection names it.
bool is_unknown_long_option(const char *arg);
// The longest argument taken, option or name: what list_name holds.
constexpr unsigned longest_argument = path_buffer_size - 1;
// One line that names what was wrong with args[rejected] (parse_arguments' result), for
// the message stream before the usage: "bad argument : /x", "bad value for --jobs : 0",
// "code page not supported : 1234 (supported: 437, ...)", "unknown option : --x". Nothing
// for "/?", which asks for the usage.
void write_rejection(FILE *stream, int count, char *const *args, int rejected);

// A long option, "--name" (ASCII case ignored, like the one-letter options). One row of
// long_options per option: adding an option is a row here and a field in RunOptions.
struct LongOption {
    const char *name;        // without the leading "--"
    const char *value_name;  // nullptr: a switch; else it takes the next argument, shown
                             // under this name in --help ("N")
    const char *help;        // the one line --help shows
    // Sets run_options; value is nullptr for a switch. 0: accepted. 1: a bad value.
    int (*apply)(RunOptions &o, const char *value);
};
struct LongOptionTable {
    const LongOption *rows;
    unsigned count;
};
// Starts as the program's own table; a test may put another in its place.
extern LongOptionTable long_option_table;

// The apply of a switch that sets one flag: {"quiet", nullptr, "...", set_flag<&RunOptions::quiet>}.
template <bool RunOptions::*flag>
int set_flag(RunOptions &o, const char *) {
    o.*flag = true;
    return 0;
}
// True when the action that runs is a compare run: the only one --status, --quiet and
// --new change. The other actions accept them and go on as without them.
inline bool compare_run(const RunOptions &o) {
    return o.compare_mode && !o.show_help && !o.show_version && !o.register_ && !o.unregister &&
           !o.batch_launch;
}
// True when a compare run is to be quiet: no banner, no texts for files that are ok.
inline bool quiet_run(const RunOptions &o) { return o.quiet && compare_run(o); }
// True when a compare run's exit status tells what it found: --status, and --quiet,
// whose run is a script's, which has nothing else to go by.
inline bool status_run(const RunOptions &o) { return (o.status_outcome || o.quiet) && compare_run(o); }

// Reads a value of decimal digits only, from min to max. 0: *out set. 1: anything else
// (empty, a sign, a blank, another character, out of range); *out unchanged.
int parse_count(const char *text, unsigned min, unsigned max, unsigned *out);

// Writes the usage text to stream, one line per call, with program as argv[0].
void write_usage(FILE *stream, const char *program);
// Writes the long options of the table, one line each, after a heading.
void write_long_options(FILE *stream);

// Splits a Win32 command line by the program's own rules: the first word (the program
// as invoked) is skipped, the rest split at blanks and tabs with double-quoted stretches
// and backslash-quote for a literal quote. Writes at most max_args pointers into args,
// pointing into text (text_size bytes, at least strlen(line) + 1 to take everything).
// Returns the number of arguments found, which may exceed max_args (the rest are lost).
int split_command_line(const char *line, char *text, unsigned text_size, char **args,
                       int max_args);

// Ends the run: closes every file the program opened, returns to start_directory,
// waits for a key when the pause options ask for it, and ends the process with status.
// Exactly one thread ever runs it; a second caller is parked.
[[noreturn]] void finish_run(int status);
// Called by the finish once every file is closed, on whichever thread finishes: what an
// action must undo when the run ends before the action is done (a new list half
// written). nullptr: nothing.
extern void (*run_cleanup)();
// True once a finish has begun, on whichever thread.
bool finish_under_way();
// A part of the run's set-up could not be had: writes "\n\acan't set up " and what to
// the message stream and finishes the run with -1.
[[noreturn]] void setup_failed(const char *what);
// Routed to both break events: "\nBreak signal detected.\n\n" on the list stream, then
// finish_run(-7).
void break_handler(int route);
// The display of --progress (progress.cpp): one line of the work done on the terminal,
// drawn over the line the report is on from the run's first step, taken off only while
// another text goes to that terminal and put back at once after it, so the screen ends
// as it would without it. Texts for a file or a pipe leave it alone. Nothing is drawn
// unless standard error is a terminal (a console on Windows). Main thread only, but for
// the texts of a break and progress_stop, which the finish also calls on the break
// thread once the main work is parked.
void progress_start();
// Called between file operations and after each chunk checksummed (bytes: its length):
// brings the display up to date every 100 ms.
void progress_tick(uint64_t bytes);
// Erases the display for good, before the last texts (the summary) and the pause.
void progress_stop();
// True while the display is on: --progress was given and standard error is a terminal.
// Only then is a total worth the work of finding it.
bool progress_showing();
// The bytes the run is to read, for the share of them done and the time left. A check
// knows them before its first read (the sizes of the entries it will check); a calculate
// adds them up as the walk finds its files, and knows them once it has found all.
void progress_set_total(uint64_t total);
void progress_add_to_total(uint64_t bytes);
void progress_total_complete();
// The walk found a file whose size it can't add (4 GiB or more: the search tells its
// low 32 bits): no share is shown this run.
void progress_lose_total();
// Bytes of the total that are done without being read: an entry whose file is missing,
// can't be opened, or is shorter than listed.
void progress_pass(uint64_t bytes);
// What the display shows, from these figures alone (no clock, no state), into out of
// size bytes: "[N files, bytes, rate/s] where"; while the total is known and not 0 the
// bracket begins "share% of total, " (at most 100 %: files may grow while read), then
// "m:ss left, " (or "h:mm:ss left, ") once the run has lasted a second and done 1 %.
struct ProgressFigures {
    uint64_t elapsed_ms;  // since the display started
    unsigned long files;
    uint64_t bytes;       // checksummed
    bool total_known;
    uint64_t total;
    uint64_t done;        // of the total: bytes read and bytes passed
};
void format_progress(char *out, size_t size, const ProgressFigures &f, const char *where);
// The writer's calls around each text it writes to stream: the display is taken off
// before a text for the terminal, and put back after it over the line it leaves.
void progress_text_begin(FILE *stream);
void progress_text_end(FILE *stream, const char *text, size_t len);
// The directory the walk is in, for the display, when the walk enters directories by
// handle and the working directory stays where it was; nullptr: the working directory.
extern const char *walk_directory;
// What the display knows of the terminal, one table, so a test can script a run: its
// clock, which standard streams are terminals, the width, and the display's own writes.
// Starts as the host's; set it before progress_start.
struct ProgressTerminal {
    uint64_t (*milliseconds)();
    bool (*is_terminal)(int stream);
    unsigned (*columns)();
    size_t (*write)(FILE *stream, const char *text, size_t len);
};
extern ProgressTerminal progress_terminal;

// Called by the main work between file operations: a break that is waiting gets the
// work lock here and finishes the run while the main work stays parked.
inline void allow_break() {
    work_yield();
    progress_tick(0);
}

// Formats like fprintf, converts the text from the ANSI to the OEM code page and writes
// it to the stream as one block. 1: written completely (also an empty text). 0: the
// write failed. Every caller ignores the result: on the message stream a lost text is
// lost; on the list stream the writer itself acts on it (below).
int fprintfANSI2OEM(FILE *stream, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// The same for a text formatted already, len bytes and a terminator: converted in place,
// so text is changed, and written as one block.
int write_ansi_text(FILE *stream, char *text, size_t len);
// The run's list is UTF-8: calculate with --utf8 writes one, and a check reads one whose
// identifier line is marked so. From then on the writer sends text for a file or a pipe
// as UTF-8, converted from the ANSI code page (on POSIX the names' own bytes), while a
// console keeps the OEM code page; and a name holding a byte above 127 takes the long
// form of an entry, whose quotes don't depend on how many bytes a character takes. Set
// on the main thread before the list's first byte; a test may turn it off again.
void set_utf8_lists(bool on = true);
bool utf8_lists();
// After a run's summary, on the message stream: how many names the run met that the ANSI
// code page can't spell (Windows without --utf8), which --utf8 would have listed.
// Nothing when there were none, and nothing in a quiet check.
void write_names_hint();
// A buffer of paths, or of a text made of them, that UTF-8 mode lets grow, and its room.
struct TextRoom {
    char *text;
    size_t room;
    bool grown;  // the long buffer: UTF-8 mode's limits hold for what it takes
};
// The long buffers only UTF-8 mode needs come from the heap at their first use and are
// kept for the run, so that a run in the ANSI code page keeps the small address space it
// always ran in. grow: the run needs the long one (the caller knows it is in UTF-8 mode);
// then *slot, long_room bytes, taken into it at its first use. Otherwise, or without the
// memory, the caller's short buffer (short_room bytes; nullptr and 0 where there is
// none), and the short limits with it. Main thread only.
TextRoom utf8_room(bool grow, char **slot, size_t long_room, char *short_text, size_t short_room);
// The run goes on in UTF-8 mode: its lists are UTF-8 (set_utf8_lists) and so are the
// names it hands the host (host_use_utf8_names), start_directory rewritten to match.
// For good: nothing turns it off.
void enter_utf8_mode();
// The same for the few texts that go out without the code-page conversion (the break
// message, the directory switcher's messages): formatted and written as one block.
int write_unconverted(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The list stream (standard output) is written only through fprintfANSI2OEM and
// write_list_text. The first of its texts that can't be written whole, or a flush of it
// that fails, is a failed run: "\n\acan't write the list : " and the reason go to the
// message stream, the stream is cut off so that no further byte reaches the list's file
// (a list with a hole never ends like a complete one), and the run finishes with -1; a
// finish already under way ends with -1 itself. Nothing is written to it after that.
// Writes text unconverted. 1: written. 0: not (the list has failed).
int write_list_text(const char *text);
// Writes out what the list stream holds and then text, unconverted, from a finish that
// must not wait for a reader that has stalled: at most ms milliseconds. 1: written. 0: not;
// a write that failed fails the list as above, a reader that took nothing in time only
// leaves the list cut where it stopped.
int write_list_text_within(const char *text, unsigned ms);
// Writes out what the list stream holds. 0: all of the list so far reached its file.
// 1: the list has failed.
int flush_list_stream();
bool list_stream_failed();
// The run's very end, after its last text: under --quiet each stream that got text ends
// with a line break; otherwise, when standard error is a terminal, the last line on it
// gets one. Files and pipes of other runs keep their bytes.
void end_last_line();
// Given host_start_streams' result: a closed standard output or standard error is a
// set-up failure, reported on the other one if it is open; the run finishes with -1.
void check_standard_streams(unsigned closed);

// Held text: from hold_text_begin on, every text for standard output and standard
// error is kept, in its order, instead of written; a text that is exactly held_marker
// (for standard output) stands for a result decided later. hold_text_end writes it all
// out as it would have gone, with held(i) in the place of the i-th marker. The finish
// ends a hold itself, so no text is lost. held_text_size: the bytes kept.
extern const char held_marker[];
void hold_text_begin(void (*held)(unsigned index));
void hold_text_end();
bool text_is_held();
size_t held_text_size();

// The writer's own write of a text that waited in the pipeline's queue (jobs/jobs.h): as
// fprintfANSI2OEM writes its converted text, the list's failure rule included; handed to
// jobs_start.
int write_queued_text(FILE *stream, const char *text, size_t length);

// ---- JSON lines (json.cpp) -----------------------------------------------------------

// When the run started, by host_milliseconds: main sets it, the summary line's duration
// counts from it.
extern uint64_t run_started_ms;
// One object: json_begin, its fields in order, json_end, which writes it with its line
// break on the list stream (write_list_text, queued behind files still being read).
// Main thread only: one line is put together at a time.
void json_begin();
// A text of the host (a name, a path), as UTF-8. Bytes that are no UTF-8 stand as U+FFFD,
// and a second field, key with "_hex", gives the text's bytes in hexadecimal.
void json_text(const char *key, const char *value);
// An ASCII word of the program's own ("ok", "can't open").
void json_word(const char *key, const char *ascii);
void json_number(const char *key, long long value);
// A CRC as the list writes it: 8 upper-case hexadecimal digits, as a string.
void json_checksum(const char *key, uint32_t crc);
// 1: written. 0: not (no memory for the line, or the list has failed).
int json_end();
// The status a process ending with status shows its caller: on POSIX its low 8 bits.
long long json_exit_status(int status);
// The "duration_ms" field: milliseconds since run_started_ms.
void json_write_duration();

// Makes path (a directory; empty means the current one) the working directory, drive
// included, and proves it by reading the working directory back.
// 0: reached (or no directory part). 1: not; a message went to standard error.
int switch_to_path(const char *path);
// The working directory, as long as the host's may be, in memory of the heap (std::free
// it), for a caller that goes back there after it switched away. nullptr: no memory, or
// it can't be read.
char *working_directory_copy();
// Counts the moves of the directory whose files come next: every switch_to_path (a
// failed one too, which may have moved), and every directory record entered by handles.
// What was learned of a directory's names is learned again after one.
extern unsigned long directory_changes;
// The full path switch_to_path(name) would enter from the directory base (a full path as
// the working directory reads back), told by text alone, for a walk that enters
// directories by handle and leaves the working directory where it is. name is one bare
// name, not "." or "..". 0: full (size bytes: path_buffer_size, or in UTF-8 mode the
// host's limit and its terminator) holds it with its separator, as switch_to_path(full)
// resolves it too. 1: it can't be resolved; the switcher's message went to standard
// error, as switch_to_path(name) from base would write it.
int switch_path_from(const char *base, const char *name, char *full, size_t size);
