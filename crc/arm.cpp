// The paths for aarch64 processors: the CRC32 instructions over three streams at once,
// joined by multiplying with x^(8n) mod G, and a PMULL fold of 128-bit blocks with the
// same multipliers as x86's. Only the functions marked with a target use those
// instructions, so the rest of the build keeps plain ARMv8-A; the kernel's hardware
// capabilities say which path may run. The fold hands short heads and tails to the
// table paths.
#include "crc/crc_impl.h"

#include <arm_acle.h>
#include <arm_neon.h>
#include <sys/auxv.h>

#include <cstring>

// GCC names the two extensions so; "+crypto" is the one spelling of PMULL it takes on
// every release that has the intrinsics.
#define CRC_TARGET __attribute__((target("+crc")))
#define PMULL_TARGET __attribute__((target("+crypto")))

// The CRC32 instructions and the loads below take the bytes in memory order as the low
// bits first, which is the register's order on a little-endian processor only.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "aarch64 paths assume little-endian");

static inline uint64_t load64(const unsigned char *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// ---- CRC32 instructions -------------------------------------------------------------------

// One stream: eight bytes an instruction, then the last 4, 2 and 1.
CRC_TARGET static inline uint32_t crc32_serial(uint32_t reg, const unsigned char *p, size_t n) {
    while (n >= 8) {
        reg = __crc32d(reg, load64(p));
        p += 8;
        n -= 8;
    }
    if (n & 4) {
        uint32_t v;
        std::memcpy(&v, p, sizeof v);
        reg = __crc32w(reg, v);
        p += 4;
    }
    if (n & 2) {
        uint16_t v;
        std::memcpy(&v, p, sizeof v);
        reg = __crc32h(reg, v);
        p += 2;
    }
    if (n & 1) reg = __crc32b(reg, *p);
    return reg;
}

// Each instruction waits for the one before on the same register (2 to 3 cycles on most
// cores) while a new one could start every cycle, so three streams over neighbouring
// stretches keep the unit busy. A stream is a whole number of units of 64 bytes, at most
// 64 of them: long enough that the join costs little, short enough that a 32 KiB chunk
// leaves less than one round of 192 bytes to a single stream.
constexpr unsigned stream_count = 3;
constexpr size_t stream_unit = 64;
constexpr size_t stream_units_max = 64;

// The join of the three streams A, B, C of n bytes each: A's register carried over 2n
// bytes, B's over n, plus C's, as crc32_carry would give. Carried here with one
// carry-less product of 32 by 32 bits each and one CRC32 instruction for the reduction
// of their sum: the reflected product stands for the product times x, the instruction
// multiplies by x^32 on the way, so the multipliers are x^(8n - 33) mod G.
constexpr Crc32BytePowers byte_powers = crc32_build_byte_powers();

constexpr uint32_t join_multiplier(uint64_t bytes) {
    uint32_t r = crc32_xpow8n(byte_powers, bytes - 5);  // x^(8 * bytes - 40)
    for (int i = 0; i < 7; ++i) r = crc32_shift(r);      // times x^7
    return r;
}

// Entry m is for streams of m units: d = 8 * 64m - 33 (one) and 8 * 128m - 33 (two).
struct JoinMultipliers {
    uint32_t one[stream_units_max + 1];
    uint32_t two[stream_units_max + 1];
};

constexpr JoinMultipliers build_join_multipliers() {
    JoinMultipliers j{};
    for (size_t m = 1; m <= stream_units_max; ++m) {
        j.one[m] = join_multiplier(m * stream_unit);
        j.two[m] = join_multiplier(2 * m * stream_unit);
    }
    return j;
}

constexpr JoinMultipliers join_multipliers = build_join_multipliers();

// The squarings of the byte powers agree with the register stepped bit by bit.
static_assert(join_multipliers.one[1] == crc32_xpow_mod(8 * 64 - 33), "d = 479");
static_assert(join_multipliers.two[3] == crc32_xpow_mod(8 * 384 - 33), "d = 3039");

// The carry-less product of two 32-bit numbers: a shifted to every bit set in b. Unrolled,
// so where b is known to the compiler only the shifts for its set bits are left.
__attribute__((always_inline)) static inline uint64_t clmul32(uint32_t a, uint32_t b) {
    uint64_t product = 0;
#pragma GCC unroll 32
    for (int i = 0; i < 32; ++i) product ^= (uint64_t(a) << i) & (0 - uint64_t((b >> i) & 1));
    return product;
}

// Three streams of units * 64 bytes joined: a and b carried over, their sum reduced by one
// CRC32 instruction, c added.
__attribute__((always_inline)) CRC_TARGET static inline uint32_t join_streams(uint32_t a,
                                                                              uint32_t b,
                                                                              uint32_t c,
                                                                              size_t units) {
    uint64_t carried = clmul32(a, join_multipliers.two[units]) ^ clmul32(b, join_multipliers.one[units]);
    return __crc32d(0, carried) ^ c;
}

// Asks for the line 512 bytes ahead of p. Some cores' prefetchers follow one stream of
// reads but not three at once. A prefetch never faults, so past the end of the data is
// harmless; the address is formed as a number since it may lie outside any object.
static inline void prefetch_ahead(const unsigned char *p) {
    __builtin_prefetch(reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(p) + 512));
}

