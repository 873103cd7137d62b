// Throughput of our own crc32_update paths, timed with the standard library alone so the
// same program builds natively and for 32-bit Windows: run both (the second under Wine)
// to see that they take the same paths at the same speed. The comparison with zlib,
// libdeflate and a read of the same memory lives in crc_bench. Not part of the program.
#include "crc/crc.h"
#include "crc/crc_impl.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr size_t small_size = size_t(32) << 10;
// Eight times the last-level cache here, and still an easy allocation for a 32-bit process.
constexpr size_t large_size = size_t(256) << 20;

unsigned char *make_buffer(size_t size) {
    auto *p = static_cast<unsigned char *>(::operator new(size, std::align_val_t(64)));
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < size; i += 4) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        std::memcpy(p + i, &x, 4);
    }
    return p;
}

uint32_t sink;

// Best of five trials of at least 0.2 s each, in 10^9 bytes per second. The clock is read
// once per 4 MiB at most: under Wine a clock read costs a system call, which would
// otherwise show up as a slower 32-bit build.
double gb_per_second(uint32_t (*update)(uint32_t, const unsigned char *, size_t),
                     const unsigned char *p, size_t size) {
    using clock = std::chrono::steady_clock;
    const size_t batch = std::max<size_t>(1, (size_t(4) << 20) / size);
    double best = 0;
    for (int trial = 0; trial < 5; ++trial) {
        size_t rounds = 0;
        auto start = clock::now();
        std::chrono::duration<double> spent{};
        do {
            for (size_t i = 0; i < batch; ++i) sink ^= update(sink, p, size);
            rounds += batch;
            spent = clock::now() - start;
        } while (spent.count() < 0.2);
        best = std::max(best, double(rounds) * double(size) / spent.count() / 1e9);
    }
    return best;
}

}  // namespace

int main() {
    unsigned char *small = make_buffer(small_size);
    unsigned char *large = make_buffer(large_size);
    std::printf("%u-bit build; crc32_update picks %s\n", unsigned(sizeof(void *) * 8),
                crc32_best_path()->name);

    for (unsigned i = 0; i < crc32_path_count; ++i) {
        const CrcPath &path = crc32_paths[i];
        if (path.available() && path.update(~0u, small, small_size) !=
                                    crc32_update_bytes(~0u, small, small_size)) {
            std::printf("%s disagrees with the byte path\n", path.name);
            return 1;
        }
    }

    std::printf("%-12s %10s %10s   (GB/s)\n", "path", "32KiB", "256MiB");
    for (unsigned i = 0; i < crc32_path_count; ++i) {
        const CrcPath &path = crc32_paths[i];
        if (!path.available()) {
            std::printf("%-12s %10s %10s\n", path.name, "lacking", "lacking");
            continue;
        }
        std::printf("%-12s %10.2f %10.2f\n", path.name, gb_per_second(path.update, small, small_size),
                    gb_per_second(path.update, large, large_size));
        std::fflush(stdout);
    }
    return 0;
}
