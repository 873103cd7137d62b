// Fuzzes the parsing of a file entry: any line checked in an empty directory, so every
// entry that parses names a file that is not there and nothing on the disk is touched.
// Aborts when the counters move in a way no single entry explains, the directory gains
// anything, the working directory moves or a file is left open.
#include <dirent.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "fuzz_support.h"
#include "verify/verify_impl.h"

namespace {

constexpr size_t max_piece = list_piece_size - 1;

// The work directory holds nothing but "." and "..".
void expect_empty_dir() {
    DIR *d = opendir(".");
    if (!d) std::abort();
    while (struct dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) std::abort();
    closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz::init(argc, argv, false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::InWorkDir here;
    size_t n = size < max_piece ? size : max_piece;
    std::memset(line_buffer, 'x', sizeof line_buffer);
    std::memcpy(line_buffer, data, n);
    line_buffer[n] = '\0';

    // Both modes the reader hands over; a lost directory must not even look at the disk.
    for (EntryMode mode : {check_entries, directory_lost}) {
        const RunCounters before = run_counters;
        line_position = 0;
        int result = check_entry(mode);
        const RunCounters &after = run_counters;
        uint32_t files = after.files - before.files;
        uint32_t errors = after.errors - before.errors;
        uint32_t changed = after.changed - before.changed;
        if (after.dirs != before.dirs || files > 1) std::abort();
        if (files == 0) {
            // No file entry: passed over without a count.
            if (result != 1 || errors != 0 || changed != 0) std::abort();
        } else if (result == 2) {
            // Not found here, or its directory lost: a change and nothing else.
            if (changed != 1 || errors != 0) std::abort();
        } else if (result == 1) {
            // Found but not a file it may open (".", a name with a path): an error.
            if (mode == directory_lost || errors != 1 || changed != 0) std::abort();
        } else {
            // Nothing in this directory can be unchanged.
            std::abort();
        }
    }
    expect_empty_dir();
    fuzz::expect_in_work_dir();
    here.expect_no_open_fd();
    return 0;
}