// The streams lie back to back, each of the three over its own stretch.
CRC_TARGET static uint32_t crc32_update_crc32(uint32_t reg, const unsigned char *p, size_t n) {
    constexpr size_t round_min = stream_count * stream_unit;
    if (n >= round_min + 7) {
        // Eight-byte loads on 8-byte boundaries never straddle a cache line.
        size_t head = (0 - reinterpret_cast<uintptr_t>(p)) & 7;
        reg = crc32_serial(reg, p, head);
        p += head;
        n -= head;
        while (n >= round_min) {
            size_t units = n / round_min;
            if (units > stream_units_max) units = stream_units_max;
            const size_t len = units * stream_unit;
            const unsigned char *a = p, *b = p + len, *c = p + 2 * len;
            uint32_t rb = 0, rc = 0;
            for (size_t i = 0; i < len; i += 64) {
                prefetch_ahead(a + i);
                prefetch_ahead(b + i);
                prefetch_ahead(c + i);
                for (size_t j = i; j < i + 64; j += 8) {
                    reg = __crc32d(reg, load64(a + j));
                    rb = __crc32d(rb, load64(b + j));
                    rc = __crc32d(rc, load64(c + j));
                }
            }
            // Rounds of the longest streams, all but the last of a long run, get their
            // multipliers as constants: some 30 shifts and XORs instead of 200 steps.
            reg = units == stream_units_max ? join_streams(reg, rb, rc, stream_units_max)
                                            : join_streams(reg, rb, rc, units);
            p += stream_count * len;
            n -= stream_count * len;
        }
    }
    return crc32_serial(reg, p, n);
}

// ---- PMULL folding --------------------------------------------------------------------------

constexpr Crc32FoldPair fold_128 = crc32_fold_pair(128);  // d = 160 and 96: the next block
constexpr Crc32FoldPair fold_512 = crc32_fold_pair(512);  // d = 544 and 480: 4 lanes of 128 bits

PMULL_TARGET static inline uint64x2_t load128(const unsigned char *p) {
    return vreinterpretq_u64_u8(vld1q_u8(p));
}

// Lane 0 holds a block's first 8 bytes, as the loads put them.
PMULL_TARGET static inline uint64x2_t pair128(Crc32FoldPair k) {
    return vcombine_u64(vcreate_u64(k.first), vcreate_u64(k.last));
}

PMULL_TARGET static inline uint64x2_t multiply(uint64_t a, uint64_t b) {
    return vreinterpretq_u64_p128(vmull_p64(a, b));
}

// x moved over the fold distance of k, added to the block that lies there.
PMULL_TARGET static inline uint64x2_t fold128(uint64x2_t x, uint64x2_t k, uint64x2_t data) {
    uint64x2_t first = multiply(vgetq_lane_u64(x, 0), vgetq_lane_u64(k, 0));
    uint64x2_t last = vreinterpretq_u64_p128(
        vmull_high_p64(vreinterpretq_p64_u64(x), vreinterpretq_p64_u64(k)));
    return veorq_u64(veorq_u64(first, last), data);
}

