// The host's process and console: the start of the process and its streams, the
// terminal, break events and the work lock that keeps a finish away from files in use.
// No platform type, no platform header; the host prints nothing, it returns codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- Text to a stream -------------------------------------------------------------

// Writes len bytes of text to stream and returns what fwrite returns. In UTF-8 mode a
// console (Win32) takes the text, which is UTF-8 then, through its wide output, so every
// name shows as it is whatever the console's code page; the rest as fwrite writes it.
size_t host_write_text(FILE *stream, const char *text, size_t len);

// ---- Process start -------------------------------------------------------------------

// The output streams host_start_streams found closed, as bits of its result.
enum : unsigned { stream_out_closed = 1, stream_err_closed = 2 };

// Sets up the standard streams: both text streams, standard error unbuffered, standard
// output unbuffered on a console and, when redirected, written in 512-byte blocks from a
// buffer of its own. Call first. Where the host would hand the place of a closed standard
// stream to the next file opened (POSIX), it is filled with the null device, so neither
// the message writer's null device nor a list being read becomes standard output or
// input. A closed standard input is no failure. 0: standard output and standard error are open. Otherwise the bits of the
// ones that were closed: the program can't run without them.
unsigned host_start_streams();

// Cuts the list stream off after a write to it failed: its descriptor is pointed at the
// null device, so nothing the C library may still hold for it, nor any later write,
// reaches the list's file, not even when the process ends. 0: cut. 1: it could not be
// (the caller writes nothing more to it all the same).
int host_cut_stream(FILE *stream);

// The command line as the host handed it over, to be split by the program itself, or
// nullptr on a host whose start-up has already split it into argv.
const char *host_command_line();

// True when c is the first byte of a two-byte character in the ANSI code page.
bool host_is_lead_byte(unsigned char c);

// The full path of the program's own executable (at most 255 characters) into buf.
// 0: set. 1: the host could not tell; buf holds an empty text.
int program_path(char *buf, unsigned size);

// On POSIX an argument beginning with "/" may be an absolute path rather than an
// option: true when it holds a second "/" or names an existing file or directory.
// Always false on Win32.
bool host_slash_is_path(const char *arg);

// Ends the process with the given status, writing out what the standard streams still
// hold. Only finish_run and the message writer's failure path call it.
[[noreturn]] void host_exit(int status);

// ---- Console -------------------------------------------------------------------------

// True when the standard stream (1 output, 2 error) is a terminal: a console on Windows.
bool host_stream_is_terminal(int stream);
// The width in columns of the terminal standard error shows on; 80 when it can't tell.
unsigned host_terminal_columns();
// Milliseconds from some fixed point, never going back: for the pace of a display.
uint64_t host_milliseconds();

// Waits for one key press on the console itself (not standard input), with echo, line
// editing and Ctrl-C handling off, so Ctrl-C is read as a key. Without a console it
// returns at once. The key is returned but nobody uses it.
int read_key();

// ---- Break events --------------------------------------------------------------------

// The two routes: Ctrl-C, and Ctrl-Break with every other console event (console closed,
// log-off, shut-down; on POSIX SIGQUIT, SIGHUP and SIGTERM).
constexpr int route_ctrl_c = 2;
constexpr int route_ctrl_break = 21;

typedef void (*BreakHandler)(int route);
// Stand-ins for a route's two fixed actions, as install_break_handler takes and returns them.
BreakHandler const break_default = nullptr;
extern const BreakHandler break_ignore;
extern const BreakHandler break_error;

// Sets what a route does: a handler, break_default (end the process with 3 at once) or
// break_ignore (drop the event). Returns the previous setting, or break_error for a
// route number other than the two above or when the host's source of events can't be
// started. A delivery changes its route in the same step in which it takes the handler,
// before the handler runs on a thread of the host's own: the Ctrl-C route to
// break_ignore, so any number of Ctrl-C events close together end as one break; the
// Ctrl-Break route back to break_default, so a second such event ends the process.
BreakHandler install_break_handler(int route, BreakHandler handler);

// Writes out what stream (standard output) holds and then text, waiting at most ms
// milliseconds in all for a reader that takes nothing (a pipe, socket or terminal whose
// reader has stalled). 0: all of it went out. 1: a write failed (errno tells why).
// 2: the reader took nothing in time: the stream is cut off (host_cut_stream) and what it
// did not take is lost, but nothing failed.
int host_write_within(FILE *stream, const char *text, size_t length, unsigned ms);
