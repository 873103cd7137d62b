// Joining the CRCs of neighbouring runs of bytes: a CRC is carried over n bytes by
// multiplying it by x^(8n) mod G, from a table of x^(8 * 2^k) derived at compile time
// like the fold multipliers. Pure arithmetic: no state, no file, safe on any thread.
#include "crc/crc.h"
#include "crc/crc_impl.h"

constexpr Crc32BytePowers crc32_byte_powers = crc32_build_byte_powers();

// Squaring must agree with stepping the register one bit at a time: row k is x^d mod
// G for d = 8 * 2^k, here up to d = 1024.
static_assert(crc32_byte_powers.p[0] == 0x00800000, "x^8: bit 31 - 8, nothing to reduce");
static_assert(crc32_byte_powers.p[1] == crc32_xpow_mod(16), "d = 16");
static_assert(crc32_byte_powers.p[2] == crc32_poly, "d = 32: x^32 mod G is G without x^32");
static_assert(crc32_byte_powers.p[4] == crc32_xpow_mod(128), "d = 128");
static_assert(crc32_byte_powers.p[7] == crc32_xpow_mod(1024), "d = 1024");
// The same numbers as the published folding multipliers (x86.cpp, reflected into 33
// bits there): x^64 is its reduce_64 0x163CD6124, and x^512 * x^32 = x^544 the first
// half of its 512-bit fold 0x154442BD4; both shifted down by the one bit of the product.
static_assert(crc32_byte_powers.p[3] == 0x163CD6124ull >> 1, "d = 64");
static_assert(crc32_multiply(crc32_byte_powers.p[6], crc32_xpow_mod(32)) == 0x154442BD4ull >> 1,
              "d = 544");
// Squares and products meet: 3 bytes are x^8 * x^16, 1000 bytes the rows of 512 + 256 +
// 128 + 64 + 32 + 8.
static_assert(crc32_xpow8n(crc32_byte_powers, 3) == crc32_xpow_mod(24), "n = 3");
static_assert(crc32_xpow8n(crc32_byte_powers, 1000) == crc32_xpow_mod(8000), "n = 1000");
static_assert(crc32_xpow8n(crc32_byte_powers, 0) == 0x80000000u, "n = 0 leaves a register alone");

uint32_t crc32_carry(uint32_t reg, uint64_t n) {
    return crc32_multiply(reg, crc32_xpow8n(crc32_byte_powers, n));
}

uint32_t crc32_join(uint32_t crc_a, uint32_t crc_b, uint64_t length_b) {
    // Over A then B the register holds A's register carried over B's length, plus what
    // B alone adds from a register of 0. The preset and the final complement are one
    // more such pair (all ones carried over B), so they cancel between crc_b and the
    // complemented register of A: the complemented CRCs join like raw registers.
    return crc32_carry(crc_a, length_b) ^ crc_b;
}
