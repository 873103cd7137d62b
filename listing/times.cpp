// The time a list keeps beside a checksum: ISO 8601 in UTC to the nanosecond, the same
// text on every host, and how a listed time and a file's time are told equal. Pure
// text and arithmetic: nothing here reads a clock or a file.
#include <cstring>

#include "listing/listing.h"

namespace {

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar, and back
// (the civil-calendar algorithms of H. Hinnant: eras of 400 years, 146097 days each).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t *y, unsigned *m, unsigned *d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

char *put_digits(char *out, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return out + width;
}

// width decimal digits at text into *v. 0: read.
int take_digits(const char *text, int width, uint64_t *v) {
    uint64_t n = 0;
    for (int i = 0; i < width; ++i) {
        if (text[i] < '0' || text[i] > '9') return 1;
        n = n * 10 + static_cast<unsigned>(text[i] - '0');
    }
    *v = n;
    return 0;
}

constexpr int64_t seconds_a_day = 86400;

}  // namespace

int format_file_time(const FileTime &t, char *out) {
    if (!t.known || t.nanoseconds > 999999999u) return 1;
    int64_t days = t.seconds / seconds_a_day;
    int64_t rest = t.seconds % seconds_a_day;
    if (rest < 0) {
        rest += seconds_a_day;
        --days;
    }
    int64_t y;
    unsigned m, d;
    civil_from_days(days, &y, &m, &d);
    // Four digits of year, as ISO 8601 has them without an agreed extension.
    if (y < 0 || y > 9999) return 1;
    char *p = put_digits(out, static_cast<uint64_t>(y), 4);
    *p++ = '-';
    p = put_digits(p, m, 2);
    *p++ = '-';
    p = put_digits(p, d, 2);
    *p++ = 'T';
    p = put_digits(p, static_cast<uint64_t>(rest / 3600), 2);
    *p++ = ':';
    p = put_digits(p, static_cast<uint64_t>(rest / 60 % 60), 2);
    *p++ = ':';
    p = put_digits(p, static_cast<uint64_t>(rest % 60), 2);
    *p++ = '.';
    p = put_digits(p, t.nanoseconds, 9);
    *p++ = 'Z';
    *p = '\0';
    return 0;
}

int parse_file_time(const char *text, FileTime *t) {
    if (std::strlen(text) != file_time_length) return 1;
    uint64_t y, mo, d, h, mi, s, ns;
    if (take_digits(text, 4, &y) || text[4] != '-' || take_digits(text + 5, 2, &mo) || text[7] != '-' ||
        take_digits(text + 8, 2, &d) || text[10] != 'T' || take_digits(text + 11, 2, &h) || text[13] != ':' ||
        take_digits(text + 14, 2, &mi) || text[16] != ':' || take_digits(text + 17, 2, &s) || text[19] != '.' ||
        take_digits(text + 20, 9, &ns) || text[29] != 'Z')
        return 1;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return 1;
    t->seconds = days_from_civil(static_cast<int64_t>(y), static_cast<unsigned>(mo), static_cast<unsigned>(d)) *
                     seconds_a_day +
                 static_cast<int64_t>(h * 3600 + mi * 60 + s);
    t->nanoseconds = static_cast<uint32_t>(ns);
    t->known = true;
    return 0;
}

int compare_file_times(const FileTime &listed, const FileTime &now) {
    // Windows keeps 100 ns, POSIX the nanosecond: a list made on one host and checked on
    // the other sees a time cut to 100 ns on one side. Two times are told apart only as
    // finely as both can hold them: in 100 ns where the host or the listed time has no
    // finer digits.
    uint32_t a = listed.nanoseconds, b = now.nanoseconds;
    if (host_traits.is_win32 || a % 100 == 0 || b % 100 == 0) {
        a /= 100;
        b /= 100;
    }
    if (listed.seconds != now.seconds) return listed.seconds < now.seconds ? 1 : -1;
    if (a != b) return a < b ? 1 : -1;
    return 0;
}
