// Checks checksum_stream on real files opened as the program opens them: sizes around
// the chunk boundary, a file beyond 4 GiB, a file that grows or shrinks after it was
// opened, and read failures injected through the chunk reader seam at every point of a
// file.
#include "crc/crc.h"
#include "crc/crc_impl.h"
#include "host/host.h"
#include "support/chunk_reader.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;

const uint32_t untouched = 0xDEADBEEF;

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(rng());
    return s;
}

uint32_t crc_of(const std::string &s) {
    return crc32_update(0, s.data(), static_cast<uint32_t>(s.size()));
}

void append(const std::string &name, const std::string &bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::app);
    out << bytes;
}

struct Result {
    int status;
    uint32_t crc;
    uint32_t length;
};

// Opens name, reads its first skip bytes and checksums the rest; before_read runs with
// the file open, as if between the directory search and the checksum.
template <typename F>
Result checksum_file(const std::string &name, size_t skip, F before_read) {
    Result r{-1, untouched, untouched};
    ReadHandle h{};
    if (open_by_name(name.c_str(), &h) != 0) return r;  // the program's own handle
    std::string head(skip, '\0');
    for (size_t done = 0, got = 0; done < skip; done += got)
        if (read_chunk(&h, &head[done], skip - done, &got) != read_data) ADD_FAILURE() << "skip";
    before_read();
    r.status = checksum_stream(&h, &r.crc, &r.length);
    close_read(&h);
    return r;
}
Result checksum_file(const std::string &name, size_t skip = 0) {
    return checksum_file(name, skip, [] {});
}

TEST(ChecksumStream, SizesAroundTheChunk) {
    struct Case {
        size_t size;
        size_t skip;  // the caller has read this much already
    };
    const Case cases[] = {{1, 0},     {32767, 0}, {32768, 0},  {32769, 0},
                          {65536, 0}, {100000, 0}, {100000, 10}, {32769, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes from " << c.skip);
        std::string content = random_bytes(c.size, static_cast<unsigned>(c.size));
        TempTree tree({{"f.bin", content}});
        Result r = checksum_file("f.bin", c.skip);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(crc_of(content.substr(c.skip)), r.crc);
        // The end of the file, not the number of bytes read.
        EXPECT_EQ(c.size, r.length);
    }
}

TEST(ChecksumStream, NothingToReadFails) {
    struct Case {
        size_t size;
        size_t skip;
    };
    const Case cases[] = {{0, 0}, {10, 10}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes from " << c.skip);
        TempTree tree({{"f.bin", random_bytes(c.size, 1)}});
        Result r = checksum_file("f.bin", c.skip);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(0u, r.crc);
        EXPECT_EQ(untouched, r.length);
    }
}

TEST(ChecksumStream, LengthIsTakenAfterReading) {
    // The file changes between the open and the first read. Shrunk below what a read
    // asks for, a short read stops before the size the file had at the open, and only
    // the further read and the host can tell where it ends now.
    struct Case {
        size_t listed, now;
    };
    const Case cases[] = {{100, 40000},   {32768, 32769}, {1, 100000},
                          {100000, 40000}, {100000, 32768}, {65537, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.listed << " bytes are " << c.now << " at the read");
        std::string content = random_bytes(std::max(c.listed, c.now), 7);
        TempTree tree({{"f.bin", content.substr(0, c.listed)}});
        ASSERT_EQ(c.listed, fs::file_size("f.bin"));  // what a directory search would show
        Result r = checksum_file("f.bin", 0, [&] {
            if (c.now > c.listed)
                append("f.bin", content.substr(c.listed));
            else
                fs::resize_file("f.bin", c.now);
        });
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(crc_of(content.substr(0, c.now)), r.crc);
        EXPECT_EQ(c.now, r.length);
    }
}

// Cuts the file to 1000 bytes once its first chunk has been read.
bool cut;
ReadResult read_then_cut(ReadHandle *h, void *buf, size_t size, size_t *got) {
    if (cut) fs::resize_file("f.bin", 1000);
    cut = true;
    return read_chunk(h, buf, size, got);
}

TEST(ChecksumStream, FileCutBelowWhatWasRead) {
    // The read after the cut yields nothing at 32768: the end is not there but at 1000.
    std::string content = random_bytes(100000, 9);
    TempTree tree({{"f.bin", content}});
    cut = false;
    Result r{};
    {
        ChunkReaderSwap swap(read_then_cut);
        r = checksum_file("f.bin");
    }
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(crc_of(content.substr(0, 32768)), r.crc);
    EXPECT_EQ(1000u, r.length);
}

// Register arithmetic modulo the polynomial, to know the CRC of 4 GiB of zeros without
// running 4 GiB through any path: a zero byte multiplies the register by x^8.
uint32_t multiply_mod(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (uint32_t bit = 0x80000000u; bit; bit >>= 1) {  // x^0 first
        if (a & bit) product ^= b;
        b = (b & 1) ? (b >> 1) ^ 0xEDB88320u : b >> 1;
    }
    return product;
}

uint32_t register_after_zeros(uint32_t reg, uint64_t zeros) {
    uint32_t power = 0x00800000u;  // x^8
    for (; zeros; zeros >>= 1) {
        if (zeros & 1) reg = multiply_mod(reg, power);
        power = multiply_mod(power, power);
    }
    return reg;
}

// Also run in the 32-bit Windows build, where a long file position ends at 2 GiB.
TEST(ChecksumStream, FileOf4GiBAndMore) {
    const uint64_t gap = uint64_t(1) << 32;
    TempTree tree;
    // POSIX file systems keep the gap as a hole. Windows may allocate it (it never
    // writes it), so there the test wants room for it.
    if (host_traits.is_win32 && fs::space(tree.path).available < gap + gap / 2) {
        GTEST_SKIP() << "less than 6 GiB free for a file that may not stay sparse";
    }
    { std::ofstream create("big.bin", std::ios::binary); }
    fs::resize_file("big.bin", gap);  // a hole: no blocks written
    append("big.bin", "12345");

    uint32_t reg = register_after_zeros(0xFFFFFFFFu, gap);
    uint32_t want = ~crc32_update_bytes(reg, reinterpret_cast<const unsigned char *>("12345"), 5);
    Result r = checksum_file("big.bin");
    fs::remove("big.bin");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(want, r.crc);
    EXPECT_EQ(5u, r.length);  // the low 32 bits of 4 GiB + 5
}

// A reader that fails on one call, as a device error in the middle of a file does.
int failing_call;
int reader_calls;

ReadResult failing_reader(ReadHandle *h, void *buf, size_t size, size_t *got) {
    if (++reader_calls != failing_call) return read_chunk(h, buf, size, got);
    *got = 0;
    return read_failed;
}


TEST(ChecksumStream, ReadFailureAnywhereFailsTheFile) {
    // 100000 bytes come as reads of 32768, 32768, 32768 and 1696; the short last read
    // meets the end, which the fifth call says without reading.
    const int calls[] = {1, 2, 3, 4, 5};
    std::string content = random_bytes(100000, 3);
    TempTree tree({{"f.bin", content}});
    for (int call : calls) {
        SCOPED_TRACE(testing::Message() << "read " << call << " fails");
        reader_calls = 0;
        ChunkReaderSwap swap(failing_reader);
        failing_call = call;
        Result r = checksum_file("f.bin");
        EXPECT_EQ(call, reader_calls);  // nothing read after the failure
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(0u, r.crc);
        EXPECT_EQ(untouched, r.length);
    }
    // The seam put back, the same file reads cleanly.
    Result r = checksum_file("f.bin");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(crc_of(content), r.crc);
}

}  // namespace
