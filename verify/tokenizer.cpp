// Splits one list line into tokens, and tells whether a token is a number of the list.
// Works on the shared line state only: it never reads a file and never writes to
// either stream.
#include <cstring>

#include "verify/verify_impl.h"

namespace {
char short_line[line_buffer_size];
}  // namespace
char *line_buffer = short_line;
unsigned line_buffer_room = line_buffer_size;
unsigned line_position;
char token_buffer[path_buffer_size];

unsigned next_token(char *dest) { return next_token_into(dest, path_buffer_size); }

unsigned next_token_into(char *dest, unsigned size) {
    const unsigned char *line = reinterpret_cast<const unsigned char *>(line_buffer);
    unsigned p = line_position;
    while (line[p] >= 0x01 && line[p] <= 0x20) ++p;

    unsigned start, end;
    if (line[p] == '"') {
        start = ++p;
        while (line[p] >= 0x20 && line[p] != '"') ++p;
    } else {
        start = p;
        while (line[p] > 0x20) ++p;
    }
    end = p;
    // A closing quote or separator is consumed; the line's own terminator never is, so
    // every call after the last token finds the end again.
    if (line[p] != '\0') ++p;

    unsigned length = end - start;
    if (length > size - 1) {
        // No buffer holds it, and a cut token would name some other file or directory:
        // the rest of the line is passed over instead.
        dest[0] = '\0';
        line_position = static_cast<unsigned>(std::strlen(line_buffer));
        return 0;
    }
    std::memcpy(dest, line_buffer + start, length);
    dest[length] = '\0';
    line_position = p;
    return length;
}

unsigned is_number_token(const char *token) {
    unsigned n = static_cast<unsigned>(std::strlen(token));
    if (n == 0) return 0;
    for (unsigned i = 0; i < n; ++i) {
        char c = token[i];
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) continue;
        // A number may carry one marker behind its digits: 'H' for hexadecimal, or ':'.
        if (i == n - 1 && n >= 2 && (c == 'H' || c == ':')) continue;
        return 0;
    }
    return n;
}
