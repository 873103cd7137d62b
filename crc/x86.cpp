// The folding paths for x86 processors, 32 and 64 bit: carry-less multiplication folds
// 128-bit (PCLMULQDQ), 256-bit or 512-bit (VPCLMULQDQ) blocks onto blocks further on, then
// reduces to the 32-bit register. Only the functions marked with a target use those instructions,
// so the rest of the build keeps its baseline instruction set; short heads and tails go to
// the table paths.
#include "crc/crc_impl.h"

#include <cpuid.h>
#include <immintrin.h>

#define PCLMUL_TARGET __attribute__((target("pclmul,sse4.1")))
#define VPCLMUL_TARGET __attribute__((target("vpclmulqdq,avx2,pclmul")))
#define VPCLMUL512_TARGET __attribute__((target("vpclmulqdq,avx512f,avx512vl,avx2,pclmul")))

// ---- Multipliers ------------------------------------------------------------------------

constexpr Crc32FoldPair fold_128 = crc32_fold_pair(128);    // d = 160 and 96: the next block
constexpr Crc32FoldPair fold_256 = crc32_fold_pair(256);    // d = 288 and 224: two blocks on
constexpr Crc32FoldPair fold_384 = crc32_fold_pair(384);    // d = 416 and 352: three blocks on
constexpr Crc32FoldPair fold_512 = crc32_fold_pair(512);    // d = 544 and 480: 4 lanes of 128 bits
constexpr Crc32FoldPair fold_1024 = crc32_fold_pair(1024);  // d = 1056 and 992: 4 lanes of 256 bits
constexpr Crc32FoldPair fold_2048 = crc32_fold_pair(2048);  // d = 2080 and 2016: 4 lanes of 512 bits
constexpr Crc32FoldPair fold_4096 = crc32_fold_pair(4096);  // d = 4128 and 4064: 8 lanes of 512 bits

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

PCLMUL_TARGET static inline __m128i pair128(Crc32FoldPair k) {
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
    const __m128i k = _mm_set_epi64x(static_cast<long long>(crc32_reduce_64),
                                     static_cast<long long>(crc32_reduce_96));
    // The first 8 bytes times x^96 land on the last 8 and four zero bytes after them.
    x = _mm_xor_si128(_mm_srli_si128(x, 8), _mm_clmulepi64_si128(x, k, 0x00));
    // Of those 12 bytes, the first 4 times x^64 land on the last 8.
    x = _mm_xor_si128(_mm_srli_si128(x, 4), _mm_clmulepi64_si128(_mm_and_si128(x, low32), k, 0x10));
    // Barrett: the quotient q of those 64 bits by G from their first 32 and mu, then
    // the 64 bits minus q * G leave the remainder in bits 32..63.
    const __m128i b = _mm_set_epi64x(static_cast<long long>(crc32_poly33),
                                     static_cast<long long>(crc32_barrett));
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

VPCLMUL_TARGET static inline __m256i pair256(Crc32FoldPair k) {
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

// ---- 512-bit folding --------------------------------------------------------------------

// The eight ZMM lanes take 512 bytes to fill; anything shorter goes to the 256-bit path.
// From 512 bytes on the wide lanes are ahead already (1.2x at 512 bytes, 1.5x at 1 KiB on
// the machine this was tuned on), their longer way down to 128 bits included.
constexpr size_t vpclmul512_minimum = 512;

VPCLMUL512_TARGET static inline __m512i load512(const unsigned char *p) {
    return _mm512_loadu_si512(p);
}

VPCLMUL512_TARGET static inline __m512i pair512(Crc32FoldPair k) {
    const long long first = static_cast<long long>(k.first), last = static_cast<long long>(k.last);
    return _mm512_set_epi64(last, first, last, first, last, first, last, first);
}

// All four 128-bit lanes of x folded alike, and the two products and the data added in one
// instruction (0x96 is the truth table of a ^ b ^ c).
VPCLMUL512_TARGET static inline __m512i fold512(__m512i x, __m512i k, __m512i data) {
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00),
                                     _mm512_clmulepi64_epi128(x, k, 0x11), data, 0x96);
}

