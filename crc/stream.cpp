// checksum_stream: the content of an open file in chunks through the engine's one chunk
// buffer, then the file's real length. It never opens, closes or names a file and prints
// nothing; the callers word "can't read".
#include "crc/crc.h"
#include "crc/crc_impl.h"
#include "host/files.h"
#include "host/threads.h"

ChunkReader crc32_chunk_reader = read_chunk;
void (*checksum_chunk_hook)(uint64_t bytes) = nullptr;

// One buffer for every file: no allocation per file, and the reason checksum_stream is
// not reentrant.
static unsigned char chunk[crc32_chunk_size];

namespace {

// The main work's step between two chunks: the display is told, and a break may end the
// run here instead of waiting for the end of a large file.
bool main_between_chunks(size_t n) {
    if (checksum_chunk_hook) checksum_chunk_hook(n);
    work_yield();
    return true;
}

}  // namespace

int checksum_stream(ReadHandle *h, uint32_t *crc, uint32_t *length) {
    return checksum_stream_using(h, chunk, sizeof chunk, main_between_chunks, crc, length);
}

int checksum_stream_using(ReadHandle *h, unsigned char *chunk, size_t chunk_size,
                          bool (*between)(size_t bytes), uint32_t *crc, uint32_t *length) {
    *crc = 0;
    size_t n = 0;
    // An empty file, or a first read that failed, gives nothing to checksum.
    if (crc32_chunk_reader(h, chunk, chunk_size, &n) != read_data) return 1;
    uint32_t sum = 0;
    uint32_t counted = 0;
    for (;;) {
        sum = crc32_update(sum, chunk, static_cast<uint32_t>(n));
        counted += static_cast<uint32_t>(n);
        // Between two reads the file is in a consistent state: the place to stop.
        if (!between(n)) return 1;
        ReadResult r = crc32_chunk_reader(h, chunk, chunk_size, &n);
        if (r == read_end) break;
        // A failure anywhere fails the file: a checksum of its first part would be
        // written or compared as if it were all of it.
        if (r == read_failed) return 1;
    }

    // The length is taken now, not from the directory entry, so a file that grew or
    // shrank since shows its new length, also one cut short while it was read: the end
    // of the file as it is now, 64-bit on every host; the low 32 bits are the real length.
    // A handle that can't tell is measured by what was read: the checksum is complete
    // either way.
    uint32_t end = counted;
    uint64_t position = 0;
    if (read_end_position(h, &position) == 0) end = static_cast<uint32_t>(position);
    *crc = sum;
    *length = end;
    return 0;
}
