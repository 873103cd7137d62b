// The check of one file entry: name, size and checksum from the line, the file looked up
// and checksummed in the working directory, one result on standard output, the counts.
// It never changes directory, and it opens only files in the working directory.
#include <cstring>

#include "app/app.h"
#include "crc/crc.h"
#include "listing/listing.h"
#include "verify/verify_impl.h"

namespace {

// Files only, hidden and system ones included: read-only, hidden, system, archive. A file
// found is opened next. The name is the name of one file, never a pattern: on POSIX "*"
// and "?" are bytes a name may hold.
constexpr unsigned entry_search_mask = 0x27 | search_to_read | search_exact_name;

// "\n", the quoted name (at most 261 characters; the padding reaches only 70), "| ".
constexpr unsigned prefix_size = 1 + (path_buffer_size + 1) + 2 + 1;

bool is_decimal(char c) { return c >= '0' && c <= '9'; }

// A number wider than 32 bits keeps its low 32 bits, like the sizes the list holds.
uint32_t decimal_value(const char *s) {
    uint32_t v = 0;
    for (; is_decimal(*s); ++s) v = v * 10u + static_cast<uint32_t>(*s - '0');
    return v;
}

uint32_t hex_value(const char *s) {
    uint32_t v = 0;
    for (;; ++s) {
        if (is_decimal(*s))
            v = (v << 4) | static_cast<uint32_t>(*s - '0');
        else if (*s >= 'A' && *s <= 'F')
            v = (v << 4) | static_cast<uint32_t>(*s - 'A' + 10);
        else
            return v;
    }
}

// An entry names a file beside the list's directory record. A name with a path in it
// would have the check open any file on the machine, so it is never handed to the host.
// A backslash separates only where the host says so: on POSIX it is a byte of the name,
// as the listing wrote it.
bool names_a_path(const char *name) {
    if (std::strchr(name, '/')) return true;
    if (host_traits.separator == '\\' && std::strchr(name, '\\')) return true;
    return host_traits.has_drives && std::strchr(name, ':');
}

// Parses the entry; 1 when the line is no file entry.
int parse_entry(char *name, uint32_t *size, uint32_t *crc) {
    unsigned n = next_token(name);
    if (n == 0) return 1;
    if (!std::strchr(name, '.')) {
        // A short-form entry has its name part and extension apart; a name without an
        // extension stands with the lone dot of its empty one.
        unsigned m = next_token(token_buffer);
        if (m == 0) return 1;
        // Too long for any name the host can hold: passed over like a line that is no
        // entry, never cut to some other name.
        if (n + m > path_buffer_size - 1) return 1;
        std::memcpy(name + n, token_buffer, m + 1);
        if (!std::strchr(name, '.')) return 1;
    }
    if (next_token(token_buffer) == 0 || is_number_token(token_buffer) == 0 ||
        !is_decimal(token_buffer[0]))
        return 1;
    *size = decimal_value(token_buffer);
    // Every token that passes the number test begins with a hexadecimal digit.
    if (next_token(token_buffer) == 0 || is_number_token(token_buffer) == 0) return 1;
    *crc = hex_value(token_buffer);
    return 0;
}

}  // namespace

int check_entry(EntryMode mode) {
    char name[path_buffer_size];
    uint32_t listed_size = 0, listed_crc = 0;
    if (parse_entry(name, &listed_size, &listed_crc) != 0) return 1;

    char prefix[prefix_size];
    if (is_short_name(name)) {
        std::snprintf(prefix, sizeof prefix, "\n%-40s| ", name);
    } else {
        char quoted[path_buffer_size + 2];
        std::snprintf(quoted, sizeof quoted, "\"%s\"", name);
        std::snprintf(prefix, sizeof prefix, std::strlen(quoted) <= 39 ? "\n%-40s| " : "\n%-70s| ",
                      quoted);
    }

    const RunOptions &o = run_options;
    RunCounters &c = run_counters;
    ++c.files;

    bool found = false;
    uint32_t dir_size = 0;
    bool dir_large = false;  // 4 GiB or more: a size of 0 is no empty file
    ReadHandle file{};
    bool opened = false;
    if (mode == directory_lost) {
        // Even a file of that name here is not the listed one: the list's directory is gone.
    } else if (names_a_path(name)) {
        // Reported like a file that can't be opened: an error, not a change.
        fprintfANSI2OEM(stdout, "%scan't open\a", prefix);
        ++c.errors;
        return 1;
    } else {
        DirSearch s{};
        int r = dir_search_begin(&s, name, entry_search_mask);
        if (r == search_failed) {
            // The look-up itself failed (no descriptor or memory left, access denied):
            // whether the file is there is unknown, so it is an error, not a deletion.
            fprintfANSI2OEM(stdout, "%scan't open\a", prefix);
            ++c.errors;
            return 1;
        }
        if (r == 0) {
            found = true;
            dir_size = s.entry.size;
            dir_large = s.entry.large;
            // The file found, and no other that takes its name before the open.
            opened = open_entry(&s, &file) == 0;
            dir_search_end(&s);
        }
    }
    if (!found) {
        if (!o.suppress_deleted)
            fprintfANSI2OEM(stdout, mode == directory_lost ? "%sdirectory lost\a" : "%sdeleted\a",
                            prefix);
        if (o.deleted_not_changed) return 0;
        ++c.changed;
        return 2;
    }

    if (!opened) {
        fprintfANSI2OEM(stdout, "%scan't open\a", prefix);
        ++c.errors;
        return 1;
    }
    uint32_t crc = 0;
    if (dir_size != 0 || dir_large) {
        uint32_t real_length = 0;
        if (checksum_stream(&file, &crc, &real_length) != 0) {
            fprintfANSI2OEM(stdout, "%scan't read\a", prefix);
            close_read(&file);
            ++c.errors;
            return 1;
        }
        if (real_length != dir_size)
            fprintfANSI2OEM(stdout, "\tWARN! real file size differ from directory one: %lu !\a",
                            static_cast<unsigned long>(real_length));
    }
    // The file was only read, and all of it is in crc: how the close goes changes nothing.
    close_read(&file);

    if (dir_size != listed_size) {
        if (!o.suppress_size)
            fprintfANSI2OEM(stdout, "%sSIZE:%-10lu\a", prefix, static_cast<unsigned long>(dir_size));
        ++c.changed;
        return 2;
    }
    if (crc != listed_crc) {
        // No option hides it: a change of content at the same size is what the check is for.
        fprintfANSI2OEM(stdout, "%sCRC:%08lX\a ", prefix, static_cast<unsigned long>(crc));
        ++c.changed;
        return 2;
    }
    if (!o.suppress_equal) fprintfANSI2OEM(stdout, "%sok", prefix);
    return 0;
}