// The compiler ends this function (and every call it makes to code without AVX) with
// VZEROUPPER, so the SSE code that runs after it pays no penalty for dirty upper halves.
VPCLMUL512_TARGET static uint32_t crc32_update_vpclmul512(uint32_t reg, const unsigned char *p,
                                                          size_t n) {
    if (n < vpclmul512_minimum) return crc32_update_vpclmul(reg, p, n);
    __m512i z0 = _mm512_xor_si512(load512(p),
                                  _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(reg))));
    __m512i z1 = load512(p + 64), z2 = load512(p + 128), z3 = load512(p + 192);
    __m512i z4 = load512(p + 256), z5 = load512(p + 320), z6 = load512(p + 384), z7 = load512(p + 448);
    p += 512;
    n -= 512;
    const __m512i k = pair512(fold_4096);
    while (n >= 512) {
        prefetch_ahead(p);
        prefetch_ahead(p + 64);
        prefetch_ahead(p + 128);
        prefetch_ahead(p + 192);
        prefetch_ahead(p + 256);
        prefetch_ahead(p + 320);
        prefetch_ahead(p + 384);
        prefetch_ahead(p + 448);
        z0 = fold512(z0, k, load512(p));
        z1 = fold512(z1, k, load512(p + 64));
        z2 = fold512(z2, k, load512(p + 128));
        z3 = fold512(z3, k, load512(p + 192));
        z4 = fold512(z4, k, load512(p + 256));
        z5 = fold512(z5, k, load512(p + 320));
        z6 = fold512(z6, k, load512(p + 384));
        z7 = fold512(z7, k, load512(p + 448));
        p += 512;
        n -= 512;
    }
    // Eight lanes of 512 bits to one: four folds side by side, two, then one; then the
    // whole blocks of 64 bytes that are left.
    const __m512i k2048 = pair512(fold_2048);
    z4 = fold512(z0, k2048, z4);
    z5 = fold512(z1, k2048, z5);
    z6 = fold512(z2, k2048, z6);
    z7 = fold512(z3, k2048, z7);
    const __m512i k512 = pair512(fold_512);
    z6 = fold512(z4, pair512(fold_1024), z6);
    z7 = fold512(z5, pair512(fold_1024), z7);
    z3 = fold512(z6, k512, z7);
    while (n >= 64) {
        z3 = fold512(z3, k512, load512(p));
        p += 64;
        n -= 64;
    }
    // The block's four 128-bit lanes onto its last in one multiply: lane 0 moves 384 bits,
    // lane 1 256 and lane 2 128; lane 3, multiplied by nothing, is added as it is.
    const __m512i lanes = _mm512_set_epi64(
        0, 0, static_cast<long long>(fold_128.last), static_cast<long long>(fold_128.first),
        static_cast<long long>(fold_256.last), static_cast<long long>(fold_256.first),
        static_cast<long long>(fold_384.last), static_cast<long long>(fold_384.first));
    __m512i t = _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(z3, lanes, 0x00),
                                          _mm512_clmulepi64_epi128(z3, lanes, 0x11),
                                          _mm512_maskz_mov_epi64(0xC0, z3), 0x96);
    // The zero-masking form of the extract: GCC 12's plain one (and its cast to 256 bits)
    // starts from an undefined register and warns of it.
    __m256i y = _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(0xF, t, 0),
                                 _mm512_maskz_extracti64x4_epi64(0xF, t, 1));
    __m128i x = _mm_xor_si128(_mm256_castsi256_si128(y), _mm256_extracti128_si256(y, 1));
    return finish128(x, p, n);
}

// ---- What the processor offers ------------------------------------------------------------

struct CpuFeatures {
    bool pclmul;
    bool vpclmul;
    bool vpclmul512;
};

static CpuFeatures read_cpu_features() {
    CpuFeatures f{false, false, false};
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    f.pclmul = (c & bit_PCLMUL) && (c & bit_SSE4_1);
    // XGETBV below may run only where the operating system has turned XSAVE on.
    if (!f.pclmul || !(c & bit_AVX) || !(c & bit_OSXSAVE)) return f;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return f;
    bool wide = (b & bit_AVX2) && (c & bit_VPCLMULQDQ);
    bool wider = wide && (b & bit_AVX512F) && (b & bit_AVX512VL);
    // The processor may have YMM registers while the operating system does not save
    // their upper halves on a task switch; XCR0 bits 1 and 2 say it saves XMM and YMM.
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    (void)hi;  // the upper half of XCR0 holds no state these paths need
    f.vpclmul = wide && (lo & 6) == 6;
    // And for ZMM, bits 5 to 7 as well: the opmask registers, the upper halves of ZMM0-15
    // and ZMM16-31. An operating system may leave them off to spare the larger save area.
    f.vpclmul512 = wider && (lo & 0xE6) == 0xE6;
    return f;
}

// Read once: CPUID may trap to a hypervisor, and the answer does not change.
static const CpuFeatures &cpu_features() {
    static const CpuFeatures f = read_cpu_features();
    return f;
}

static bool has_pclmul() { return cpu_features().pclmul; }
static bool has_vpclmul() { return cpu_features().vpclmul; }
static bool has_vpclmul512() { return cpu_features().vpclmul512; }

const CrcPath crc32_paths[] = {
    {"bytes", crc32_always_available, crc32_update_bytes},
    {"slice16", crc32_always_available, crc32_update_slice16},
    {"pclmul", has_pclmul, crc32_update_pclmul},
    {"vpclmul", has_vpclmul, crc32_update_vpclmul},
    {"vpclmul512", has_vpclmul512, crc32_update_vpclmul512},
};
const unsigned crc32_path_count = sizeof crc32_paths / sizeof crc32_paths[0];
