// What the directory searches of both backends share: the start of each search, the
// filter every entry passes and Windows' wildcards. Touches no file system; the backends do the searching.
#include <cstring>

#include "host/host.h"
#include "host/host_impl.h"

bool admitted(unsigned attrib, unsigned mask) {
    const unsigned special = attr_hidden | attr_system | attr_directory;
    return (attrib & special) == 0 || (attrib & mask & special) != 0;
}

bool search_take_pattern(DirSearch *s, const char *pattern, unsigned mask) {
    dir_search_end(s);
    size_t len = std::strlen(pattern);
    if (len >= sizeof s->pattern) return false;
    std::memcpy(s->pattern, pattern, len + 1);
    s->mask = mask;
    return true;
}

bool wildcard_matches(const char *p, const char *s, bool path) {
    const char *star = nullptr, *resume = nullptr;
    while (*s) {
        if (*p == '*') {
            star = p++;
            resume = s;
        } else if ((*p == '?' && !(path && *s == '/')) || (*p && ascii_upper(*p) == ascii_upper(*s))) {
            ++p;
            ++s;
        } else if (star && !(path && *resume == '/')) {
            p = star + 1;
            s = ++resume;
        } else {
            return false;
        }
    }
    while (*p == '*') ++p;
    return *p == '\0';
}
