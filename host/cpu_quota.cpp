// The processors a CPU quota allows, from the quota's own text: the same arithmetic on
// every host, so a test can give it the texts a container shows. Reads no file.
#include <cstdint>

#include "host/host_impl.h"

namespace {

// A decimal count of 1 to 10^15, the whole of text up to a blank, a line feed or the
// end. 0: anything else ("max", "-1", empty, a sign, a fraction).
uint64_t quota_number(const char *&text) {
    while (*text == ' ' || *text == '\t') ++text;
    uint64_t n = 0;
    const char *start = text;
    for (; *text >= '0' && *text <= '9'; ++text) {
        if (n > 1000000000000000ull) return 0;
        n = n * 10 + static_cast<uint64_t>(*text - '0');
    }
    if (text == start || (*text && *text != ' ' && *text != '\t' && *text != '\n')) return 0;
    return n;
}

}  // namespace

unsigned quota_processors(const char *quota, const char *period) {
    const uint64_t q = quota_number(quota);
    // cgroup v2 gives both in one text, "quota period"; v1 in two files.
    const uint64_t p = quota_number(period ? period : quota);
    if (q == 0 || p == 0) return 0;
    // A part of a processor still needs a thread to run on: 1.5 processors is 2.
    const uint64_t n = (q + p - 1) / p;
    return n > 4096 ? 4096 : static_cast<unsigned>(n);
}
