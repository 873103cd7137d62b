// Splitting and merging of paths, the same on every host but for which bytes separate
// and whether a drive part exists, and the small text rules of names and words. Pure
// text work: nothing here touches the file system.
#include <cstring>

#include "host/host.h"

bool same_word(const char *a, const char *b) {
    for (; *a && *b; ++a, ++b)
        if (ascii_upper(*a) != ascii_upper(*b)) return false;
    return *a == *b;
}

bool is_separator(char c) { return c == '/' || (host_traits.separator == '\\' && c == '\\'); }

namespace {

void copy_part(char *dst, const char *begin, const char *end) {
    size_t n = static_cast<size_t>(end - begin);
    if (n > path_part_limit) n = path_part_limit;
    std::memcpy(dst, begin, n);
    dst[n] = '\0';
}

}  // namespace

void split_path(const char *path, PathParts *parts) {
    parts->drive[0] = parts->dir[0] = parts->name[0] = parts->ext[0] = '\0';
    size_t len = std::strlen(path);
    if (len > path_buffer_size) len = path_buffer_size;
    const char *end = path + len;

    const char *p = path;
    if (host_traits.has_drives && len >= 2 && path[1] == ':' &&
        !host_is_lead_byte(static_cast<unsigned char>(path[0]))) {
        parts->drive[0] = path[0];
        parts->drive[1] = ':';
        parts->drive[2] = '\0';
        p += 2;
    }

    // One pass that steps over double-byte characters, so a trail byte is never taken
    // for a separator or a dot. No code page has a lead byte below 0x80: the pass asks
    // the host only about the others (it splits every file name of a listing).
    const char *last_sep = nullptr;
    const char *last_dot = nullptr;
    for (const char *q = p; q < end; ++q) {
        const unsigned char c = static_cast<unsigned char>(*q);
        if (c >= 0x80 && q + 1 < end && host_is_lead_byte(c)) {
            ++q;
            continue;
        }
        if (is_separator(*q)) {
            last_sep = q;
            last_dot = nullptr;
        } else if (*q == '.') {
            last_dot = q;
        }
    }
    const char *final_part = last_sep ? last_sep + 1 : p;
    const size_t final_len = static_cast<size_t>(end - final_part);
    if ((final_len == 1 && final_part[0] == '.') || (final_len == 2 && final_part[0] == '.' && final_part[1] == '.')) {
        copy_part(parts->dir, p, end);
        return;
    }
    if (last_sep) copy_part(parts->dir, p, last_sep + 1);
    if (last_dot) {
        copy_part(parts->name, final_part, last_dot);
        copy_part(parts->ext, last_dot, end);
    } else {
        copy_part(parts->name, final_part, end);
    }
}

void merge_path(char *out, const char *drive, const char *dir, const char *name,
                const char *ext) {
    size_t n = 0;
    const size_t cap = path_buffer_size - 1;
    auto put = [&](char c) {
        if (n < cap) out[n++] = c;
    };
    auto put_text = [&](const char *s) {
        while (*s) put(*s++);
    };
    if (drive && drive[0]) {
        put(drive[0]);
        put(':');
    }
    if (dir && dir[0]) {
        put_text(dir);
        char last = dir[std::strlen(dir) - 1];
        if (last != '\\' && last != '/') put(host_traits.separator);
    }
    if (name) put_text(name);
    if (ext && ext[0]) {
        if (ext[0] != '.') put('.');
        put_text(ext);
    }
    out[n] = '\0';
}

bool is_device_name(const char *name) {
    // Windows drops the trailing dots and blanks of a name, and takes a device name
    // with any extension (and blanks before it) for the device as well.
    size_t end = std::strlen(name);
    while (end > 0 && (name[end - 1] == '.' || name[end - 1] == ' ')) --end;
    const char *dot = static_cast<const char *>(std::memchr(name, '.', end));
    if (dot) end = static_cast<size_t>(dot - name);
    while (end > 0 && name[end - 1] == ' ') --end;
    if (end < 3 || end > 7) return false;
    char base[8];
    for (size_t i = 0; i < end; ++i) base[i] = ascii_upper(name[i]);
    base[end] = '\0';
    static const char *const devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char *d : devices)
        if (std::strcmp(base, d) == 0) return true;
    if (end != 4 || (std::strncmp(base, "COM", 3) != 0 && std::strncmp(base, "LPT", 3) != 0))
        return false;
    // The port's number: 1 to 9, or the superscript digits of code page 1252.
    unsigned char n = static_cast<unsigned char>(base[3]);
    return (n >= '1' && n <= '9') || n == 0xB9 || n == 0xB2 || n == 0xB3;
}
