// Throughput of every crc32_update path beside zlib's crc32, libdeflate_crc32 and a plain
// read of the same memory, on 32 KiB (one chunk of checksum_stream, in cache) and on
// 1 GiB (far beyond the caches). After the runs it prints GB/s and the ratios the engine
// is held to. Nothing here is part of the program.
#include "crc/crc.h"
#include "crc/crc_impl.h"

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr size_t small_size = size_t(32) << 10;
constexpr size_t large_size = size_t(1) << 30;

const char *size_name(size_t size) { return size == small_size ? "32KiB" : "1GiB"; }

// Filled once with pseudo-random bytes and every page touched, so no run pays for page
// faults. 64-byte aligned like a buffer from a careful allocator.
const unsigned char *buffer(size_t size) {
    static std::map<size_t, unsigned char *> made;
    unsigned char *&p = made[size];
    if (!p) {
        p = static_cast<unsigned char *>(::operator new(size, std::align_val_t(64)));
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (size_t i = 0; i < size; i += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::memcpy(p + i, &x, 8);
        }
    }
    return p;
}

// The limit: every byte loaded once and folded into a value the compiler must keep, with
// the widest loads the processor has. Beyond the caches 256-bit loads read faster than
// 128-bit ones here (more lines in flight), so anything narrower would flatter the CRC.
uint64_t read_memory_portable(const unsigned char *p, size_t n) {
    uint64_t acc[8] = {};
    for (size_t i = 0; i + 64 <= n; i += 64) {
        uint64_t w[8];
        std::memcpy(w, p + i, 64);
        for (int j = 0; j < 8; ++j) acc[j] ^= w[j];
    }
    uint64_t all = 0;
    for (uint64_t a : acc) all ^= a;
    return all;
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) uint64_t read_memory_avx2(const unsigned char *p, size_t n) {
    __m256i x0 = _mm256_setzero_si256(), x1 = x0, x2 = x0, x3 = x0;
    for (size_t i = 0; i + 128 <= n; i += 128) {
        const __m256i *q = reinterpret_cast<const __m256i *>(p + i);
        x0 = _mm256_xor_si256(x0, _mm256_loadu_si256(q));
        x1 = _mm256_xor_si256(x1, _mm256_loadu_si256(q + 1));
        x2 = _mm256_xor_si256(x2, _mm256_loadu_si256(q + 2));
        x3 = _mm256_xor_si256(x3, _mm256_loadu_si256(q + 3));
    }
    x0 = _mm256_xor_si256(_mm256_xor_si256(x0, x1), _mm256_xor_si256(x2, x3));
    return static_cast<uint64_t>(_mm256_extract_epi64(x0, 0) ^ _mm256_extract_epi64(x0, 1) ^
                                 _mm256_extract_epi64(x0, 2) ^ _mm256_extract_epi64(x0, 3));
}

uint64_t read_memory(const unsigned char *p, size_t n) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? read_memory_avx2(p, n) : read_memory_portable(p, n);
}
#else
uint64_t read_memory(const unsigned char *p, size_t n) { return read_memory_portable(p, n); }
#endif

uint32_t via_zlib(const unsigned char *p, size_t n) {
    return static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(n)));
}
uint32_t via_libdeflate(const unsigned char *p, size_t n) { return libdeflate_crc32(0, p, n); }
uint32_t via_update(const unsigned char *p, size_t n) {
    return crc32_update(0, p, static_cast<uint32_t>(n));
}

template <typename F>
void run(benchmark::State &state, size_t size, F f) {
    const unsigned char *p = buffer(size);
    for (auto _ : state) benchmark::DoNotOptimize(f(p, size));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// Numbers that disagree are not worth timing.
bool all_agree() {
    const unsigned char *p = buffer(small_size);
    bool ok = true;
    for (size_t n : {size_t(0), size_t(1), size_t(63), size_t(1000), size_t(4097), small_size}) {
        uint32_t want = via_zlib(p, n);
        if (via_libdeflate(p, n) != want || via_update(p, n) != want) ok = false;
        for (unsigned i = 0; i < crc32_path_count; ++i) {
            const CrcPath &path = crc32_paths[i];
            if (path.available() && ~path.update(~0u, p, n) != want) {
                std::fprintf(stderr, "%s disagrees with zlib at %zu bytes\n", path.name, n);
                ok = false;
            }
        }
    }
    return ok;
}

// The console report as usual, and the best bytes per second of each run kept for the
// summary (the best, because a virtual machine's neighbours only ever slow a run down).
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    SummaryReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end()) continue;
            double &best = rates[r.run_name.str()];
            best = std::max(best, static_cast<double>(it->second));
        }
    }
    std::map<std::string, double> rates;
};

