// Test helper: points checksum_stream's chunk reader at a test's own reader for the
// helper's scope, and back at the host's read_chunk when the scope ends, also after a
// failed assertion. The one way tests swap the reader.
#pragma once

#include "crc/crc_impl.h"

struct ChunkReaderSwap {
    explicit ChunkReaderSwap(ChunkReader reader) { crc32_chunk_reader = reader; }
    ~ChunkReaderSwap() { crc32_chunk_reader = read_chunk; }
    ChunkReaderSwap(const ChunkReaderSwap &) = delete;
    ChunkReaderSwap &operator=(const ChunkReaderSwap &) = delete;
};
