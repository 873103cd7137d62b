// Checks the CRC-32 engine against values fixed from outside it: the published check
// values, a bytewise loop written here from the definition, and zlib where the build
// links it. Every code path is checked, also those crc32_update would not pick here, and
// joining the CRCs of neighbouring runs is checked against the CRC of the whole run.
#include "crc/crc.h"
#include "crc/crc_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#ifdef SUMLARK_HAVE_ZLIB
#include <zlib.h>
#endif

namespace {

// The definition, one bit at a time: no table shared with the engine.
uint32_t reference_register(uint32_t reg, const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        reg ^= p[i];
        for (int bit = 0; bit < 8; ++bit) reg = (reg & 1) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
    }
    return reg;
}

// Exactly n bytes at an offset of align from a 64-byte boundary, ending where the heap
// block ends, so an AddressSanitizer build catches any read past the last byte.
struct ExactBuffer {
    ExactBuffer(size_t align, size_t n, std::mt19937 &rng)
        : base(static_cast<unsigned char *>(::operator new(align + n, std::align_val_t(64)))),
          data(base + align), size(n) {
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(rng());
    }
    ~ExactBuffer() { ::operator delete(base, std::align_val_t(64)); }
    ExactBuffer(const ExactBuffer &) = delete;
    ExactBuffer &operator=(const ExactBuffer &) = delete;
    unsigned char *base;
    unsigned char *data;
    size_t size;
};

TEST(Crc32Update, CheckValues) {
    struct Case {
        const char *text;
        uint32_t crc;
    };
    const Case cases[] = {
        {"123456789", 0xCBF43926},
        {"abc", 0x352441C2},
        {"", 0},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.crc, crc32_update(0, c.text, static_cast<uint32_t>(std::strlen(c.text))));
    }
}

TEST(Crc32Update, CountZeroKeepsTheIncomingCrc) {
    for (uint32_t crc : {0u, 1u, 0xCBF43926u, 0xFFFFFFFFu}) {
        EXPECT_EQ(crc, crc32_update(crc, "ignored", 0));
        EXPECT_EQ(crc, crc32_update(crc, nullptr, 0));
    }
}

TEST(Crc32Update, ChainsAtEverySplit) {
    const char *text = "123456789";
    for (uint32_t split = 0; split <= 9; ++split) {
        SCOPED_TRACE(split);
        uint32_t crc = crc32_update(0, text, split);
        EXPECT_EQ(0xCBF43926u, crc32_update(crc, text + split, 9 - split));
    }
}

TEST(Crc32MakeTable, FillsTheCallersTableFromTheDefinition) {
    std::vector<uint32_t> table(256, 0xA5A5A5A5u);
    EXPECT_EQ(table.data(), crc32_make_table(table.data()));
    EXPECT_EQ(0x00000000u, table[0]);
    EXPECT_EQ(0x77073096u, table[1]);
    EXPECT_EQ(0x2D02EF8Du, table[255]);
    for (uint32_t i = 0; i < 256; ++i) {
        unsigned char b = static_cast<unsigned char>(i);
        ASSERT_EQ(reference_register(0, &b, 1), table[i]) << "entry " << i;
    }
}

class CrcPathTest : public ::testing::TestWithParam<unsigned> {
  protected:
    void SetUp() override {
        if (!path().available()) GTEST_SKIP() << path().name << ": this processor lacks it";
    }
    const CrcPath &path() const { return crc32_paths[GetParam()]; }
};

// Every length up to 300 covers each way of entering and leaving the folding loops (the
// 16-, 64-, 128- and 256-byte steps) at every alignment; random lengths up to 100000
// cover long runs. Each run is also split at a random point and chained.
TEST_P(CrcPathTest, MatchesTheDefinition) {
    std::mt19937 rng(GetParam() * 7919u + 1);
    for (size_t align = 0; align < 64; ++align) {
        std::vector<size_t> lengths;
        for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
        for (int i = 0; i < 4; ++i) lengths.push_back(rng() % 100001);
        for (size_t n : lengths) {
            ExactBuffer buf(align, n, rng);
            uint32_t reg = rng();
            uint32_t want = reference_register(reg, buf.data, n);
            ASSERT_EQ(want, path().update(reg, buf.data, n)) << "align " << align << " length " << n;
            size_t split = n ? rng() % (n + 1) : 0;
            uint32_t head = path().update(reg, buf.data, split);
            ASSERT_EQ(want, path().update(head, buf.data + split, n - split))
                << "align " << align << " length " << n << " split " << split;
        }
    }
}

