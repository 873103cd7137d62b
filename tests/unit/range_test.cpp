// Checks checksum_range through readers that behave like a file read in parts: ranges
// of a buffer joined again give the CRC of the whole, short reads in the middle are no
// end, and a range that ends early or a read that fails is told apart and never passes.
#include "crc/crc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

std::vector<unsigned char> random_buffer(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> buf(n);
    for (auto &b : buf) b = static_cast<unsigned char>(rng());
    return buf;
}

// A file held in memory, read from a position on. ends_at is where the file ends now
// (it may have shrunk below what the caller thinks); fail_at_call makes that read fail;
// with a seed, reads give random shorter counts, as a read may.
struct MemoryFile {
    const std::vector<unsigned char> *bytes;
    size_t pos;
    size_t ends_at;
    int fail_at_call = -1;
    unsigned seed = 0;
    size_t extra = 0;  // bytes claimed beyond the size asked for: a reader gone wrong
    int calls = 0;
    size_t largest_ask = 0;
    std::mt19937 rng{seed};
};

RangeRead read_memory(void *context, void *buf, size_t size, size_t *got) {
    MemoryFile &f = *static_cast<MemoryFile *>(context);
    f.largest_ask = std::max(f.largest_ask, size);
    if (f.calls++ == f.fail_at_call) return range_failed;
    if (f.pos >= f.ends_at) return range_end;
    size_t n = std::min(size, f.ends_at - f.pos);
    if (f.seed && n > 1) n = 1 + f.rng() % n;
    std::memcpy(buf, f.bytes->data() + f.pos, n);
    f.pos += n;
    *got = n + f.extra;
    return range_data;
}

uint32_t crc_of(const std::vector<unsigned char> &b, size_t at = 0, size_t n = SIZE_MAX) {
    n = std::min(n, b.size() - at);
    return crc32_update(0, b.data() + at, static_cast<uint32_t>(n));
}

struct Chunk {
    std::vector<unsigned char> buf = std::vector<unsigned char>(32768);
};

TEST(CrcRange, RangesJoinToTheWholeFile) {
    // Range sizes a splitter may pick, at and around the chunk size, and a file whose
    // last range is shorter than the rest; with whole and with random short reads.
    const auto file = random_buffer(70001, 1);
    const uint32_t whole = crc_of(file);
    Chunk chunk;
    for (size_t range : {size_t(1), size_t(1000), size_t(32767), size_t(32768), size_t(32769),
                         size_t(65536), size_t(70001)}) {
        for (unsigned seed : {0u, 5u}) {
            SCOPED_TRACE(testing::Message() << "range " << range << " seed " << seed);
            uint32_t joined = 0;
            for (size_t at = 0; at < file.size(); at += range) {
                size_t n = std::min(range, file.size() - at);
                MemoryFile f{&file, at, file.size()};
                f.seed = seed;
                f.rng.seed(seed);
                RangeSum sum{};
                RangeSource source{read_memory, &f};
                ASSERT_EQ(0, checksum_range(source, n, chunk.buf.data(), chunk.buf.size(), &sum));
                EXPECT_EQ(range_whole, sum.outcome);
                EXPECT_EQ(n, sum.bytes);
                EXPECT_EQ(crc_of(file, at, n), sum.crc);
                // Never a byte past its own range, never more than one chunk asked for.
                EXPECT_EQ(at + n, f.pos);
                EXPECT_LE(f.largest_ask, chunk.buf.size());
                joined = crc32_join(joined, sum.crc, n);
            }
            EXPECT_EQ(whole, joined);
        }
    }
}

TEST(CrcRange, EmptyRangeReadsNothing) {
    const auto file = random_buffer(10, 2);
    MemoryFile f{&file, 0, file.size()};
    RangeSum sum{0xDEADBEEF, 99, range_broken};
    Chunk chunk;
    EXPECT_EQ(0, checksum_range({read_memory, &f}, 0, chunk.buf.data(), chunk.buf.size(), &sum));
    EXPECT_EQ(0, f.calls);
    EXPECT_EQ(0u, sum.crc);
    EXPECT_EQ(0u, sum.bytes);
    EXPECT_EQ(range_whole, sum.outcome);
}

// The ways a range read goes wrong, at its start, in its middle and at its last read:
// each says which, how far it got, and gives no CRC.
TEST(CrcRange, ShortAndFailedRangesAreReported) {
    const auto file = random_buffer(100000, 3);
    struct Case {
        const char *what;
        size_t ends_at;    // where the file ends now; the range is 10000..90000
        int fail_at_call;  // -1: no failure
        size_t extra;
        RangeOutcome outcome;
        uint64_t bytes;
    };
    const Case cases[] = {
        {"file ends before the range", 5000, -1, 0, range_short, 0},
        {"file ends at the range's start", 10000, -1, 0, range_short, 0},
        {"file ends in the middle", 50000, -1, 0, range_short, 40000},
        {"one byte missing", 89999, -1, 0, range_short, 79999},
        {"first read fails", 100000, 0, 0, range_broken, 0},
        {"second read fails", 100000, 1, 0, range_broken, 32768},
        {"last read fails", 100000, 2, 0, range_broken, 65536},
        {"reader claims more than asked", 100000, -1, 1, range_broken, 0},
    };
    Chunk chunk;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MemoryFile f{&file, 10000, c.ends_at};
        f.fail_at_call = c.fail_at_call;
        f.extra = c.extra;
        RangeSum sum{0xDEADBEEF, 0, range_whole};
        EXPECT_EQ(1, checksum_range({read_memory, &f}, 80000, chunk.buf.data(), chunk.buf.size(),
                                    &sum));
        EXPECT_EQ(c.outcome, sum.outcome);
        EXPECT_EQ(c.bytes, sum.bytes);
        EXPECT_EQ(0u, sum.crc);
    }
}

// A range that reaches exactly to the end of the file is whole: nothing beyond it is
// asked for, so the end is not met.
TEST(CrcRange, RangeEndingWithTheFileIsWhole) {
    const auto file = random_buffer(70000, 4);
    MemoryFile f{&file, 20000, file.size()};
    RangeSum sum{};
    Chunk chunk;
    EXPECT_EQ(0, checksum_range({read_memory, &f}, 50000, chunk.buf.data(), chunk.buf.size(),
                                &sum));
    EXPECT_EQ(range_whole, sum.outcome);
    EXPECT_EQ(crc_of(file, 20000), sum.crc);
    EXPECT_EQ(2, f.calls);  // 32768 + 17232: no probe past the end
}

}  // namespace