double rate(const SummaryReporter &rep, const std::string &name, size_t size) {
    auto it = rep.rates.find(name + "/" + size_name(size));
    return it == rep.rates.end() ? 0 : it->second;
}

// One line of the summary: a ratio, and the target it is held to where it has one
// (">=" at least, "<=" at most, nullptr none).
void ratio_line(const char *what, double num, double den, const char *relation = nullptr,
                double target = 0) {
    if (num <= 0 || den <= 0) {
        std::printf("  %-34s    n/a (not run)\n", what);
        return;
    }
    double r = num / den;
    if (!relation) {
        std::printf("  %-34s %6.2f\n", what, r);
        return;
    }
    bool met = std::strcmp(relation, ">=") == 0 ? r >= target : r <= target;
    std::printf("  %-34s %6.2f   target %s %.2f   %s\n", what, r, relation, target,
                met ? "met" : "MISSED");
}

void summary(const SummaryReporter &rep) {
    std::vector<std::string> names = {"memory_read", "zlib", "libdeflate", "crc32_update"};
    for (unsigned i = 0; i < crc32_path_count; ++i) names.push_back(crc32_paths[i].name);

    std::printf("\nThroughput in GB/s (10^9 bytes), best run of each\n");
    std::printf("  %-14s %10s %10s\n", "", size_name(small_size), size_name(large_size));
    for (const std::string &n : names) {
        double s = rate(rep, n, small_size) / 1e9, l = rate(rep, n, large_size) / 1e9;
        if (s <= 0 && l <= 0) continue;
        std::printf("  %-14s %10.2f %10.2f\n", n.c_str(), s, l);
    }
    std::printf("\ncrc32_update picks %s\n", crc32_best_path()->name);
    std::printf("\nRatios\n");
    double deflate_small = rate(rep, "libdeflate", small_size);
    ratio_line("32KiB: vpclmul / libdeflate", rate(rep, "vpclmul", small_size), deflate_small,
               ">=", 1.7);
    ratio_line("32KiB: pclmul / libdeflate", rate(rep, "pclmul", small_size), deflate_small,
               ">=", 0.95);
    ratio_line("32KiB: crc32_update / libdeflate", rate(rep, "crc32_update", small_size),
               deflate_small);
    // Beyond the caches the chosen path is held to the speed of memory; the 128-bit path
    // is slower than memory on a processor that has the 256-bit one, shown for reference.
    double read_large = rate(rep, "memory_read", large_size);
    ratio_line("1GiB: memory_read / crc32_update", read_large,
               rate(rep, "crc32_update", large_size), "<=", 1.3);
    ratio_line("1GiB: memory_read / vpclmul", read_large, rate(rep, "vpclmul", large_size));
    ratio_line("1GiB: memory_read / pclmul", read_large, rate(rep, "pclmul", large_size));
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!all_agree()) return 1;

    for (size_t size : {small_size, large_size}) {
        std::string suffix = std::string("/") + size_name(size);
        benchmark::RegisterBenchmark(("memory_read" + suffix).c_str(), [size](benchmark::State &s) {
            run(s, size, read_memory);
        });
        benchmark::RegisterBenchmark(("zlib" + suffix).c_str(),
                                     [size](benchmark::State &s) { run(s, size, via_zlib); });
        benchmark::RegisterBenchmark(("libdeflate" + suffix).c_str(),
                                     [size](benchmark::State &s) { run(s, size, via_libdeflate); });
        benchmark::RegisterBenchmark(("crc32_update" + suffix).c_str(),
                                     [size](benchmark::State &s) { run(s, size, via_update); });
        for (unsigned i = 0; i < crc32_path_count; ++i) {
            const CrcPath *path = &crc32_paths[i];
            benchmark::RegisterBenchmark((path->name + suffix).c_str(),
                                         [size, path](benchmark::State &s) {
                                             if (!path->available()) {
                                                 s.SkipWithError("this processor lacks it");
                                                 return;
                                             }
                                             run(s, size, [path](const unsigned char *p, size_t n) {
                                                 return path->update(~0u, p, n);
                                             });
                                         });
        }
    }

    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    summary(reporter);
    benchmark::Shutdown();
    return 0;
}
