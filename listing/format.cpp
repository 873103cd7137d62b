// The records of a checksum list, byte for byte, and the test of which names fit its
// fixed columns. Pure formatting: nothing here opens a file, walks a directory or
// touches a counter.
#include <cstring>

#include "app/app.h"
#include "listing/listing.h"
#include "listing/listing_impl.h"

namespace {

bool parts_are_short(const PathParts &p) {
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

bool fits(const char *text, bool backslash_separates) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
        if (refused_byte(*p, backslash_separates)) return false;
    return true;
}

}  // namespace

bool is_short_name(const char *name) {
    PathParts p;
    split_path(name, &p);
    return parts_are_short(p);
}

void write_identifier_record(FILE *out) { fprintfANSI2OEM(out, "%s %d", "CRC32_IDENTIFIER", 1032); }

void write_base_records(FILE *list, FILE *messages, const char *base) {
    fprintfANSI2OEM(list, "\nBaseDirectory \"%s\"", base);
    fprintfANSI2OEM(messages, "\nBaseDirectory : \"%s\"", base);
}

void write_directory_record(FILE *out, const char *relative) {
    fprintfANSI2OEM(out, "\nDirectory \"%s\"", relative);
}

void write_entry_with(FILE *out, const char *name, uint32_t size, const char *rest) {
    PathParts p;
    split_path(name, &p);
    const char *ext = p.ext[0] ? p.ext : ".";
    unsigned long shown = size;
    // As write_entry_head, with what follows the head in the same text.
    if (parts_are_short(p))
        fprintfANSI2OEM(out, "\n%-8s%-5s%10lu %s", p.name, ext, shown, rest);
    else
        fprintfANSI2OEM(out, "\n\"%s%s\"\t%10lu %s", p.name, ext, shown, rest);
}

void write_entry_head(FILE *out, const char *name, uint32_t size) {
    PathParts p;
    split_path(name, &p);
    // A name without an extension stands with a lone dot, so a reader still finds
    // the two fields of the short form and the host still finds the file.
    const char *ext = p.ext[0] ? p.ext : ".";
    unsigned long shown = size;
    // "%-5s": left alignment always pads with blanks; a zero flag would change nothing.
    if (parts_are_short(p))
        fprintfANSI2OEM(out, "\n%-8s%-5s%10lu ", p.name, ext, shown);
    else
        fprintfANSI2OEM(out, "\n\"%s%s\"\t%10lu ", p.name, ext, shown);
}

void write_summary(FILE *out) {
    const RunCounters &c = run_counters;
    fprintfANSI2OEM(out, "\n_______________________\n|Files\t\t%lu\n|Dirs\t\t%lu\n|Errors\t\t%lu",
                    static_cast<unsigned long>(c.files), static_cast<unsigned long>(c.dirs),
                    static_cast<unsigned long>(c.errors));
}

bool name_fits_list(const char *name) { return fits(name, host_traits.separator == '\\'); }

// Directory records join their names with backslashes, and every reader splits them there.
bool directory_name_fits_list(const char *name) { return fits(name, true); }

bool path_fits_list(const char *path) { return fits(path, false); }

void escape_name(const char *name, char *out, unsigned size) {
    static const char hex[] = "0123456789ABCDEF";
    if (size == 0) return;
    unsigned n = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) {
        // Backslashes too, wherever they are allowed: the escapes must read one way only.
        if (refused_byte(*p, true)) {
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
