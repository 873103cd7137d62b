// The inside of the checksum engine, for crc's own files, its tests and the bench: the
// code paths of crc32_update as data, the tables and fold multipliers derived at compile
// time from the polynomial, and the read seam of checksum_stream. Other folders include
// crc/crc.h only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "host/files.h"

// ---- The polynomial and what follows from it -------------------------------------------

// x^32 + x^26 + x^23 + x^22 + x^16 + x^12 + x^11 + x^10 + x^8 + x^7 + x^5 + x^4 + x^2 + x + 1
// with the bits in the register's order: bit 31 is x^0, bit 0 is x^31, x^32 implied.
// Every register and multiplier below is kept in this bit-reflected form.
constexpr uint32_t crc32_poly = 0xEDB88320;

// Multiplies a register by x modulo the polynomial: one step of the bit-serial CRC.
constexpr uint32_t crc32_shift(uint32_t r) { return (r >> 1) ^ ((r & 1) ? crc32_poly : 0); }

// Slicing tables: t[0] is the byte table (entry i is i after eight register steps);
// t[k][i] is the register after byte i followed by k zero bytes, so 16 bytes can be
// looked up independently and the results XORed.
struct Crc32Tables {
    uint32_t t[16][256];
};

constexpr Crc32Tables crc32_build_tables() {
    Crc32Tables s{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int bit = 0; bit < 8; ++bit) r = crc32_shift(r);
        s.t[0][i] = r;
    }
    for (int k = 1; k < 16; ++k) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = s.t[k - 1][i];
            s.t[k][i] = (r >> 8) ^ s.t[0][r & 0xFF];
        }
    }
    return s;
}

// Built at compile time; defined in table.cpp.
extern const Crc32Tables crc32_tables;

// x^d mod G, bit-reflected: d register steps starting from x^0, which is bit 31.
constexpr uint32_t crc32_xpow_mod(unsigned d) {
    uint32_t r = 0x80000000u;
    while (d-- > 0) r = crc32_shift(r);
    return r;
}

// A multiplier as the carry-less multiply takes it: x^d mod G reflected into 33 bits
// (bit 32 is x^0). A reflected 64-bit half times it gives a product in bits 0..95 that,
// read as a 128-bit block, stands for the product times x^32; the fold distances in
// x86.cpp allow for that extra x^32.
constexpr uint64_t crc32_fold_constant(unsigned d) { return uint64_t(crc32_xpow_mod(d)) << 1; }

// floor(x^64 / G) for the Barrett reduction, reflected into 33 bits. Long division of
// x^64 by G = 0x104C11DB7 in the usual bit order, then the 33 quotient bits reversed.
constexpr uint64_t crc32_barrett_mu() {
    const uint64_t g = 0x104C11DB7ull;
    uint64_t rem = 0, q = 0;
    for (int i = 64; i >= 0; --i) {
        rem = (rem << 1) | (i == 64 ? 1u : 0u);
        q <<= 1;
        if (rem >> 32) {
            rem ^= g;
            q |= 1;
        }
    }
    uint64_t reflected = 0;
    for (int j = 0; j <= 32; ++j) reflected |= ((q >> (32 - j)) & 1) << j;
    return reflected;
}

// G itself reflected into 33 bits: x^0 at bit 32, so x^32 lands at bit 0.
constexpr uint64_t crc32_poly33 = (uint64_t(crc32_poly) << 1) | 1;

// Folding a 128-bit block over a distance of D bits: its first 8 bytes (the higher
// powers) are multiplied by x^(D+32) mod G, its last 8 by x^(D-32) mod G, where the 32
// makes up for the x^32 the reflected product carries (see crc32_fold_constant). The
// same multipliers serve every carry-less multiply, x86's PCLMULQDQ and ARM's PMULL.
struct Crc32FoldPair {
    uint64_t first, last;
};
constexpr Crc32FoldPair crc32_fold_pair(unsigned distance) {
    return {crc32_fold_constant(distance + 32), crc32_fold_constant(distance - 32)};
}

// The reduction of the last 128-bit block B to the register, B * x^32 mod G:
constexpr uint64_t crc32_reduce_96 = crc32_fold_constant(96);  // d = 96: 128 bits down to 96
constexpr uint64_t crc32_reduce_64 = crc32_fold_constant(64);  // d = 64: 96 bits down to 64
constexpr uint64_t crc32_barrett = crc32_barrett_mu();         // floor(x^64 / G), 64 bits to 32