// Every length from 0 to 4096 once from an aligned start and once from a random unaligned
// one, against the byte table: each way into and out of the widest loops (512 bytes a
// round) and every tail, with the buffer ending where its heap block ends.
TEST_P(CrcPathTest, MatchesTheTableAtEveryLengthTo4096) {
    std::mt19937 rng(GetParam() * 104729u + 3);
    for (size_t n = 0; n <= 4096; ++n) {
        for (size_t align : {size_t(0), size_t(1 + rng() % 63)}) {
            ExactBuffer buf(align, n, rng);
            uint32_t reg = rng();
            ASSERT_EQ(crc32_update_bytes(reg, buf.data, n), path().update(reg, buf.data, n))
                << "align " << align << " length " << n;
        }
    }
}

#ifdef SUMLARK_HAVE_ZLIB
TEST_P(CrcPathTest, MatchesZlib) {
    std::mt19937 rng(GetParam() + 99);
    for (int i = 0; i < 64; ++i) {
        ExactBuffer buf(rng() % 64, rng() % 100001, rng);
        uint32_t crc = rng();
        uint32_t want = static_cast<uint32_t>(
            crc32(crc, buf.data, static_cast<uInt>(buf.size)));
        ASSERT_EQ(want, ~path().update(~crc, buf.data, buf.size)) << "length " << buf.size;
    }
}
#else
TEST_P(CrcPathTest, MatchesZlib) { GTEST_SKIP() << "zlib is not linked into this build"; }
#endif

INSTANTIATE_TEST_SUITE_P(Paths, CrcPathTest, ::testing::Range(0u, crc32_path_count),
                         [](const ::testing::TestParamInfo<unsigned> &info) {
                             return std::string(crc32_paths[info.param].name);
                         });

// crc32_update settles on one path; whichever it is, its values are the definition's,
// also across calls that start and end in the middle of a folding block.
TEST(Crc32Update, ChosenPathChainsLikeTheDefinition) {
    std::mt19937 rng(5);
    std::vector<unsigned char> buf(70001);
    for (auto &b : buf) b = static_cast<unsigned char>(rng());
    uint32_t want = ~reference_register(0xFFFFFFFFu, buf.data(), buf.size());
    uint32_t crc = 0;
    for (size_t at = 0; at < buf.size();) {
        size_t n = std::min<size_t>(buf.size() - at, 1 + rng() % 5000);
        crc = crc32_update(crc, buf.data() + at, static_cast<uint32_t>(n));
        at += n;
    }
    EXPECT_EQ(want, crc) << "path " << crc32_best_path()->name;
}

#if defined(__aarch64__)
// The path crc32_update settles on follows what the processor offers. A stand-in for the
// kernel's report shows each choice on any machine, qemu's models included (all of which
// offer both the CRC32 instructions and PMULL), and each chosen path must still give the
// table's values.
unsigned stand_in_features;
unsigned stand_in() { return stand_in_features; }

TEST(Crc32BestPath, FollowsWhatTheProcessorOffers) {
    struct Case {
        unsigned features;
        const char *path;
    };
    const Case cases[] = {
        {0, "slice16"},
        {crc_arm_pmull, "pmull"},
        {crc_arm_crc32, "crc32"},
        {crc_arm_crc32 | crc_arm_pmull, "crc32"},
    };
    std::mt19937 rng(12);
    ExactBuffer buf(5, 40000, rng);
    unsigned (*kernel)() = crc32_arm_features;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        stand_in_features = c.features;
        crc32_arm_features = stand_in;
        const CrcPath *best = crc32_best_path();
        crc32_arm_features = kernel;
        EXPECT_STREQ(c.path, best->name);
        EXPECT_EQ(crc32_update_bytes(~0u, buf.data, buf.size), best->update(~0u, buf.data, buf.size));
    }
}
#endif

// ---- crc32_join --------------------------------------------------------------------------

std::vector<unsigned char> random_buffer(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> buf(n);
    for (auto &b : buf) b = static_cast<unsigned char>(rng());
    return buf;
}

uint32_t crc_of(const unsigned char *p, size_t n) {
    uint32_t crc = 0;
    while (n > 0) {
        uint32_t step = static_cast<uint32_t>(std::min<size_t>(n, 1u << 20));
        crc = crc32_update(crc, p, step);
        p += step;
        n -= step;
    }
    return crc;
}

// The register after n zero bytes, by the definition; the carry must match it for every
// count up to 300, which sets every combination of the low nine bits.
TEST(Crc32Carry, IsTheRegisterAfterZeroBytes) {
    std::mt19937 rng(11);
    const std::vector<unsigned char> zeros(300, 0);
    for (size_t n = 0; n <= zeros.size(); ++n) {
        uint32_t reg = rng();
        ASSERT_EQ(reference_register(reg, zeros.data(), n), crc32_carry(reg, n)) << "n " << n;
    }
}

