// The byte and slicing tables, the two table paths and crc32_update with its one-time
// choice of path. Nothing here depends on the processor; the folding paths live in
// x86.cpp and are reached only through crc32_paths.
#include "crc/crc.h"
#include "crc/crc_impl.h"

#include <atomic>
#include <cstring>

constexpr Crc32Tables crc32_tables = crc32_build_tables();

// The byte table every checksum list depends on; a wrong polynomial or bit order fails
// the build instead of writing lists nobody else can check.
static_assert(crc32_tables.t[0][0] == 0x00000000, "byte table entry 0");
static_assert(crc32_tables.t[0][1] == 0x77073096, "byte table entry 1");
static_assert(crc32_tables.t[0][255] == 0x2D02EF8D, "byte table entry 255");

uint32_t *crc32_make_table(uint32_t *table) {
    // crc32_update computes from its own compile-time copy of these values, so the
    // caller's table may live as briefly as the caller likes.
    std::memcpy(table, crc32_tables.t[0], sizeof crc32_tables.t[0]);
    return table;
}

bool crc32_always_available() { return true; }

uint32_t crc32_update_bytes(uint32_t reg, const unsigned char *p, size_t n) {
    const uint32_t *t = crc32_tables.t[0];
    while (n-- > 0) reg = (reg >> 8) ^ t[(reg ^ *p++) & 0xFF];
    return reg;
}

// Assembled byte by byte so the bytes are little-endian on any host; compilers turn it
// into one load where the host is little-endian anyway.
static inline uint32_t load_le32(const unsigned char *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t crc32_update_slice16(uint32_t reg, const unsigned char *p, size_t n) {
    const auto &t = crc32_tables.t;
    while (n >= 16) {
        uint32_t a = load_le32(p) ^ reg;
        uint32_t b = load_le32(p + 4);
        uint32_t c = load_le32(p + 8);
        uint32_t d = load_le32(p + 12);
        // Byte j of the 16 still has 15 - j bytes after it: table 15 - j.
        reg = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
              t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
              t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
              t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
        p += 16;
        n -= 16;
    }
    return crc32_update_bytes(reg, p, n);
}

const CrcPath *crc32_best_path() {
    for (unsigned i = crc32_path_count; i-- > 0;) {
        if (crc32_paths[i].available()) return &crc32_paths[i];
    }
    return &crc32_paths[0];  // the byte path: always available
}

typedef uint32_t (*UpdateFn)(uint32_t reg, const unsigned char *p, size_t n);

static uint32_t resolve_update(uint32_t reg, const unsigned char *p, size_t n);

// Starts at the resolver and holds the chosen path after the first call. Workers may
// make their first calls at the same time; each stores the same choice, so relaxed
// loads and stores are all it takes.
static std::atomic<UpdateFn> update_path{resolve_update};

static uint32_t resolve_update(uint32_t reg, const unsigned char *p, size_t n) {
    UpdateFn best = crc32_best_path()->update;
    update_path.store(best, std::memory_order_relaxed);
    return best(reg, p, n);
}

uint32_t crc32_update(uint32_t crc, const void *data, uint32_t count) {
    // Every path returns the register unchanged for no bytes, so a count of 0 gives crc
    // back through the two complements.
    UpdateFn update = update_path.load(std::memory_order_relaxed);
    return ~update(~crc, static_cast<const unsigned char *>(data), count);
}
