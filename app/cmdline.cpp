// Splits a Windows command line into arguments by the program's own rules, which differ
// from the C runtime's (a backslash is special only right before a double quote).
// Pure text work: no host calls besides the lead-byte test.
#include <cstring>

#include "app/app.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

int split_command_line(const char *line, char *text, unsigned text_size, char **args,
                       int max_args) {
    const char *p = line;
    while (blank(*p)) ++p;
    // The program as invoked: a quoted stretch, or a run up to the next blank.
    if (*p == '"') {
        ++p;
        while (*p && *p != '"') ++p;
        if (*p == '"') ++p;
    } else {
        while (*p && !blank(*p)) ++p;
    }

    unsigned out = 0;
    int count = 0;
    auto put = [&](char c) {
        if (out + 1 < text_size) text[out++] = c;
    };
    for (;;) {
        while (blank(*p)) ++p;
        if (!*p) break;
        char *start = text + (out < text_size ? out : text_size - 1);
        bool quoted = false;
        while (*p) {
            if (*p == '\\' && p[1] == '"') {
                put('"');
                p += 2;
            } else if (*p == '"') {
                quoted = !quoted;
                ++p;
            } else if (!quoted && blank(*p)) {
                break;
            } else if (host_is_lead_byte(static_cast<unsigned char>(*p)) && p[1]) {
                put(p[0]);
                put(p[1]);
                p += 2;
            } else {
                put(*p++);
            }
        }
        if (out < text_size) text[out++] = '\0';
        if (count < max_args) args[count] = start;
        ++count;
    }
    return count;
}
