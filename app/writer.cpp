// The one writer of console text: formats, converts from the ANSI to the OEM code page
// and writes each text as one block. It keeps no state but the null device, which is
// opened at the first text and held for the run.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "app/app.h"

namespace {

bool null_device_open = false;

// Texts up to this length are formatted without taking memory from the heap.
constexpr int small_text = 1024;

}  // namespace

int fprintfANSI2OEM(FILE *stream, const char *format, ...) {
    if (!null_device_open) {
        // Held open for the run: opening it for every text costs more than the text.
        // The stream is never written; finish_run closes it with the other files.
        if (!open_file(null_device_name(), "wb")) {
            close_all_files();
            std::fputs("\n\afprintfANSI2OEM error: can't open nul device", stderr);
            host_exit(-1);
        }
        null_device_open = true;
    }

    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    // A short text is formatted once, into the stack buffer, whose result also counts
    // it; only a longer one is formatted again into memory of its length.
    char small_ansi[small_text], small_oem[small_text];
    char *ansi = small_ansi, *oem = small_oem;
    int n = std::vsnprintf(small_ansi, sizeof small_ansi, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return 0;
    }
    if (n >= small_text) {
        ansi = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
        oem = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
        if (!ansi || !oem) {
            // Without the buffers the text can't be written; the run goes on.
            std::free(ansi);
            std::free(oem);
            va_end(again);
            return 0;
        }
        std::vsnprintf(ansi, static_cast<size_t>(n) + 1, format, again);
    }
    va_end(again);
    ansi_to_oem(ansi, oem);
    size_t len = std::strlen(oem);
    int ok = std::fwrite(oem, 1, len, stream) == len ? 1 : 0;
    if (ansi != small_ansi) {
        std::free(ansi);
        std::free(oem);
    }
    return ok;
}
