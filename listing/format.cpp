// The records of a checksum list, byte for byte, and the test of which names fit its
// fixed columns. Pure formatting: nothing here opens a file, walks a directory or
// touches a counter.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "app/app.h"
#include "listing/listing.h"
#include "listing/listing_impl.h"

namespace {

bool has_high_byte(const char *text) {
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c; ++c)
        if (*c > 127) return true;
    return false;
}

bool parts_are_short(const PathParts &p) {
    // In a UTF-8 list the fixed columns would count bytes where a reader sees characters:
    // such a name is quoted, whatever the encoding takes of it.
    if (utf8_lists() && (has_high_byte(p.name) || has_high_byte(p.ext))) return false;
    if (std::strlen(p.name) > 8 || std::strpbrk(p.name, "=. +")) return false;
    size_t n = std::strlen(p.ext);
    if (n > 4 || std::strpbrk(p.ext, "= +")) return false;
    // The dot that begins the extension is its own; any further one is not.
    if (n > 1 && std::strchr(p.ext + 1, '.')) return false;
    return true;
}

// A byte below 0x20 (a line feed would end the record and could forge the next), a
// double quote (it ends a quoted name) or, where it separates, a backslash.
bool refused_byte(unsigned char c, bool backslash_separates) {
    return c < 0x20 || c == '"' || (backslash_separates && c == '\\');
}

// UTF-8 takes at most three bytes for a byte of the ANSI code page.
constexpr unsigned any_length = 3 * path_buffer_size;

// True when a UTF-8 list can hold text (valid UTF-8 on POSIX) in at most limit bytes.
bool fits_utf8(const char *text, unsigned limit) {
    char utf8[any_length + 1];
    if (limit <= any_length) return ansi_to_utf8(text, utf8, limit + 1) == text_converted;
    // A path of UTF-8 mode, as long as the host's: asked once a run.
    char *room = static_cast<char *>(std::malloc(static_cast<size_t>(limit) + 1));
    const bool ok = room && ansi_to_utf8(text, room, limit + 1) == text_converted;
    std::free(room);
    return ok;
}

bool fits(const char *text, bool backslash_separates, unsigned utf8_limit = any_length) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
        if (refused_byte(*p, backslash_separates)) return false;
    if (!utf8_lists()) return true;
    // The Win32 search spells each character the ANSI code page lacks "?", which no
    // Windows name holds: that is not the file's name, and a UTF-8 list, made to carry
    // the real one, gets no such stand-in.
    if (host_traits.is_win32 && std::strchr(text, '?')) return false;
    return fits_utf8(text, utf8_limit);
}

}  // namespace

bool is_short_name(const char *name) {
    PathParts p;
    split_path(name, &p);
    return parts_are_short(p);
}

// A UTF-8 list says so behind the version, which every reader leaves unread, and so does
// a list whose entries hold times (after UTF-8, where older readers look for that).
void write_identifier_record(FILE *out) {
    if (list_form != form_list) {
        form_write_head(out);
        return;
    }
    fprintfANSI2OEM(out, "%s %d%s%s%s", "CRC32_IDENTIFIER", 1032, utf8_lists() ? " UTF-8" : "",
                    run_options.times ? " " : "", run_options.times ? times_mark : "");
}

void write_base_records(FILE *list, FILE *messages, const char *base) {
    if (list_form == form_list) fprintfANSI2OEM(list, "\nBaseDirectory \"%s\"", base);
    fprintfANSI2OEM(messages, "\nBaseDirectory : \"%s\"", base);
}

void write_directory_record(FILE *out, const char *relative) {
    // The other forms name each file's directory in the file's own line.
    if (list_form != form_list) return;
    fprintfANSI2OEM(out, "\nDirectory \"%s\"", relative);
}

namespace {

char *put_padded(char *out, const char *s, size_t width) {
    size_t n = std::strlen(s);
    std::memcpy(out, s, n);
    for (out += n; n < width; ++n) *out++ = ' ';
    return out;
}

// As "%10lu".
char *put_size(char *out, uint32_t size) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + size % 10);
        size /= 10;
    } while (size);
    for (int i = n; i < 10; ++i) *out++ = ' ';
    while (n) *out++ = digits[--n];
    return out;
}

