// What the fuzz targets that touch the disk share: an empty directory of their own, made
// once per process and entered for each input, the list stream on /dev/null, and cheap
// tests that no file descriptor was left open and that the working directory stayed.
// Standard error stays: libFuzzer and the sanitizers report there.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/app.h"

namespace fuzz {

inline char work_dir[path_buffer_size];
inline char home_dir[4096];

// The lowest free descriptor: a descriptor left open takes it, so it moves.
inline int probe_fd() {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    close(fd);
    return fd;
}

// argv with libFuzzer flags put in front of the user's own, which still override them.
inline char *fuzz_argv[256];
inline char artifact_flag[4096 + 32];
inline char close_stderr_flag[] = "-close_fd_mask=2";

// Call once, from LLVMFuzzerInitialize. Crash inputs go to the directory the target was
// started in, not to the work directory, which it leaves between inputs so that libFuzzer's
// relative corpus paths keep working. With quiet_stderr the target's standard error is
// closed; libFuzzer keeps a copy for its own and the sanitizers' reports.
inline void init(int *argc, char ***argv, bool quiet_stderr) {
    if (!getcwd(home_dir, sizeof home_dir)) std::abort();
    std::snprintf(work_dir, sizeof work_dir, "%s/sumlark-fuzz-XXXXXX",
                  std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    if (!mkdtemp(work_dir)) std::abort();
    // The report would only slow the run; the counters and the disk tell what happened.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    std::snprintf(start_directory, path_buffer_size, "%s", work_dir);
    // The message writer holds the null device open from its first text on.
    fprintfANSI2OEM(stdout, "%s", "");

    std::snprintf(artifact_flag, sizeof artifact_flag, "-artifact_prefix=%s/", home_dir);
    if (*argc < 1 || *argc > 250) return;
    int n = 0;
    fuzz_argv[n++] = (*argv)[0];
    fuzz_argv[n++] = artifact_flag;
    if (quiet_stderr) fuzz_argv[n++] = close_stderr_flag;
    for (int i = 1; i < *argc; ++i) fuzz_argv[n++] = (*argv)[i];
    fuzz_argv[n] = nullptr;
    *argc = n;
    *argv = fuzz_argv;
}

// Entered for the length of one input. libFuzzer's own descriptors come and go between
// inputs, so the lowest free one is taken afresh for each.
struct InWorkDir {
    int lowest_free_fd;
    InWorkDir() : lowest_free_fd(probe_fd()) {
        if (chdir(work_dir) != 0) std::abort();
    }
    ~InWorkDir() {
        if (chdir(home_dir) != 0) std::abort();
    }
    void expect_no_open_fd() const {
        if (probe_fd() != lowest_free_fd) std::abort();
    }
};

// The working directory must still be the work directory.
inline void expect_in_work_dir() {
    char here[4096];
    if (!getcwd(here, sizeof here) || std::strcmp(here, work_dir) != 0) std::abort();
}

}  // namespace fuzz
