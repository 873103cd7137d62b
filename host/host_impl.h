// What the shared host files (path.cpp, text.cpp) need of the backend. For host/ only.
#pragma once

#include <cstdio>

#include "host/host.h"

// Opens an existing file for reading untranslated bytes, refusing anything that is not a
// regular file (a directory, FIFO, socket or device), without blocking on it. text: the
// stream will be read as a list, byte by byte; otherwise it is a checksummed file, which
// the Win32 backend reads through this stream (POSIX reads those by descriptor).
FILE *backend_open_read(const char *name, bool text);
// Opens a file for writing untranslated bytes (the null device).
FILE *backend_open_write(const char *name);
// Closes every ReadHandle still open: the end of a run closes every file.
void backend_close_reads();

// Break events. The backend starts its source of events once (true: running) and, for
// each event, asks take_break what to do: nullptr drops it; otherwise the handler is to
// run on a thread of the event's own (or, where the backend can't have one, on the thread
// that took the event: a break that is taken late beats one that is lost). The default
// action never returns.
bool backend_watch_breaks();
BreakHandler take_break(int route);
// The raw work lock; breaks.cpp keeps track of who holds it.
void backend_lock();
void backend_unlock();

// True when the final component of name ends in ".BAT" or ".CMD", in any case: the names
// the command interpreter runs.
bool is_batch_name(const char *name);