// The same numbers as every other carry-less CRC-32 uses; a slip in the derivation would
// show here before any test runs.
static_assert(crc32_fold_pair(512).first == 0x154442BD4 &&
              crc32_fold_pair(512).last == 0x1C6E41596, "fold 512");
static_assert(crc32_reduce_64 == 0x163CD6124 && crc32_barrett == 0x1F7011641, "reduction");
static_assert(crc32_poly33 == 0x1DB710641, "polynomial");

// ---- Carrying a register over bytes it has not seen -------------------------------------

// a * b mod G, both bit-reflected. b is multiplied by x once per bit of a, from a's x^0
// (bit 31) on, and added in where a has that power; each step stays below degree 32.
constexpr uint32_t crc32_multiply(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (uint32_t m = 0x80000000u; m != 0; m >>= 1) {
        if (a & m) product ^= b;
        b = crc32_shift(b);
    }
    return product;
}

// Row k is x^(8 * 2^k) mod G, what 2^k zero bytes do to a register: row 0 is eight
// register steps (x^8), each further row the square of the one before. 64 rows cover
// every count of bytes a uint64_t can hold.
struct Crc32BytePowers {
    uint32_t p[64];
};

constexpr Crc32BytePowers crc32_build_byte_powers() {
    Crc32BytePowers s{};
    s.p[0] = crc32_xpow_mod(8);
    for (int k = 1; k < 64; ++k) s.p[k] = crc32_multiply(s.p[k - 1], s.p[k - 1]);
    return s;
}

// Built at compile time; defined in join.cpp.
extern const Crc32BytePowers crc32_byte_powers;

// x^(8n) mod G: the product of the rows for the bits set in n, so at most 64
// multiplications for any n instead of 8n register steps.
constexpr uint32_t crc32_xpow8n(const Crc32BytePowers &powers, uint64_t n) {
    uint32_t r = 0x80000000u;  // x^0
    for (int k = 0; n != 0; ++k, n >>= 1) {
        if (n & 1) r = crc32_multiply(r, powers.p[k]);
    }
    return r;
}

// A raw register carried over n zero bytes: the register crc32_update's paths would
// hold after n more bytes of 0. Being linear, it also moves a CRC past n bytes of data
// whose own CRC is added in afterwards (crc32_join).
uint32_t crc32_carry(uint32_t reg, uint64_t n);

// ---- Code paths -------------------------------------------------------------------------

// One way of running bytes through the register. update works on the raw register
// (crc32_update complements once on the way in and once on the way out), so paths can
// hand heads and tails to each other. available() is true when this processor and its
// operating system can run the path.
struct CrcPath {
    const char *name;
    bool (*available)();
    uint32_t (*update)(uint32_t reg, const unsigned char *p, size_t n);
};

// Every path of this build, slowest first. x86.cpp and arm.cpp list the paths of their
// processors after the table paths; no_x86.cpp has the table paths alone.
extern const CrcPath crc32_paths[];
extern const unsigned crc32_path_count;

// The last available entry of crc32_paths: what crc32_update settles on at its first call.
const CrcPath *crc32_best_path();

bool crc32_always_available();
// The definition itself: one table lookup per byte.
uint32_t crc32_update_bytes(uint32_t reg, const unsigned char *p, size_t n);
// Sixteen bytes per step through crc32_tables; the portable fast path, and the one the
// folding paths give their heads and tails to.
uint32_t crc32_update_slice16(uint32_t reg, const unsigned char *p, size_t n);

// What an aarch64 processor offers the engine, as the kernel reports it (its hardware
// capability word): the CRC32 instructions and the 64-bit carry-less multiply (PMULL).
// The paths' available() read it through the pointer at each call, so a test can stand
// in a processor that lacks either and see which path crc32_best_path() then gives.
// Defined by arm.cpp only, the one file built for aarch64 alone.
enum CrcArmFeature : unsigned { crc_arm_crc32 = 1, crc_arm_pmull = 2 };
extern unsigned (*crc32_arm_features)();

// ---- checksum_stream --------------------------------------------------------------------

constexpr size_t crc32_chunk_size = 32768;

// checksum_stream reads every chunk through this pointer: the host's read_chunk, unless a
// test swaps in a reader that fails on demand. A replacement keeps read_chunk's contract:
// data, end or failure, and nothing read once end or failure was said.
typedef ReadResult (*ChunkReader)(ReadHandle *h, void *buf, size_t size, size_t *got);
extern ChunkReader crc32_chunk_reader;
