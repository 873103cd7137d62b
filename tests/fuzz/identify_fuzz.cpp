// Fuzzes identification of a candidate list and the reading of an accepted one: the input
// is written as the only file of an empty directory, discovery looks at it there, and a
// list it accepts is read to its end with its entries checked (with /s for inputs of odd size).
// Aborts when a rejected candidate stays open, the check leaves the directory or a file open.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "verify/verify_impl.h"

namespace {

const char candidate_name[] = "cand.zzz";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    // Discovery announces every candidate on standard error.
    fuzz::init(argc, argv, true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::InWorkDir here;
    FILE *f = std::fopen(candidate_name, "wb");
    if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) std::abort();

    run_options.subdirs = size % 2 == 1;
    list_file = nullptr;
    if (find_list()) {
        if (!list_file) std::abort();
        read_list();
        // The run's end would close it; here every input has to.
        if (close_file(list_file) != 0) std::abort();
        list_file = nullptr;
    } else if (list_file) {
        std::abort();
    }
    // The records of a list lead only down into its own tree, and this one has none.
    fuzz::expect_in_work_dir();
    here.expect_no_open_fd();
    if (unlink(candidate_name) != 0) std::abort();
    return 0;
}
