// The time form of a list: written and read back alike on both builds, checked against
// dates worked out by hand, and told equal only as finely as both hosts keep times.
#include <gtest/gtest.h>

#include <string>

#include "listing/listing.h"

namespace {

FileTime at(int64_t s, uint32_t ns) { return FileTime{s, ns, true}; }

TEST(FileTimes, FormatAndParseAgreeWithTheCalendar) {
    struct Case { int64_t seconds; uint32_t ns; const char *text; };
    const Case cases[] = {
        {0, 0, "1970-01-01T00:00:00.000000000Z"},
        {951782400, 1, "2000-02-29T00:00:00.000000001Z"},       // a leap day of a 400-year
        {1700000000, 123456789, "2023-11-14T22:13:20.123456789Z"},
        {-1, 999999900, "1969-12-31T23:59:59.999999900Z"},       // before 1970: Windows' times
        {253402300799, 0, "9999-12-31T23:59:59.000000000Z"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char text[file_time_length + 1];
        ASSERT_EQ(0, format_file_time(at(c.seconds, c.ns), text));
        EXPECT_EQ(std::string(c.text), text);
        FileTime back{};
        ASSERT_EQ(0, parse_file_time(c.text, &back));
        EXPECT_EQ(c.seconds, back.seconds);
        EXPECT_EQ(c.ns, back.nanoseconds);
    }
    char text[file_time_length + 1] = "x";
    EXPECT_EQ(1, format_file_time(FileTime{}, text));
    EXPECT_EQ(1, format_file_time(at(253402300800, 0), text));
    EXPECT_STREQ("x", text);
}

TEST(FileTimes, ParseTakesOnlyTheWholeForm) {
    FileTime t{};
    for (const char *bad : {"", "2023-11-14T22:13:20.123456789", "2023-11-14T22:13:20.123456789Zx",
                            "2023-11-14 22:13:20.123456789Z", "2023-13-14T22:13:20.123456789Z",
                            "2023-11-14T24:13:20.123456789Z", "2023-11-14T22:13:20.12345678xZ",
                            "CBF43926", "WARNING!"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(1, parse_file_time(bad, &t));
    }
}

TEST(FileTimes, ComparedAsFinelyAsBothHostsKeepThem) {
    struct Case { FileTime listed, now; int posix, win32; };
    const Case cases[] = {
        {at(10, 500), at(10, 500), 0, 0},
        {at(10, 500), at(11, 0), 1, 1},
        {at(11, 0), at(10, 999999999), -1, -1},
        {at(10, 123456789), at(10, 123456700), 0, 0},    // a POSIX list checked on Windows
        {at(10, 123456700), at(10, 123456789), 0, 0},    // a Windows list checked on POSIX
        {at(10, 123456701), at(10, 123456789), 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.listed.nanoseconds);
        EXPECT_EQ(host_traits.is_win32 ? c.win32 : c.posix, compare_file_times(c.listed, c.now));
    }
}

}  // namespace