// x's bytes moved down by 8 or 4, zeros coming in at the top.
PMULL_TARGET static inline uint64x2_t down8(uint64x2_t x) {
    return vreinterpretq_u64_u8(vextq_u8(vreinterpretq_u8_u64(x), vdupq_n_u8(0), 8));
}
PMULL_TARGET static inline uint64x2_t down4(uint64x2_t x) {
    return vreinterpretq_u64_u8(vextq_u8(vreinterpretq_u8_u64(x), vdupq_n_u8(0), 4));
}

// The register for the data ending with block x: x * x^32 mod G, the steps of x86.cpp.
PMULL_TARGET static inline uint32_t reduce128(uint64x2_t x) {
    // The first 8 bytes times x^96 land on the last 8 and four zero bytes after them.
    x = veorq_u64(down8(x), multiply(vgetq_lane_u64(x, 0), crc32_reduce_96));
    // Of those 12 bytes, the first 4 times x^64 land on the last 8.
    x = veorq_u64(down4(x), multiply(vgetq_lane_u64(x, 0) & 0xFFFFFFFF, crc32_reduce_64));
    // Barrett: the quotient q of those 64 bits by G from their first 32 and mu, then
    // the 64 bits minus q * G leave the remainder in bits 32..63.
    uint64x2_t q = multiply(vgetq_lane_u64(x, 0) & 0xFFFFFFFF, crc32_barrett);
    x = veorq_u64(x, multiply(vgetq_lane_u64(q, 0) & 0xFFFFFFFF, crc32_poly33));
    return vgetq_lane_u32(vreinterpretq_u32_u64(x), 1);
}

PMULL_TARGET static uint32_t crc32_update_pmull(uint32_t reg, const unsigned char *p, size_t n) {
    // Below 64 bytes the table path is as fast as folding and its reduction.
    if (n < 64) return crc32_update_slice16(reg, p, n);
    // The incoming register counts as the first 32 bits of data: XOR it in there.
    uint64x2_t x0 = veorq_u64(load128(p), vcombine_u64(vcreate_u64(reg), vcreate_u64(0)));
    uint64x2_t x1 = load128(p + 16);
    uint64x2_t x2 = load128(p + 32);
    uint64x2_t x3 = load128(p + 48);
    p += 64;
    n -= 64;
    // Four independent lanes keep the multiplier busy while each product is pending.
    const uint64x2_t k = pair128(fold_512);
    while (n >= 64) {
        x0 = fold128(x0, k, load128(p));
        x1 = fold128(x1, k, load128(p + 16));
        x2 = fold128(x2, k, load128(p + 32));
        x3 = fold128(x3, k, load128(p + 48));
        p += 64;
        n -= 64;
    }
    const uint64x2_t k1 = pair128(fold_128);
    x1 = fold128(x0, k1, x1);
    x2 = fold128(x1, k1, x2);
    x3 = fold128(x2, k1, x3);
    while (n >= 16) {
        x3 = fold128(x3, k1, load128(p));
        p += 16;
        n -= 16;
    }
    return crc32_update_slice16(reduce128(x3), p, n);
}

// ---- What the processor offers --------------------------------------------------------------

static unsigned kernel_features() {
    // The kernel reads the processor's ID registers, which user code may not.
    unsigned long caps = getauxval(AT_HWCAP);
    return ((caps & HWCAP_CRC32) ? crc_arm_crc32 : 0u) | ((caps & HWCAP_PMULL) ? crc_arm_pmull : 0u);
}

unsigned (*crc32_arm_features)() = kernel_features;

static bool has_crc32() { return (crc32_arm_features() & crc_arm_crc32) != 0; }
static bool has_pmull() { return (crc32_arm_features() & crc_arm_pmull) != 0; }

// The instructions after the fold: on the cores most ARM machines have (Cortex-A53 to
// A76, Neoverse N1) a CRC32 instruction starts every cycle but only one PMULL does, and a
// 128-bit fold needs two of them per 16 bytes, so three streams of CRC32 are at least
// as fast; the fold is for processors with PMULL and without the CRC32 instructions.
const CrcPath crc32_paths[] = {
    {"bytes", crc32_always_available, crc32_update_bytes},
    {"slice16", crc32_always_available, crc32_update_slice16},
    {"pmull", has_pmull, crc32_update_pmull},
    {"crc32", has_crc32, crc32_update_crc32},
};
const unsigned crc32_path_count = sizeof crc32_paths / sizeof crc32_paths[0];
