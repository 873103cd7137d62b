// The folding paths for x86 processors, 32 and 64 bit: carry-less multiplication folds
// 128-bit (PCLMULQDQ) or 256-bit (VPCLMULQDQ) blocks onto blocks further on, then reduces
// to the 32-bit register. Only the functions marked with a target use those instructions,
// so the rest of the build keeps its baseline instruction set; short heads and tails go to
// the table paths.
#include "crc/crc_impl.h"

#include <cpuid.h>
#include <immintrin.h>

#define PCLMUL_TARGET __attribute__((target("pclmul,sse4.1")))
#define VPCLMUL_TARGET __attribute__((target("vpclmulqdq,avx2,pclmul")))

// ---- Multipliers ------------------------------------------------------------------------

// Folding a 128-bit block over a distance of D bits: its first 8 bytes (the higher
// powers) are multiplied by x^(D+32) mod G, its last 8 by x^(D-32) mod G, where the 32
// makes up for the x^32 the reflected product carries (see crc32_fold_constant).
struct FoldPair {
    uint64_t first, last;
};
constexpr FoldPair fold_pair(unsigned distance) {
    return {crc32_fold_constant(distance + 32), crc32_fold_constant(distance - 32)};
}
constexpr FoldPair fold_128 = fold_pair(128);    // d = 160 and 96: the next block
constexpr FoldPair fold_256 = fold_pair(256);    // d = 288 and 224: across one 256-bit block
constexpr FoldPair fold_512 = fold_pair(512);    // d = 544 and 480: 4 lanes of 128 bits
constexpr FoldPair fold_1024 = fold_pair(1024);  // d = 1056 and 992: 4 lanes of 256 bits

// The reduction of the last 128-bit block B to the register, B * x^32 mod G:
constexpr uint64_t reduce_96 = crc32_fold_constant(96);  // d = 96: 128 bits down to 96
constexpr uint64_t reduce_64 = crc32_fold_constant(64);  // d = 64: 96 bits down to 64
constexpr uint64_t barrett_mu = crc32_barrett_mu();      // floor(x^64 / G), 64 bits to 32

// The same numbers as every other PCLMULQDQ CRC-32 uses; a slip in the derivation would
// show here before any test runs.
static_assert(fold_512.first == 0x154442BD4 && fold_512.last == 0x1C6E41596, "fold 512");
static_assert(reduce_64 == 0x163CD6124 && barrett_mu == 0x1F7011641, "reduction");
static_assert(crc32_poly33 == 0x1DB710641, "polynomial");

// Asks for the cache line a page ahead of p. A long run outside the caches then keeps
// enough lines in flight to read at the speed of memory; the hardware prefetcher alone
// stops at page boundaries. A prefetch never faults, so one past the end of the data is
// harmless; the address is formed as a number since it may lie outside any object.
PCLMUL_TARGET static inline void prefetch_ahead(const unsigned char *p) {
    _mm_prefetch(reinterpret_cast<const char *>(reinterpret_cast<uintptr_t>(p) + 4096),
                 _MM_HINT_T0);
}

// ---- 128-bit folding --------------------------------------------------------------------

PCLMUL_TARGET static inline __m128i load128(const unsigned char *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

PCLMUL_TARGET static inline __m128i pair128(FoldPair k) {
    return _mm_set_epi64x(static_cast<long long>(k.last), static_cast<long long>(k.first));
}

// x moved over the fold distance of k, added to the block that lies there.
PCLMUL_TARGET static inline __m128i fold128(__m128i x, __m128i k, __m128i data) {
    __m128i first = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i last = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(first, last), data);
}

// The register for the data ending with block x: x * x^32 mod G.
PCLMUL_TARGET static inline uint32_t reduce128(__m128i x) {
    const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
    const __m128i k = _mm_set_epi64x(static_cast<long long>(reduce_64),
                                     static_cast<long long>(reduce_96));
    // The first 8 bytes times x^96 land on the last 8 and four zero bytes after them.
    x = _mm_xor_si128(_mm_srli_si128(x, 8), _mm_clmulepi64_si128(x, k, 0x00));
    // Of those 12 bytes, the first 4 times x^64 land on the last 8.
    x = _mm_xor_si128(_mm_srli_si128(x, 4), _mm_clmulepi64_si128(_mm_and_si128(x, low32), k, 0x10));
    // Barrett: the quotient q of those 64 bits by G from their first 32 and mu, then
    // the 64 bits minus q * G leave the remainder in bits 32..63.
    const __m128i b = _mm_set_epi64x(static_cast<long long>(crc32_poly33),
                                     static_cast<long long>(barrett_mu));
    __m128i q = _mm_clmulepi64_si128(_mm_and_si128(x, low32), b, 0x00);
    x = _mm_xor_si128(x, _mm_clmulepi64_si128(_mm_and_si128(q, low32), b, 0x10));
    return static_cast<uint32_t>(_mm_extract_epi32(x, 1));
}

// Folds the 16-byte blocks from p on into x, reduces, and leaves the last n % 16 bytes to
// the table path.
PCLMUL_TARGET static inline uint32_t finish128(__m128i x, const unsigned char *p, size_t n) {
    const __m128i k = pair128(fold_128);
    while (n >= 16) {
        x = fold128(x, k, load128(p));
        p += 16;
        n -= 16;
    }
    return crc32_update_slice16(reduce128(x), p, n);
}

