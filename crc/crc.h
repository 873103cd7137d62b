// The checksum of file contents: CRC-32 as zlib and the checksum lists compute it
// (reflected polynomial 0xEDB88320, preset and final complement), over memory, over an
// open file and over a range of one, and the join of neighbouring parts. Nothing here
// opens, closes or names a file, and nothing prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct ReadHandle;  // the host's (host/files.h)

// Fills the 256 entries of table with the byte table of the CRC (entry 1 is 0x77073096,
// entry 255 0x2D02EF8D) and returns it; the caller owns the storage. crc32_update
// computes from the engine's own compile-time copy of the same values, so it works before
// the first call and whether or not anyone ever builds a table. Calling it again writes
// the same values.
uint32_t *crc32_make_table(uint32_t *table);

// The CRC of the bytes seen so far (crc, 0 for none) followed by count bytes at data.
// A count of 0 returns crc unchanged; updates chain, so a file read in pieces gets the
// CRC of its whole content. Safe on any thread: the first call picks the fastest code
// path the processor offers, and threads that race to it store the same choice.
uint32_t crc32_update(uint32_t crc, const void *data, uint32_t count);

// The CRC of A followed by B, from the CRC of A, the CRC of B and the length of B in
// bytes (any length, 4 GiB and more included): what crc32_update over A and then B would
// have given. Parts of a file checksummed apart, on any threads, join in file order:
// join(join(a, b, length_b), c, length_c). An empty B (length 0, CRC 0) gives crc_a.
// O(log length_b); no state, safe on any thread.
uint32_t crc32_join(uint32_t crc_a, uint32_t crc_b, uint64_t length_b);

// ---- The checksum of a range of a file, from any reader --------------------------------

// One read of a range, the shape of a plain read: data (*got bytes, at most the size
// asked for; fewer is no end), the end of the file, or a failure.
enum RangeRead { range_data, range_end, range_failed };

// Where checksum_range gets its bytes: read puts the range's next bytes, at most size of
// them, into buf and says which of the three it was. context is the caller's (say, a
// file handle placed at the start of the range). A reader that must stop early (a break)
// answers range_failed. A data answer with no bytes counts as the end.
struct RangeSource {
    RangeRead (*read)(void *context, void *buf, size_t size, size_t *got);
    void *context;
};

// How a range read turned out: all of it, the file ended before its end, or a read
// failed (a reader that gave more bytes than it was asked for counts as failed).
enum RangeOutcome { range_whole, range_short, range_broken };

struct RangeSum {
    uint32_t crc;          // the range's CRC when whole (join it with crc32_join), else 0
    uint64_t bytes;        // the bytes read and checksummed before it ended
    RangeOutcome outcome;
};

// Checksums the next length bytes of source through the caller's chunk buffer of
// chunk_size > 0 bytes (32768, the program's chunk, reads a range that starts on a
// multiple of it in aligned reads): asks for min(chunk_size, what is left) each time, so
// it never reads past the range.
// 0: the whole range was read, sum->crc is its CRC. 1: it ended short or a read failed;
// sum->outcome says which and sum->bytes how far it got, sum->crc is 0, so part of a
// range never passes for all of it. A length of 0 reads nothing and succeeds with CRC 0.
// Reentrant: all its state is the caller's buffer and sum.
int checksum_range(RangeSource source, uint64_t length, unsigned char *chunk, size_t chunk_size,
                   RangeSum *sum);

// Reads the open file h (the host's read handle) from where it stands to its end in
// chunks of 32768 bytes and checksums the content; afterwards measures the real length,
// the end of the file as it is now (low 32 bits for 4 GiB and more), which may differ
// from the size a directory entry showed before the read.
// 0: *crc and *length set. 1: the first read gave no bytes, or any read failed; *crc is
// 0 and *length untouched, so part of a file never passes for all of it.
// Not reentrant: all files go through one chunk buffer.
int checksum_stream(ReadHandle *h, uint32_t *crc, uint32_t *length);

// The same through the caller's chunk buffer (chunk_size bytes, at most 32768), for a
// reader on a thread of its own: reentrant. between is called after each chunk with its
// length; false stops the read, which then fails (1) like a read that failed.
int checksum_stream_using(ReadHandle *h, unsigned char *chunk, size_t chunk_size,
                          bool (*between)(size_t bytes), uint32_t *crc, uint32_t *length);

// Told the length of every chunk checksum_stream has summed, on its thread (nullptr:
// nobody is told). A display of the work counts the bytes done here.
extern void (*checksum_chunk_hook)(uint64_t bytes);
