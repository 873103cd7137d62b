// Test helper: holds every file descriptor the process may still open, so that the next
// directory search or open meets the host's "too many open files", and gives them back
// at the end of its scope. Standard library only.
#pragma once

#include <cstdio>
#include <vector>

#include "host/host.h"

struct DescriptorsUsedUp {
    DescriptorsUsedUp() {
        while (held.size() < most) {
            FILE *f = std::fopen(null_device_name(), "rb");
            if (!f) break;
            held.push_back(f);
        }
    }
    ~DescriptorsUsedUp() { release(); }
    void release() {
        for (FILE *f : held) std::fclose(f);
        held.clear();
    }
    // False when the limit lies beyond what a test should hold.
    bool used_up() const { return !held.empty() && held.size() < most; }

    static constexpr size_t most = 200000;
    std::vector<FILE *> held;
};