PCLMUL_TARGET static uint32_t crc32_update_pclmul(uint32_t reg, const unsigned char *p, size_t n) {
    // Below 64 bytes the table path is as fast as folding and its reduction.
    if (n < 64) return crc32_update_slice16(reg, p, n);
    // The incoming register counts as the first 32 bits of data: XOR it in there.
    __m128i x0 = _mm_xor_si128(load128(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
    __m128i x1 = load128(p + 16);
    __m128i x2 = load128(p + 32);
    __m128i x3 = load128(p + 48);
    p += 64;
    n -= 64;
    // Four independent lanes keep the multiplier busy while each product is pending; four
    // accumulators, the multipliers and a temporary still fit the eight XMM registers of
    // the 32-bit build.
    const __m128i k = pair128(fold_512);
    while (n >= 64) {
        prefetch_ahead(p);
        x0 = fold128(x0, k, load128(p));
        x1 = fold128(x1, k, load128(p + 16));
        x2 = fold128(x2, k, load128(p + 32));
        x3 = fold128(x3, k, load128(p + 48));
        p += 64;
        n -= 64;
    }
    const __m128i k1 = pair128(fold_128);
    x1 = fold128(x0, k1, x1);
    x2 = fold128(x1, k1, x2);
    x3 = fold128(x2, k1, x3);
    return finish128(x3, p, n);
}

// ---- 256-bit folding --------------------------------------------------------------------

VPCLMUL_TARGET static inline __m256i load256(const unsigned char *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

VPCLMUL_TARGET static inline __m256i pair256(FoldPair k) {
    return _mm256_set_epi64x(static_cast<long long>(k.last), static_cast<long long>(k.first),
                             static_cast<long long>(k.last), static_cast<long long>(k.first));
}

// Both 128-bit halves of x folded alike: each half is its own lane.
VPCLMUL_TARGET static inline __m256i fold256(__m256i x, __m256i k, __m256i data) {
    __m256i first = _mm256_clmulepi64_epi128(x, k, 0x00);
    __m256i last = _mm256_clmulepi64_epi128(x, k, 0x11);
    return _mm256_xor_si256(_mm256_xor_si256(first, last), data);
}

VPCLMUL_TARGET static uint32_t crc32_update_vpclmul(uint32_t reg, const unsigned char *p,
                                                    size_t n) {
    // Less than two rounds of 128 bytes gain nothing over the 128-bit lanes.
    if (n < 256) return crc32_update_pclmul(reg, p, n);
    __m256i y0 = _mm256_xor_si256(load256(p), _mm256_set_epi32(0, 0, 0, 0, 0, 0, 0,
                                                               static_cast<int>(reg)));
    __m256i y1 = load256(p + 32);
    __m256i y2 = load256(p + 64);
    __m256i y3 = load256(p + 96);
    p += 128;
    n -= 128;
    const __m256i k = pair256(fold_1024);
    while (n >= 128) {
        prefetch_ahead(p);
        prefetch_ahead(p + 64);
        y0 = fold256(y0, k, load256(p));
        y1 = fold256(y1, k, load256(p + 32));
        y2 = fold256(y2, k, load256(p + 64));
        y3 = fold256(y3, k, load256(p + 96));
        p += 128;
        n -= 128;
    }
    // Four blocks of 256 bits to one: two folds side by side, then one.
    const __m256i k512 = pair256(fold_512);
    y2 = fold256(y0, k512, y2);
    y3 = fold256(y1, k512, y3);
    y3 = fold256(y2, pair256(fold_256), y3);
    __m128i x = fold128(_mm256_castsi256_si128(y3), pair128(fold_128),
                        _mm256_extracti128_si256(y3, 1));
    return finish128(x, p, n);
}

// ---- What the processor offers ------------------------------------------------------------

struct CpuFeatures {
    bool pclmul;
    bool vpclmul;
};

static CpuFeatures read_cpu_features() {
    CpuFeatures f{false, false};
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    f.pclmul = (c & bit_PCLMUL) && (c & bit_SSE4_1);
    // XGETBV below may run only where the operating system has turned XSAVE on.
    if (!f.pclmul || !(c & bit_AVX) || !(c & bit_OSXSAVE)) return f;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return f;
    bool wide = (b & bit_AVX2) && (c & bit_VPCLMULQDQ);
    // The processor may have YMM registers while the operating system does not save
    // their upper halves on a task switch; XCR0 bits 1 and 2 say it saves XMM and YMM.
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    (void)hi;  // the upper half of XCR0 holds no state this path needs
    f.vpclmul = wide && (lo & 6) == 6;
    return f;
}

// Read once: CPUID may trap to a hypervisor, and the answer does not change.
static const CpuFeatures &cpu_features() {
    static const CpuFeatures f = read_cpu_features();
    return f;
}

static bool has_pclmul() { return cpu_features().pclmul; }
static bool has_vpclmul() { return cpu_features().vpclmul; }

const CrcPath crc32_paths[] = {
    {"bytes", crc32_always_available, crc32_update_bytes},
    {"slice16", crc32_always_available, crc32_update_slice16},
    {"pclmul", has_pclmul, crc32_update_pclmul},
    {"vpclmul", has_vpclmul, crc32_update_vpclmul},
};
const unsigned crc32_path_count = sizeof crc32_paths / sizeof crc32_paths[0];
