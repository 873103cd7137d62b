// UTF-8 names on POSIX: the names are the file system's own bytes in either mode, so
// the mode changes nothing here but the limits of paths (names.cpp).
#include <fnmatch.h>

#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "host/host_impl.h"
#include "host/posix/posix_impl.h"

void backend_use_utf8_names(char *start, unsigned size) {
    // A start too long for the run's first read of it: the one noted at the start.
    const char *noted = noted_long_start();
    if (!start || start[0] || !noted) return;
    const size_t n = std::strlen(noted);
    if (n + 1 <= size && n <= long_path_size - 2) std::memcpy(start, noted, n + 1);
}

uint32_t host_names_outside_code_page() { return 0; }

unsigned host_oem_codepage() { return 0; }

size_t host_write_text(FILE *stream, const char *text, size_t len) { return std::fwrite(text, 1, len, stream); }

bool name_pattern_matches(const char *pattern, const char *text, bool path) {
    return fnmatch(pattern, text, path ? FNM_PATHNAME : 0) == 0;
}