// The longest head: the long form with a name and an extension of a part's limit each.
constexpr size_t head_limit = 2 + 2 * path_part_limit + 2 + 10 + 1;

// The head, "\n%-8s%-5s%10lu " or "\n\"%s%s\"\t%10lu ", into out (head_limit bytes), by
// hand: it is formatted for every file. Returns its end.
char *put_entry_head(char *out, const char *name, uint32_t size) {
    PathParts p;
    split_path(name, &p);
    // A name without an extension stands with a lone dot, so a reader still finds
    // the two fields of the short form and the host still finds the file.
    const char *ext = p.ext[0] ? p.ext : ".";
    *out++ = '\n';
    if (parts_are_short(p)) {
        // Left alignment always pads with blanks.
        out = put_padded(out, p.name, 8);
        out = put_padded(out, ext, 5);
    } else {
        *out++ = '"';
        out = put_padded(out, p.name, 0);
        out = put_padded(out, ext, 0);
        *out++ = '"';
        *out++ = '\t';
    }
    out = put_size(out, size);
    *out++ = ' ';
    return out;
}

}  // namespace

void write_entry_with(FILE *out, const char *name, uint32_t size, const char *rest) {
    // As write_entry_head, with what follows the head in the same text.
    char text[head_limit + 64];
    char *end = put_entry_head(text, name, size);
    size_t n = std::strlen(rest);
    if (n >= sizeof text - static_cast<size_t>(end - text)) {
        *end = '\0';
        fprintfANSI2OEM(out, "%s%s", text, rest);
        return;
    }
    std::memcpy(end, rest, n + 1);
    write_ansi_text(out, text, static_cast<size_t>(end - text) + n);
}

size_t format_entry_head(char *out, const char *name, uint32_t size) {
    char *end = put_entry_head(out, name, size);
    *end = '\0';
    return static_cast<size_t>(end - out);
}

void write_entry_head(FILE *out, const char *name, uint32_t size) {
    char text[head_limit + 1];
    char *end = put_entry_head(text, name, size);
    *end = '\0';
    write_ansi_text(out, text, static_cast<size_t>(end - text));
}

void write_summary(FILE *out) {
    const RunCounters &c = run_counters;
    fprintfANSI2OEM(out, "\n_______________________\n|Files\t\t%lu\n|Dirs\t\t%lu\n|Errors\t\t%lu",
                    static_cast<unsigned long>(c.files), static_cast<unsigned long>(c.dirs),
                    static_cast<unsigned long>(c.errors));
}

// A file's name is one token of its entry, which a reader takes only up to 259 bytes.
bool name_fits_list(const char *name) {
    return fits(name, host_traits.separator == '\\', path_length_limit);
}

// Directory records join their names with backslashes, and every reader splits them there.
bool directory_name_fits_list(const char *name) { return fits(name, true); }

// A base directory, in UTF-8 mode as long as the host's paths.
bool path_fits_list(const char *path) { return fits(path, false, std::max(any_length, host_path_limit())); }

void escape_name(const char *name, char *out, unsigned size) {
    static const char hex[] = "0123456789ABCDEF";
    if (size == 0) return;
    // A name that is no UTF-8 can't be shown in a UTF-8 message as it is.
    const bool high = utf8_lists() && !fits_utf8(name, any_length);
    unsigned n = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) {
        // Backslashes too, wherever they are allowed: the escapes must read one way only.
        if (refused_byte(*p, true) || (high && *p > 127)) {
            if (n + 4 >= size) break;
            out[n++] = '\\';
            out[n++] = 'x';
            out[n++] = hex[*p >> 4];
            out[n++] = hex[*p & 0xF];
        } else {
            if (n + 1 >= size) break;
            out[n++] = static_cast<char>(*p);
        }
    }
    out[n] = '\0';
}
