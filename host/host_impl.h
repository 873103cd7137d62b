// What the shared host files (path.cpp, text.cpp) need of the backend. For host/ only.
#pragma once

#include <cstdio>

// Opens an existing file for reading untranslated bytes, refusing anything that is not a
// regular file (a directory, FIFO, socket or device), without blocking on it. text: the
// stream will be read as a list, byte by byte.
FILE *backend_open_read(const char *name, bool text);
// Opens a file for writing untranslated bytes (the null device).
FILE *backend_open_write(const char *name);
