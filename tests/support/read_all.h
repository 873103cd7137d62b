// Test helper: the rest of an open file's content, read through the host's read_chunk in
// pieces of the given size (a small one makes a test cross many reads).
#pragma once

#include <string>

#include "host/host.h"

inline std::string read_all(ReadHandle *h, size_t piece = 64) {
    std::string got;
    char buf[64];
    if (piece > sizeof buf) piece = sizeof buf;
    size_t n = 0;
    while (read_chunk(h, buf, piece, &n) == read_data) got.append(buf, n);
    return got;
}
