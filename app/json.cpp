// The lines of --json: one JSON object a line on the list stream, put together field by
// field and written whole. Texts of the host (names, paths) become UTF-8 here; nothing
// here decides which fields a line has or opens a file.
#include <cstdlib>
#include <cstring>

#include "app/app.h"

uint64_t run_started_ms = 0;

namespace {

// The line being put together, from the heap: a path of UTF-8 mode may be long, and every
// byte of it may take six as an escape.
char *line = nullptr;
size_t used = 0, room = 0;
bool line_lost = false;  // no memory: the line is not written rather than written cut
bool first_field = true;

void put(const char *text, size_t n) {
    if (line_lost) return;
    if (used + n + 1 > room) {
        size_t want = room ? room * 2 : 4096;
        while (want < used + n + 1) want *= 2;
        char *grown = static_cast<char *>(std::realloc(line, want));
        if (!grown) {
            line_lost = true;
            return;
        }
        line = grown;
        room = want;
    }
    std::memcpy(line + used, text, n);
    used += n;
    line[used] = '\0';
}

void put(const char *text) { put(text, std::strlen(text)); }

void put_key(const char *key) {
    if (!first_field) put(",");
    first_field = false;
    put("\"");
    put(key);
    put("\":");
}

// The length of the UTF-8 sequence at p (1 to 4), or 0 when the bytes there are none:
// a stray continuation byte, an overlong form, a surrogate, past U+10FFFF or cut short.
unsigned utf8_sequence(const unsigned char *p) {
    const unsigned c = p[0];
    if (c < 0x80) return 1;
    unsigned n;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    for (unsigned i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF) return 0;
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    return n;
}

// text (UTF-8) as a JSON string. A byte that is no part of valid UTF-8 stands as U+FFFD,
// so the line parses everywhere; true when there was one.
bool put_string(const char *text) {
    static const char hex[] = "0123456789abcdef";
    bool replaced = false;
    put("\"");
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p) {
        const unsigned n = utf8_sequence(p);
        if (n == 0) {
            put("\\ufffd");
            replaced = true;
            ++p;
            continue;
        }
        const unsigned char c = *p;
        if (c == '"') {
            put("\\\"");
        } else if (c == '\\') {
            put("\\\\");
        } else if (c < 0x20 || c == 0x7F) {
            char esc[7] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15], '\0'};
            put(esc);
        } else {
            put(reinterpret_cast<const char *>(p), n);
        }
        p += n;
    }
    put("\"");
    return replaced;
}

}  // namespace

void json_begin() {
    used = 0;
    line_lost = false;
    first_field = true;
    put("{");
}

void json_text(const char *key, const char *value) {
    // The host's text as UTF-8: on Windows outside UTF-8 mode from the ANSI code page; a
    // POSIX name is its own bytes, checked below.
    const char *utf8 = value;
    char *converted = nullptr;
    if (!host_utf8_names()) {
        const size_t size = 3 * std::strlen(value) + 1;
        converted = static_cast<char *>(std::malloc(size));
        if (!converted) {
            line_lost = true;
            return;
        }
        // What does not convert stays as it was, which the escape below shows as U+FFFD.
        (void)ansi_to_utf8(value, converted, static_cast<unsigned>(size));
        utf8 = converted;
    }
    put_key(key);
    const bool replaced = put_string(utf8);
    std::free(converted);
    if (!replaced) return;
    // A name that is no UTF-8 (POSIX names are any bytes) is also given whole, as the
    // hexadecimal digits of its bytes, so a script can still find the very file.
    static const char hex[] = "0123456789abcdef";
    char key_hex[64];
    std::snprintf(key_hex, sizeof key_hex, "%s_hex", key);
    put_key(key_hex);
    put("\"");
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p; ++p) {
        const char pair[2] = {hex[*p >> 4], hex[*p & 15]};
        put(pair, 2);
    }
    put("\"");
}

void json_word(const char *key, const char *ascii) {
    put_key(key);
    (void)put_string(ascii);
}

void json_number(const char *key, long long value) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%lld", value);
    put_key(key);
    put(digits);
}

void json_checksum(const char *key, uint32_t crc) {
    char text[16];
    std::snprintf(text, sizeof text, "\"%08lX\"", static_cast<unsigned long>(crc));
    put_key(key);
    put(text);
}

int json_end() {
    put("}\n");
    if (line_lost) return 0;
    return write_list_text(line);
}

long long json_exit_status(int status) {
    // What a script sees as the process's status: POSIX keeps its low 8 bits.
    return host_traits.is_win32 ? status : (status & 0xFF);
}

void json_write_duration() {
    json_number("duration_ms", static_cast<long long>(host_milliseconds() - run_started_ms));
}
