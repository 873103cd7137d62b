// The check of one file entry: name, size and checksum from the line, the file looked up
// and checksummed in the working directory, one result on standard output, the counts.
// It never changes directory, and it opens only files in the working directory.
#include <cstring>

#include "app/app.h"
#include "crc/crc.h"
#include "listing/listing.h"
#include "verify/verify_impl.h"

namespace {

// Files only, hidden and system ones included. A file found is opened next. The name is the name of one file, never a pattern: on POSIX "*"
// and "?" are bytes a name may hold.
constexpr unsigned entry_search_mask = files_mask | search_to_read | search_exact_name;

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

}  // namespace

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

int look_up_entry(const char *name, DirEntry *found, ReadHandle *file, bool *opened) {
    if (names_a_path(name)) return 1;
    DirSearch s{};
    int r = dir_search_begin(&s, name, file ? entry_search_mask : entry_search_mask & ~search_to_read);
    if (r != 0) return r;
    *found = s.entry;
    // The file found, and no other that takes its name before the open.
    if (file) *opened = open_entry(&s, file) == 0;
    dir_search_end(&s);
    return 0;
}

// "\n", the quoted name (at most 261 characters; the padding reaches only 70), "| ".
void format_prefix(const char *name, char *prefix) {
    if (is_short_name(name)) {
        std::snprintf(prefix, prefix_size, "\n%-40s| ", name);
    } else {
        char quoted[path_buffer_size + 2];
        std::snprintf(quoted, sizeof quoted, "\"%s\"", name);
        std::snprintf(prefix, prefix_size, std::strlen(quoted) <= 39 ? "\n%-40s| " : "\n%-70s| ",
                      quoted);
    }
}

int check_entry(EntryMode mode) {
    char name[path_buffer_size];
    uint32_t listed_size = 0, listed_crc = 0;
    if (parse_entry(name, &listed_size, &listed_crc) != 0) return 1;

    char prefix[prefix_size];
    format_prefix(name, prefix);
    // A result names the file as the disk spells it once it is found.
    char shown[path_buffer_size];
    entry_name_shown(name, shown);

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
        write_result(prefix, shown, result_cant_open, 0);
        ++c.errors;
        return 1;
    } else {
        DirEntry e;
        int r = look_up_entry(name, &e, &file, &opened);
        if (r == search_failed) {
            // The look-up itself failed (no descriptor or memory left, access denied):
            // whether the file is there is unknown, so it is an error, not a deletion.
            write_result(prefix, shown, result_cant_open, 0);
            ++c.errors;
            return 1;
        }
        if (r == 0) {
            found = true;
            dir_size = e.size;
            dir_large = e.large;
            std::memcpy(shown, e.name, sizeof shown);
            new_files_note_found(e.name);
        }
    }
    if (!found) {
        if (!o.suppress_deleted)
            write_result(prefix, shown, mode == directory_lost ? result_directory_lost : result_deleted, 0);
        if (o.deleted_not_changed) return 0;
        ++c.changed;
        return 2;
    }

    if (!opened) {
        write_result(prefix, shown, result_cant_open, 0);
        ++c.errors;
        return 1;
    }
    uint32_t crc = 0;
    if (dir_size != 0 || dir_large) {
        uint32_t real_length = 0;
        if (checksum_stream(&file, &crc, &real_length) != 0) {
            write_result(prefix, shown, result_cant_read, 0);
            close_read(&file);
            ++c.errors;
            return 1;
        }
        if (real_length != dir_size)
            write_problem("\tWARN! real file size differ from directory one: %lu !\a",
                          static_cast<unsigned long>(real_length));
    }
    // The file was only read, and all of it is in crc: how the close goes changes nothing.
    close_read(&file);

    if (dir_size != listed_size) {
        if (!o.suppress_size) write_result(prefix, shown, result_size, dir_size);
        ++c.changed;
        return 2;
    }
    if (crc != listed_crc) {
        // No option hides it: a change of content at the same size is what the check is for.
        write_result(prefix, shown, result_crc, crc);
        ++c.changed;
        return 2;
    }
    if (!o.suppress_equal) write_result(prefix, shown, result_ok, 0);
    return 0;
}