TEST(Crc32Join, EverySplitGivesTheWholeCrc) {
    const auto buf = random_buffer(1500, 3);
    const uint32_t whole = crc_of(buf.data(), buf.size());
    for (size_t split = 0; split <= buf.size(); ++split) {
        uint32_t a = crc_of(buf.data(), split);
        uint32_t b = crc_of(buf.data() + split, buf.size() - split);
        ASSERT_EQ(whole, crc32_join(a, b, buf.size() - split)) << "split " << split;
    }
}

// Second parts of the sizes a file is cut into: none, one byte, one chunk, the smallest
// file worth splitting, each with a first part of a few bytes or of the same size.
TEST(Crc32Join, LengthsFromNoneToManyChunks) {
    const size_t lengths[] = {0, 1, 32768, 8u << 20};
    const auto buf = random_buffer((8u << 20) * 2 + 7, 4);
    for (size_t head : {size_t(0), size_t(7), size_t(8u << 20)}) {
        for (size_t n : lengths) {
            SCOPED_TRACE(testing::Message() << "head " << head << " length " << n);
            uint32_t a = crc_of(buf.data(), head);
            uint32_t b = crc_of(buf.data() + head, n);
            EXPECT_EQ(crc_of(buf.data(), head + n), crc32_join(a, b, n));
        }
    }
}

// A length past 4 GiB: a file's last range carried over more bytes than 32 bits hold.
// The serial CRC over 4 GiB + 5 zero bytes is the reference.
TEST(Crc32Join, LengthBeyondFourGiB) {
    const uint64_t n = (uint64_t(1) << 32) + 5;
    const std::vector<unsigned char> zeros(1u << 20, 0);
    uint32_t serial = crc32_update(0, "head", 4);
    const uint32_t head = serial;
    uint32_t zeros_alone = 0;
    for (uint64_t left = n; left > 0;) {
        uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(left, zeros.size()));
        serial = crc32_update(serial, zeros.data(), step);
        zeros_alone = crc32_update(zeros_alone, zeros.data(), step);
        left -= step;
    }
    EXPECT_EQ(serial, crc32_join(head, zeros_alone, n));
    // Only the low 32 bits of the length must not be what counts.
    EXPECT_NE(serial, crc32_join(head, zeros_alone, static_cast<uint32_t>(n)));
}

// A file cut into ranges of random sizes: joined left to right, as a writer does, and
// also nested the other way, the result is the file's CRC.
TEST(Crc32Join, ChainsOverSeveralRanges) {
    std::mt19937 rng(6);
    const auto buf = random_buffer(300000, 7);
    const uint32_t whole = crc_of(buf.data(), buf.size());
    for (int round = 0; round < 50; ++round) {
        std::vector<size_t> cuts = {0, buf.size()};
        for (int i = 0, parts = 1 + int(rng() % 12); i < parts; ++i) cuts.push_back(rng() % buf.size());
        std::sort(cuts.begin(), cuts.end());
        uint32_t left_to_right = 0;
        uint32_t right_to_left = 0;
        size_t tail = 0;
        for (size_t i = 0; i + 1 < cuts.size(); ++i) {
            size_t n = cuts[i + 1] - cuts[i];
            left_to_right = crc32_join(left_to_right, crc_of(buf.data() + cuts[i], n), n);
        }
        for (size_t i = cuts.size() - 1; i > 0; --i) {
            size_t n = cuts[i] - cuts[i - 1];
            right_to_left = crc32_join(crc_of(buf.data() + cuts[i - 1], n), right_to_left, tail);
            tail += n;
        }
        ASSERT_EQ(whole, left_to_right) << "round " << round;
        ASSERT_EQ(whole, right_to_left) << "round " << round;
    }
}

#ifdef SUMLARK_HAVE_ZLIB
// zlib's own combine, for random CRCs and lengths of every magnitude up to 2^62 (2^31
// where zlib's offsets are 32 bits).
TEST(Crc32Join, MatchesZlib) {
    std::mt19937_64 rng(8);
    for (int i = 0; i < 2000; ++i) {
        uint32_t a = static_cast<uint32_t>(rng());
        uint32_t b = static_cast<uint32_t>(rng());
        uint64_t n = rng() >> (2 + rng() % 62);
        if (sizeof(z_off_t) < 8) n &= 0x7FFFFFFF;
        uLong want = crc32_combine(a, b, static_cast<z_off_t>(n));
        ASSERT_EQ(static_cast<uint32_t>(want), crc32_join(a, b, n)) << "length " << n;
    }
}
#else
TEST(Crc32Join, MatchesZlib) { GTEST_SKIP() << "zlib is not linked into this build"; }
#endif

}  // namespace
