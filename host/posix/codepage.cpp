// Lists that travel, on POSIX: names are the file system's bytes, taken to be UTF-8, so
// a UTF-8 list needs only the test that a name is valid UTF-8, and a list in a Windows
// code page is converted by the program's own tables (the single-byte pages) or by the C
// library's iconv (the double-byte ones). Nothing here opens a file.
#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "host/host_impl.h"

namespace {

// The bytes a sequence led by c takes, or 0 when c leads none: a continuation byte,
// the overlong leads C0 and C1, or F5 to FF, which would lie past U+10FFFF.
unsigned sequence_length(unsigned char c) {
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return 2;
    if (c >= 0xE0 && c <= 0xEF) return 3;
    if (c >= 0xF0 && c <= 0xF4) return 4;
    return 0;
}

// Strict UTF-8: no overlong form, no surrogate (a name in UTF-16 with a lone one has no
// UTF-8 form at all), nothing past U+10FFFF.
bool valid_utf8(const char *text) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p) {
        unsigned n = sequence_length(*p);
        if (n == 0) return false;
        for (unsigned i = 1; i < n; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        // The second byte's range is narrower where the lead alone can't tell.
        if ((p[0] == 0xE0 && p[1] < 0xA0) || (p[0] == 0xED && p[1] > 0x9F) ||
            (p[0] == 0xF0 && p[1] < 0x90) || (p[0] == 0xF4 && p[1] > 0x8F))
            return false;
        p += n;
    }
    return true;
}

// src's bytes into dst, cut to fit. 0: all of them. 1: cut.
int copy_cut(const char *src, char *dst, unsigned size) {
    if (size == 0) return 1;
    size_t n = std::strlen(src);
    int cut = n > size - 1 ? 1 : 0;
    if (cut) n = size - 1;
    std::memmove(dst, src, n);
    dst[n] = '\0';
    return cut;
}

// The converter of the code page asked for last: a list is read in one code page, and
// opening a converter for every line would cost more than converting it.
iconv_t converter = reinterpret_cast<iconv_t>(-1);
unsigned converter_page = 0;
bool converter_tried = false;

iconv_t converter_for(unsigned cp) {
    if (converter_tried && converter_page == cp) return converter;
    if (converter != reinterpret_cast<iconv_t>(-1)) (void)iconv_close(converter);
    // glibc, like GNU libiconv, names every Windows code page the program takes "CP" and
    // its number: CP437, CP850, CP866, CP874, CP932, CP936, CP949, CP950, CP1250 to CP1258.
    char name[16];
    std::snprintf(name, sizeof name, "CP%u", cp);
    converter = iconv_open("UTF-8", name);
    converter_page = cp;
    converter_tried = true;
    return converter;
}

}  // namespace

int ansi_to_utf8(const char *src, char *dst, unsigned size) {
    if (!valid_utf8(src)) {
        (void)copy_cut(src, dst, size);
        return text_invalid;
    }
    return copy_cut(src, dst, size) ? text_too_long : text_converted;
}

int utf8_to_ansi(const char *src, char *dst, unsigned size) {
    return copy_cut(src, dst, size) ? text_too_long : text_converted;
}

namespace {

// src in the single-byte page table as UTF-8: each byte is its own character, as Windows
// reads it, so a letter and the combining accent after it stay two.
int table_to_utf8(const uint16_t *table, const char *src, char *dst, unsigned size) {
    if (size == 0) return text_too_long;
    size_t n = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(src); *p; ++p) {
        const unsigned u = table[*p];
        if (u == 0) {
            (void)copy_cut(src, dst, size);
            return text_invalid;
        }
        char out[3];
        size_t len = 0;
        if (u < 0x80) {
            out[len++] = static_cast<char>(u);
        } else if (u < 0x800) {
            out[len++] = static_cast<char>(0xC0 | (u >> 6));
            out[len++] = static_cast<char>(0x80 | (u & 0x3F));
        } else {
            out[len++] = static_cast<char>(0xE0 | (u >> 12));
            out[len++] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out[len++] = static_cast<char>(0x80 | (u & 0x3F));
        }
        if (n + len > size - 1) {
            (void)copy_cut(src, dst, size);
            return text_too_long;
        }
        std::memcpy(dst + n, out, len);
        n += len;
    }
    dst[n] = '\0';
    return text_converted;
}

}  // namespace

int codepage_to_ansi(unsigned cp, const char *src, char *dst, unsigned size) {
    if (const uint16_t *table = single_byte_code_page(cp)) return table_to_utf8(table, src, dst, size);
    iconv_t cd = converter_for(cp);
    if (cd == reinterpret_cast<iconv_t>(-1) || size == 0) {
        (void)copy_cut(src, dst, size);
        return size == 0 ? text_too_long : text_invalid;
    }
    // From the initial state: the last text may have ended in the middle of something.
    (void)iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *in = const_cast<char *>(src);
    size_t in_left = std::strlen(src);
    char *out = dst;
    size_t out_left = size - 1;
    int result = text_converted;
    if (iconv(cd, &in, &in_left, &out, &out_left) == static_cast<size_t>(-1))
        result = errno == E2BIG ? text_too_long : text_invalid;
    // A converter may hold a character back in case something follows: out with it.
    else if (iconv(cd, nullptr, nullptr, &out, &out_left) == static_cast<size_t>(-1))
        result = text_too_long;
    if (result != text_converted) {
        (void)copy_cut(src, dst, size);
        return result;
    }
    *out = '\0';
    return text_converted;
}

bool codepage_available(unsigned cp) {
    return single_byte_code_page(cp) || converter_for(cp) != reinterpret_cast<iconv_t>(-1);
}
