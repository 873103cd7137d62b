// The processors the process may use on Linux: its affinity mask (taskset, a container's
// cpuset), and no more than the CPU quotas of its cgroups allow. Reads /proc and the
// cgroup files once a run; starts nothing.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "host/host_impl.h"
#include "host/posix/posix_impl.h"

namespace {

// A small file (a /proc or cgroup text) into buf, as much as fits; the first line only
// when first_line. false: it can't be read.
bool read_small_file(const char *path, char *buf, size_t size, bool first_line = true) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t have = 0;
    for (ssize_t n; have + 1 < size && (n = read(fd, buf + have, size - 1 - have)) > 0;) have += static_cast<size_t>(n);
    close(fd);
    buf[have] = '\0';
    if (have == 0) return false;
    if (first_line)
        if (char *nl = std::strchr(buf, '\n')) *nl = '\0';
    return true;
}

// True when item is one of the comma-separated words of list (len bytes).
bool in_word_list(const char *list, size_t len, const char *item) {
    const size_t n = std::strlen(item);
    for (const char *p = list, *end = list + len; p < end;) {
        const char *comma = static_cast<const char *>(std::memchr(p, ',', static_cast<size_t>(end - p)));
        const char *stop = comma ? comma : end;
        if (static_cast<size_t>(stop - p) == n && std::memcmp(p, item, n) == 0) return true;
        p = stop + 1;
    }
    return false;
}

// The quota's processors of the cgroup at dir (under the mount point at mount) and of each
// cgroup above it, the smallest: a container's limit often sits on a parent of the
// process's own group. 0: none.
unsigned group_quota(char *dir, size_t mount_length, bool v2) {
    unsigned least = 0;
    for (;;) {
        char file[PATH_MAX + 32], quota[64], period[64];
        unsigned n = 0;
        std::snprintf(file, sizeof file, "%s/%s", dir, v2 ? "cpu.max" : "cpu.cfs_quota_us");
        if (read_small_file(file, quota, sizeof quota)) {
            if (v2) {
                n = quota_processors(quota, nullptr);
            } else {
                std::snprintf(file, sizeof file, "%s/cpu.cfs_period_us", dir);
                if (read_small_file(file, period, sizeof period)) n = quota_processors(quota, period);
            }
        }
        if (n && (!least || n < least)) least = n;
        char *slash = std::strrchr(dir, '/');
        if (!slash || static_cast<size_t>(slash - dir) < mount_length) return least;
        *slash = '\0';
    }
}

// The processors the CPU quotas of the process's cgroups allow (v2 cpu.max, v1
// cpu.cfs_quota_us), as /proc/self/cgroup places it in the mounts /proc/self/mountinfo
// shows. 0: no quota, or nothing could be read.
unsigned cgroup_quota() {
    static char groups[4096], mounts[65536];
    if (!read_small_file("/proc/self/cgroup", groups, sizeof groups, false) ||
        !read_small_file("/proc/self/mountinfo", mounts, sizeof mounts, false))
        return 0;
    unsigned least = 0;
    for (char *line = mounts; *line;) {
        char *next = std::strchr(line, '\n');
        if (next) *next++ = '\0'; else next = line + std::strlen(line);
        // id parent major:minor root mount-point options [optional...] - type source super-options
        char root[PATH_MAX], point[PATH_MAX], type[32], super[256];
        const char *dash = std::strstr(line, " - ");
        if (dash && std::sscanf(line, "%*s %*s %*s %4095s %4095s", root, point) == 2 &&
            std::sscanf(dash + 3, "%31s %*s %255s", type, super) == 2) {
            const bool v2 = std::strcmp(type, "cgroup2") == 0;
            if (v2 || (std::strcmp(type, "cgroup") == 0 && in_word_list(super, std::strlen(super), "cpu"))) {
                // The process's group in this hierarchy: "0::path" for v2, "N:cpu,...:path" for v1.
                for (const char *g = groups; *g;) {
                    const char *end = std::strchr(g, '\n');
                    if (!end) end = g + std::strlen(g);
                    const char *c1 = static_cast<const char *>(std::memchr(g, ':', static_cast<size_t>(end - g)));
                    const char *c2 = c1 ? static_cast<const char *>(std::memchr(c1 + 1, ':', static_cast<size_t>(end - c1 - 1))) : nullptr;
                    if (c2 && (v2 ? c2 == c1 + 1 && g[0] == '0' && c1 == g + 1
                                  : in_word_list(c1 + 1, static_cast<size_t>(c2 - c1 - 1), "cpu"))) {
                        // The path is seen from the mount's root, which a container's may not be.
                        const char *path = c2 + 1;
                        size_t path_length = static_cast<size_t>(end - path);
                        const size_t root_length = std::strcmp(root, "/") == 0 ? 0 : std::strlen(root);
                        if (root_length && path_length >= root_length && std::memcmp(path, root, root_length) == 0) {
                            path += root_length;
                            path_length -= root_length;
                        }
                        char dir[PATH_MAX];
                        const size_t mount_length = std::strlen(point);
                        if (mount_length + path_length < sizeof dir) {
                            std::memcpy(dir, point, mount_length);
                            std::memcpy(dir + mount_length, path, path_length);
                            dir[mount_length + path_length] = '\0';
                            while (std::strlen(dir) > mount_length && dir[std::strlen(dir) - 1] == '/')
                                dir[std::strlen(dir) - 1] = '\0';
                            unsigned n = group_quota(dir, mount_length, v2);
                            if (n && (!least || n < least)) least = n;
                        }
                        break;
                    }
                    g = *end ? end + 1 : end;
                }
            }
        }
        line = next;
    }
    return least;
}

}  // namespace

unsigned host_processors() {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    unsigned n = online > 0 ? static_cast<unsigned>(online) : 1u;
    // The processors this process may run on (taskset, a container's cpuset): the others
    // are there but not ours. A set wider than cpu_set_t fails, and the count stays.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int allowed = CPU_COUNT(&set);
        if (allowed > 0) n = static_cast<unsigned>(allowed);
    }
    // A CPU quota runs all our threads in the time of so many processors, whichever.
    // Read once: finding it parses the mount table, which costs a run that lists a few
    // files more than its reads, and a run is started under one quota.
    static const unsigned quota = cgroup_quota();
    if (quota && quota < n) n = quota;
    return n;
}
