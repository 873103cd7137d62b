// The text of the --progress display from its figures, the clock among them, so every
// rule of the share and the estimate is shown on a scripted run: no share without a
// total, a share of at most 100 %, and no estimate from less than a second or 1 %.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "app/app.h"

namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

std::string shown(const ProgressFigures &f, const char *where = "/data") {
    char out[512];
    format_progress(out, sizeof out, f, where);
    return out;
}

TEST(FormatProgress, ShareAndEstimateFollowTheRules) {
    struct Case {
        const char *why;
        ProgressFigures f;  // elapsed ms, files, bytes read, total known, total, done
        const char *text;
    };
    const Case cases[] = {
        {"no total: files, bytes and rate alone", {1000, 3, 1536, false, 0, 1536},
         "[3 files, 1.5 KiB, 1.5 KiB/s] /data"},
        {"a total not known is never shown", {4000, 3, GiB, false, 4 * GiB, GiB},
         "[3 files, 1.0 GiB, 256.0 MiB/s] /data"},
        {"a total of nothing has no share", {4000, 3, 0, true, 0, 0}, "[3 files, 0 bytes, 0 bytes/s] /data"},
        {"the first draw, before any byte", {0, 0, 0, true, 10 * MiB, 0},
         "[0% of 10.0 MiB, 0 files, 0 bytes, 0 bytes/s] /data"},
        {"half done within the first second: no estimate yet", {999, 1, 5 * MiB, true, 10 * MiB, 5 * MiB},
         "[50% of 10.0 MiB, 1 files, 5.0 MiB, 5.0 MiB/s] /data"},
        {"a second and 1 % exactly: the estimate from the rate so far", {2000, 1, 100, true, 10000, 100},
         "[1% of 9.7 KiB, 3:18 left, 1 files, 100 bytes, 50 bytes/s] /data"},
        {"less than 1 % after ten seconds: no estimate", {10000, 1, 99, true, 10000, 99},
         "[0% of 9.7 KiB, 1 files, 99 bytes, 9 bytes/s] /data"},
        {"rounded up to whole seconds: half a second left is 0:01", {1000, 2, 2 * MiB, true, 3 * MiB, 2 * MiB},
         "[66% of 3.0 MiB, 0:01 left, 2 files, 2.0 MiB, 2.0 MiB/s] /data"},
        {"an hour and more", {3600000, 9, 10 * GiB, true, 40 * GiB, 10 * GiB},
         "[25% of 40.0 GiB, 3:00:00 left, 9 files, 10.0 GiB, 2.8 MiB/s] /data"},
        {"one byte short is 99 %, not 100 %", {5000, 4, GiB - 1, true, GiB, GiB - 1},
         "[99% of 1.0 GiB, 0:01 left, 4 files, 1023.9 MiB, 204.7 MiB/s] /data"},
        {"all of it", {5000, 4, GiB, true, GiB, GiB}, "[100% of 1.0 GiB, 4 files, 1.0 GiB, 204.7 MiB/s] /data"},
        {"files grew while read: capped, no estimate", {5000, 4, 3 * GiB, true, GiB, 3 * GiB},
         "[100% of 1.0 GiB, 4 files, 3.0 GiB, 614.3 MiB/s] /data"},
        {"entries missing count as done, not as read", {2000, 8, MiB, true, 4 * MiB, 2 * MiB},
         "[50% of 4.0 MiB, 0:02 left, 8 files, 1.0 MiB, 512.0 KiB/s] /data"},
        {"petabytes: no overflow of done * 100", {3600000, 1, 1ull << 52, true, 1ull << 53, 1ull << 52},
         "[50% of 8192.0 TiB, 1:00:00 left, 1 files, 4096.0 TiB, 1.1 TiB/s] /data"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(c.text, shown(c.f));
    }
}

TEST(FormatProgress, TheTimeLeftFallsAsTheScriptedRunGoesOn) {
    // A run of 100 MiB at a steady 10 MiB/s, drawn every second: the estimate counts down
    // to the end and is gone when all is done.
    std::string last;
    for (uint64_t s = 1; s <= 10; ++s) {
        const uint64_t done = s * 10 * MiB;
        const std::string text = shown({s * 1000, 1, done, true, 100 * MiB, done}, "d");
        char left[16];
        std::snprintf(left, sizeof left, "0:%02u left", static_cast<unsigned>(10 - s));
        SCOPED_TRACE(text);
        EXPECT_EQ(s < 10, text.find(left) != std::string::npos);
        EXPECT_EQ(s == 10, text.find(" left") == std::string::npos);
    }
}

TEST(FormatProgress, ALongDirectoryIsCutToTheBuffer) {
    const std::string where(600, 'x');
    char out[100];
    format_progress(out, sizeof out, {2000, 1, 10, true, 100, 10}, where.c_str());
    EXPECT_EQ(sizeof out - 1, std::string(out).size());
    EXPECT_EQ(0u, std::string(out).find("[10% of 100 bytes, 0:18 left, 1 files, 10 bytes, 5 bytes/s] xxx"));
}

}  // namespace
