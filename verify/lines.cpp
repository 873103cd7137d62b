// A list's lines as the check reads them: in pieces, a UTF-8 mark at its start taken off,
// each converted from the list's code page to the names' and told when it can't be.
#include <cstdio>
#include <cstring>

#include "app/app.h"
#include "listing/listing.h"
#include "verify/verify_impl.h"

namespace {

ListCode list_code = list_oem;
bool at_list_start = false;
bool utf8_mark = false;
// EF BB BF, U+FEFF in UTF-8.
const char utf8_mark_bytes[] = "\xef\xbb\xbf";

}  // namespace

int line_conversion = text_converted;

void read_lines_as(ListCode code) { list_code = code; }

void read_list_from_start() {
    at_list_start = true;
    utf8_mark = false;
}

bool list_has_utf8_mark() { return utf8_mark; }

int read_list_line(FILE *f) {
    char short_piece[list_piece_size];
    char *long_piece = list_code == list_utf8 ? reader_long_piece() : nullptr;
    char *piece = line_buffer_room == long_line_size && long_piece ? long_piece : short_piece;
    const unsigned size = piece == long_piece ? long_line_size : list_piece_size;
    if (read_text_line(f, piece, size) != 0) return 1;
    // The mark is no text of the list: in any code page its bytes would end up in the
    // first token, and the identifier record would not be found.
    if (at_list_start) {
        at_list_start = false;
        const size_t mark = sizeof utf8_mark_bytes - 1;
        if (std::strncmp(piece, utf8_mark_bytes, mark) == 0) {
            std::memmove(piece, piece + mark, std::strlen(piece + mark) + 1);
            utf8_mark = true;
        }
    }
    line_conversion = text_converted;
    switch (list_code) {
    case list_oem:
        // In UTF-8 mode the names are UTF-8: an OEM code page's character takes up to
        // three bytes, which the line buffer has room for.
        if (host_utf8_names() && host_oem_codepage()) {
            line_conversion = codepage_to_ansi(host_oem_codepage(), piece, line_buffer, line_buffer_room);
            break;
        }
        // The conversion keeps the length, so the piece fits the line buffer.
        oem_to_ansi(piece, line_buffer);
        break;
    case list_utf8:
        line_conversion = utf8_to_ansi(piece, line_buffer, line_buffer_room);
        break;
    case list_codepage:
        line_conversion = codepage_to_ansi(run_options.codepage, piece, line_buffer, line_buffer_room);
        break;
    }
    line_position = 0;
    return 0;
}

bool line_names_convert(const char *name) {
    if (line_conversion == text_converted) return true;
    char page[32] = "UTF-8";
    if (list_code == list_codepage) std::snprintf(page, sizeof page, "code page %u", run_options.codepage);
    if (list_code == list_oem) std::snprintf(page, sizeof page, "code page %u", host_oem_codepage());
    switch (line_conversion) {
    case text_invalid:
        write_problem_message("\n\acan't convert name : <%s> is not valid %s", name, page);
        break;
    case text_unmapped:
        write_problem_message("\n\acan't convert name : <%s> is not in the ANSI code page", name);
        break;
    default:
        write_problem_message("\n\acan't convert name : <%s> is too long", name);
        break;
    }
    return false;
}

int lookup_keyword() {
    if (same_word(token_buffer, "BASEDIRECTORY")) return 1;
    if (same_word(token_buffer, "DIRECTORY")) return 2;
    return 0;
}
