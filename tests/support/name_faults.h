// Test helper: a file system that fails on cue, through the POSIX backend's seam. The
// status calls on one name fail with an error, or a moment before the name is opened
// something else takes its place, as another process could do it; undone at the end of
// its scope. Set up before workers start: they call it too.
#pragma once

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <cstring>
#include <string>

#include "host/host_impl.h"

struct NameFaults {
    // Status calls and opens of name fail with err (an error number of the host's).
    NameFaults(const char *name, int err) { arm(name, err, nullptr); }
    // Just before name is first opened, the file spare is renamed over it (a directory
    // spare takes the name once the file has been removed).
    NameFaults(const char *name, const char *spare) { arm(name, 0, spare); }
    ~NameFaults() { name_call_fault = nullptr; }
    NameFaults(const NameFaults &) = delete;
    NameFaults &operator=(const NameFaults &) = delete;

    static int fault(const char *path, NameCall call) {
        const char *slash = std::strrchr(path, '/');
        const char *last = slash ? slash + 1 : path;
        if (std::strcmp(last, target) != 0) return 0;
        if (!replacement) return error;
        if (call == name_open && !replaced.exchange(true)) {
#ifdef RENAME_EXCHANGE
            // In one step where the host can: a status call of another thread between a
            // remove and a rename would find no name at all, which no other process's
            // replacement shows.
            if (renameat2(AT_FDCWD, replacement, AT_FDCWD, target, RENAME_EXCHANGE) == 0) return 0;
#endif
            std::remove(target);
            (void)std::rename(replacement, target);
        }
        return 0;
    }

private:
    void arm(const char *name, int err, const char *spare) {
        target = name;
        error = err;
        replacement = spare;
        replaced = false;
        name_call_fault = fault;
    }
    static inline const char *target = "";
    static inline int error = 0;
    static inline const char *replacement = nullptr;
    static inline std::atomic<bool> replaced{false};
};
