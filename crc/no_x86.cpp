// The path list for processors with no fast path of their own (neither x86 nor aarch64):
// the two table paths, which need nothing beyond standard C++.
#include "crc/crc_impl.h"

const CrcPath crc32_paths[] = {
    {"bytes", crc32_always_available, crc32_update_bytes},
    {"slice16", crc32_always_available, crc32_update_slice16},
};
const unsigned crc32_path_count = sizeof crc32_paths / sizeof crc32_paths[0];
