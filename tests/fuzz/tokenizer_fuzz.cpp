// Fuzzes the list line tokenizer: any piece of a line, up to the 511 bytes a list read
// hands over, split into tokens until none is left, each token put to the number test.
// Aborts when a token overruns its buffer, the position passes the line's end, a token
// holds a byte no token may hold, or the number test passes what the entry check can't parse.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "verify/verify_impl.h"

namespace {

// A piece of a list line is at most this long (the list is read in 512-byte pieces).
constexpr size_t max_piece = list_piece_size - 1;

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t n = size < max_piece ? size : max_piece;
    // Bytes behind the terminator are no separators, so a tokenizer that reads past the
    // end of the line shows as a position past it.
    std::memset(line_buffer, 'x', sizeof line_buffer);
    std::memcpy(line_buffer, data, n);
    line_buffer[n] = '\0';
    const unsigned end = static_cast<unsigned>(std::strlen(line_buffer));
    line_position = 0;

    char token[path_buffer_size + 64];
    // Every token but an empty quoted one moves the position on, so a line of at most 511
    // bytes has fewer tokens than bytes; more calls than that means it stands still.
    for (unsigned calls = 0;; ++calls) {
        if (calls > end + 1) std::abort();
        std::memset(token, 'y', sizeof token);
        unsigned before = line_position;
        unsigned length = next_token(token);
        if (line_position > end || line_position < before) std::abort();
        if (length >= path_buffer_size || std::strlen(token) != length) std::abort();
        if (length == 0) {
            // The end of the line, or an empty quoted token, which callers take alike.
            if (line_position == end || before == end) break;
            if (line_position == before) std::abort();
            continue;
        }
        if (line_position <= before) std::abort();
        // A token is a stretch of the line it came from: no control byte in it, and a
        // blank only inside quotes.
        for (unsigned i = 0; i < length; ++i)
            if (static_cast<unsigned char>(token[i]) < 0x20) std::abort();
        if (!std::strstr(line_buffer + before, token)) std::abort();

        unsigned number = is_number_token(token);
        if (number != 0 && number != length) std::abort();
        // The entry check parses any size or checksum that passes from its first digit.
        if (number != 0 && !hex_digit(token[0])) std::abort();
    }
    return 0;
}
