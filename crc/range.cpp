// checksum_range: a CRC over one range of a file, read through whatever reader the
// caller hands it, into the caller's buffer. It never opens, places or closes a file
// and prints nothing, so any number of workers can run it side by side.
#include "crc/crc.h"

int checksum_range(RangeSource source, uint64_t length, unsigned char *chunk, size_t chunk_size,
                   RangeSum *sum) {
    sum->crc = 0;
    sum->bytes = 0;
    sum->outcome = range_whole;
    uint32_t crc = 0;
    uint64_t left = length;
    while (left > 0) {
        size_t want = left < chunk_size ? static_cast<size_t>(left) : chunk_size;
        size_t got = 0;
        RangeRead r = source.read(source.context, chunk, want, &got);
        // A reader that fills more than it was given would have written past the buffer
        // or into the next range: nothing it said can be trusted.
        if (r == range_failed || (r == range_data && got > want)) {
            sum->outcome = range_broken;
            return 1;
        }
        if (r == range_end || got == 0) {
            sum->outcome = range_short;
            return 1;
        }
        // got <= chunk_size, and the 32 KiB chunk of the program fits crc32_update's count;
        // a larger buffer goes through in steps that do.
        for (size_t at = 0; at < got;) {
            size_t step = got - at < 0x40000000u ? got - at : 0x40000000u;
            crc = crc32_update(crc, chunk + at, static_cast<uint32_t>(step));
            at += step;
        }
        sum->bytes += got;
        left -= got;
    }
    sum->crc = crc;
    return 0;
}
