// Throughput of every crc32_update path beside zlib's crc32, libdeflate_crc32, ISA-L's
// crc32_gzip_refl (where the build found it) and a plain read of the same memory, on
// 1 KiB (a small file), 32 KiB (one chunk of checksum_stream, in L1), 256 KiB (in L2) and
// 1 GiB (far beyond the caches). After the runs it prints GB/s and the ratios the engine is held to, among them
// the engine against the choice it made before its newest path. Nothing here is part of
// the program.
#include "crc/crc.h"
#include "crc/crc_impl.h"

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>
#ifdef SUMLARK_HAVE_ISAL
#include <isa-l/crc.h>
#endif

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

// A small file's whole content, where the 512-bit fold has only just taken over.
constexpr size_t tiny_size = size_t(1) << 10;
constexpr size_t small_size = size_t(32) << 10;
// Too large for any L1 and small enough for the L2 of every processor with VPCLMULQDQ.
constexpr size_t l2_size = size_t(256) << 10;
constexpr size_t large_size = size_t(1) << 30;
constexpr size_t sizes[] = {tiny_size, small_size, l2_size, large_size};

const char *size_name(size_t size) {
    return size == tiny_size    ? "1KiB"
           : size == small_size ? "32KiB"
           : size == l2_size    ? "256KiB"
                                : "1GiB";
}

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
#ifdef SUMLARK_HAVE_ISAL
// The same CRC-32 as zlib's, preset and final complement included.
uint32_t via_isal(const unsigned char *p, size_t n) { return crc32_gzip_refl(0, p, n); }
#endif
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
#ifdef SUMLARK_HAVE_ISAL
        if (via_isal(p, n) != want) {
            std::fprintf(stderr, "isa-l disagrees with zlib at %zu bytes\n", n);
            ok = false;
        }
#endif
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

// What crc32_update chose before the 512-bit fold came: the best available path listed
// before it. The engine of today and the one before are timed in the same run that way,
// since every older path is still in the list. Without a 512-bit path (other processors,
// other builds) it is the engine's own choice.
const CrcPath *previous_choice() {
    const CrcPath *best = crc32_best_path();
    for (unsigned i = 0; i < crc32_path_count; ++i) {
        if (std::strcmp(crc32_paths[i].name, "vpclmul512") != 0) continue;
        for (unsigned j = i; j-- > 0;) {
            if (crc32_paths[j].available()) return &crc32_paths[j];
        }
    }
    return best;
}

void summary(const SummaryReporter &rep) {
    std::vector<std::string> names = {"memory_read", "zlib", "libdeflate", "isa-l", "crc32_update"};
    for (unsigned i = 0; i < crc32_path_count; ++i) names.push_back(crc32_paths[i].name);

    std::printf("\nThroughput in GB/s (10^9 bytes), best run of each\n");
    std::printf("  %-14s", "");
    for (size_t size : sizes) std::printf(" %10s", size_name(size));
    std::printf("\n");
    for (const std::string &n : names) {
        bool any = false;
        for (size_t size : sizes) any = any || rate(rep, n, size) > 0;
        if (!any) continue;
        std::printf("  %-14s", n.c_str());
        for (size_t size : sizes) std::printf(" %10.2f", rate(rep, n, size) / 1e9);
        std::printf("\n");
    }
    const std::string before = previous_choice()->name;
    std::printf("\ncrc32_update picks %s (before the 512-bit fold: %s)\n", crc32_best_path()->name,
                before.c_str());
    std::printf("\nRatios\n");
    double deflate_small = rate(rep, "libdeflate", small_size);
    ratio_line("32KiB: vpclmul / libdeflate", rate(rep, "vpclmul", small_size), deflate_small,
               ">=", 1.7);
    ratio_line("32KiB: pclmul / libdeflate", rate(rep, "pclmul", small_size), deflate_small,
               ">=", 0.95);
    ratio_line("32KiB: crc32_update / libdeflate", rate(rep, "crc32_update", small_size),
               deflate_small);
    // The 512-bit fold is held to ISA-L's own in L2, where neither waits for memory.
    ratio_line("256KiB: vpclmul512 / isa-l", rate(rep, "vpclmul512", l2_size),
               rate(rep, "isa-l", l2_size), ">=", 1.0);
    ratio_line("256KiB: crc32_update / isa-l", rate(rep, "crc32_update", l2_size),
               rate(rep, "isa-l", l2_size));
    // Today's engine against the one before, size by size: no slower anywhere. 3 % is
    // what two runs of the same code differ by on a shared machine.
    for (size_t size : sizes) {
        std::string what = std::string(size_name(size)) + ": crc32_update / " + before;
        ratio_line(what.c_str(), rate(rep, "crc32_update", size), rate(rep, before, size), ">=",
                   0.97);
    }
    // The ARM paths beside libdeflate, which uses the CRC32 instructions there too.
    ratio_line("32KiB: crc32 / libdeflate", rate(rep, "crc32", small_size), deflate_small);
    ratio_line("32KiB: pmull / libdeflate", rate(rep, "pmull", small_size), deflate_small);
    // Beyond the caches the chosen path is held to the speed of memory; the narrower
    // paths are shown for reference.
    double read_large = rate(rep, "memory_read", large_size);
    ratio_line("1GiB: memory_read / crc32_update", read_large,
               rate(rep, "crc32_update", large_size), "<=", 1.3);
    ratio_line("1GiB: memory_read / isa-l", read_large, rate(rep, "isa-l", large_size));
    for (const char *path : {"vpclmul512", "vpclmul", "pclmul", "pmull", "crc32"}) {
        std::string what = std::string("1GiB: memory_read / ") + path;
        ratio_line(what.c_str(), read_large, rate(rep, path, large_size));
    }
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!all_agree()) return 1;

    for (size_t size : sizes) {
        std::string suffix = std::string("/") + size_name(size);
        benchmark::RegisterBenchmark(("memory_read" + suffix).c_str(), [size](benchmark::State &s) {
            run(s, size, read_memory);
        });
        benchmark::RegisterBenchmark(("zlib" + suffix).c_str(),
                                     [size](benchmark::State &s) { run(s, size, via_zlib); });
        benchmark::RegisterBenchmark(("libdeflate" + suffix).c_str(),
                                     [size](benchmark::State &s) { run(s, size, via_libdeflate); });
#ifdef SUMLARK_HAVE_ISAL
        benchmark::RegisterBenchmark(("isa-l" + suffix).c_str(),
                                     [size](benchmark::State &s) { run(s, size, via_isal); });
#endif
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
