// The checksum of file contents: CRC-32 as zlib and the checksum lists compute it
// (reflected polynomial 0xEDB88320, preset and final complement), over memory and over
// an open file. Nothing here opens, closes or names a file, and nothing prints.
#pragma once

#include <cstdint>
#include <cstdio>

struct ReadHandle;  // the host's (host/host.h)

// Fills the 256 entries of table with the byte table of the CRC (entry 1 is 0x77073096,
// entry 255 0x2D02EF8D) and returns it; the caller owns the storage. crc32_update
// computes from the engine's own compile-time copy of the same values, so it works before
// the first call and however briefly the caller keeps its table. Calling it again (once
// per directory or list read) writes the same values.
uint32_t *crc32_make_table(uint32_t *table);

// The CRC of the bytes seen so far (crc, 0 for none) followed by count bytes at data.
// A count of 0 returns crc unchanged; updates chain, so a file read in pieces gets the
// CRC of its whole content. Main thread only: the first call picks the fastest code path
// the processor offers and stores it without locking.
uint32_t crc32_update(uint32_t crc, const void *data, uint32_t count);

// Reads the open file h (the host's read handle) from where it stands to its end in
// chunks of 32768 bytes and checksums the content; afterwards measures the real length,
// the end of the file as it is now (low 32 bits for 4 GiB and more), which may differ
// from the size a directory entry showed before the read.
// 0: *crc and *length set. 1: the first read gave no bytes, or any read failed; *crc is
// 0 and *length untouched, so part of a file never passes for all of it.
// Not reentrant: all files go through one chunk buffer.
int checksum_stream(ReadHandle *h, uint32_t *crc, uint32_t *length);
