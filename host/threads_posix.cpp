// The POSIX backend's threads and breaks: the break signals and their watcher, the work
// lock, the workers' threads and queue, and the processors the process may use.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "host/host_impl.h"
#include "host/posix_impl.h"

// ---- Break events --------------------------------------------------------------------

void break_signals(sigset_t *set) {
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGQUIT);
    sigaddset(set, SIGHUP);
    sigaddset(set, SIGTERM);
}

namespace {

std::atomic<bool> watcher_started{false};
pthread_mutex_t work_mutex = PTHREAD_MUTEX_INITIALIZER;

// The stack of each thread of the program's own. The default (the stack limit, 8 MiB as
// a rule) is taken from the address space whole, so under a small `ulimit -v` no thread
// could start; a handler's finish needs a few pages of path buffers.
constexpr size_t thread_stack_size = 256 * 1024;

// The descriptor table is grown to this many slots before the process has a second
// thread: enough for what the workers may hold at the most of them.
constexpr int descriptor_table_slots = 512;

std::atomic<bool> threads_started{false};

// Once a process has threads, every growth of its descriptor table makes the kernel wait
// for a grace period of every processor (25 to 70 ms a run on a virtual machine,
// measured), and the workers' files and directory handles pass the table's first 64
// slots on any tree with directories. With one thread the growth is a plain allocation.
// A table never shrinks, so the descriptor taken to grow it is let go at once.
void grow_descriptor_table() {
    struct rlimit limit;
    int highest = descriptor_table_slots - 1;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur <= static_cast<rlim_t>(highest))
        highest = static_cast<int>(limit.rlim_cur) - 1;
    for (int fd = 0; fd < 3; ++fd) {
        const int far = fcntl(fd, F_DUPFD_CLOEXEC, highest);
        if (far >= 0) {
            close(far);
            return;
        }
    }
}

// Starts fn(arg) on a detached thread with the small stack. 0: started. Otherwise the
// error code of the failed step.
// name, when given, is set before the thread can run far: so ps, top and a debugger tell
// the workers from the main work at once. A name that can't be set changes nothing else.
int start_thread(void *(*fn)(void *), void *arg, const char *name = nullptr) {
    // The first call comes from the only thread there is.
    if (!threads_started.exchange(true)) grow_descriptor_table();
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return rc;
    size_t size = thread_stack_size;
    if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
    rc = pthread_attr_setstacksize(&attr, size);
    if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    if (rc == 0) rc = pthread_create(&t, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    if (rc == 0 && name) (void)pthread_setname_np(t, name);
    return rc;
}

struct Delivery {
    BreakHandler handler;
    int route;
};

void *deliver(void *arg) {
    Delivery d = *static_cast<Delivery *>(arg);
    std::free(arg);
    d.handler(d.route);
    return nullptr;
}

// Takes the break signals one by one, as Windows delivers console events: each on a
// thread of its own, so a further event is seen while a handler still finishes a run.
void *watch_signals(void *) {
    sigset_t set;
    break_signals(&set);
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        int route = sig == SIGINT ? route_ctrl_c : route_ctrl_break;
        BreakHandler h = take_break(route);
        if (!h) continue;
        Delivery *d = static_cast<Delivery *>(std::malloc(sizeof(Delivery)));
        if (d) {
            d->handler = h;
            d->route = route;
            if (start_thread(deliver, d) == 0) continue;
            std::free(d);
        }
        // Without a thread of its own the handler runs here: the run still ends as a
        // break, though further events wait until it has ended the process.
        h(route);
    }
    return nullptr;
}

}  // namespace

bool backend_watch_breaks() {
    if (watcher_started.load()) return true;
    // Blocked in every thread, so only the watcher ever takes them.
    sigset_t set;
    break_signals(&set);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
    if (start_thread(watch_signals, nullptr) != 0) {
        // Nobody would take them: the signals keep their own actions.
        (void)pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return false;
    }
    watcher_started.store(true);
    return true;
}

namespace {

// The thread that holds the work lock, for a break that must wake it.
std::atomic<pthread_t> lock_holder;
std::atomic<bool> holder_known{false};

void note_holder() {
    lock_holder.store(pthread_self());
    holder_known.store(true);
}

// Does nothing: it only makes a system call that waits return, as interrupted.
void wake_up(int) {}

// The time ms milliseconds from now on clock, for a wait that gives up then.
struct timespec deadline_in(clockid_t clock, unsigned ms) {
    struct timespec t;
    clock_gettime(clock, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
    return t;
}

}  // namespace

// A default mutex, never destroyed, taken and given back by the thread that holds it:
// the calls have no failure left to report.
void backend_lock() {
    (void)pthread_mutex_lock(&work_mutex);
    note_holder();
}
void backend_unlock() { (void)pthread_mutex_unlock(&work_mutex); }

bool backend_lock_within(unsigned ms) {
    // The lock's wait is timed against the real-time clock.
    const struct timespec t = deadline_in(CLOCK_REALTIME, ms);
    if (pthread_mutex_timedlock(&work_mutex, &t) != 0) return false;
    note_holder();
    return true;
}

void backend_interrupt_holder() {
    // SIGURG is ignored by default, so the handler that does nothing changes no other
    // behaviour of the signal; installed without SA_RESTART, it makes a write that waits
    // for a stalled reader return. The break signals stay with the watcher.
    static std::atomic<bool> installed{false};
    if (!installed.exchange(true)) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = wake_up;
        sigemptyset(&sa.sa_mask);
        (void)sigaction(SIGURG, &sa, nullptr);
    }
    if (holder_known.load()) (void)pthread_kill(lock_holder.load(), SIGURG);
}

void park_thread() {
    for (;;) pause();
}

// ---- Worker threads ------------------------------------------------------------------

namespace {

pthread_mutex_t queue_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t queue_conds[3];
pthread_once_t conds_made = PTHREAD_ONCE_INIT;

// The waits are timed against the monotonic clock: a clock set back must not stretch them.
void make_conds() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    for (pthread_cond_t &c : queue_conds) pthread_cond_init(&c, &attr);
    pthread_condattr_destroy(&attr);
}

struct WorkerStart {
    void (*fn)(void *);
    void *arg;
};

void *run_worker(void *p) {
    WorkerStart w = *static_cast<WorkerStart *>(p);
    std::free(p);
    w.fn(w.arg);
    return nullptr;
}

}  // namespace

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

namespace {

// A worker's stack is taken from the address space whole when it starts, while the main
// thread's stack grows into the space left as a deep walk needs it. Under a small limit
// (ulimit -v) the workers would take that space, and the main thread would die of a stack
// that can't grow. A worker starts only while this much is left beside its own stack,
// for the main thread's stack and the heap; the run has fewer workers, or none, instead.
constexpr uint64_t main_thread_room = 2u << 20;

}  // namespace

bool address_space_limited() {
    struct rlimit limit;
    return getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY;
}

bool address_room_for(uint64_t bytes) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
    // The address space in use, in pages: the first number of statm. A host that can't
    // tell gets no workers under a limit.
    int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[128];
    ssize_t n = read(fd, text, sizeof text - 1);
    (void)close(fd);  // only read
    if (n <= 0) return false;
    text[n] = '\0';
    char *end = nullptr;
    unsigned long long pages = std::strtoull(text, &end, 10);
    long page_size = sysconf(_SC_PAGESIZE);
    if (end == text || page_size <= 0) return false;
    const uint64_t used = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
    const uint64_t needed = used + bytes + main_thread_room;
    return needed <= static_cast<uint64_t>(limit.rlim_cur);
}

namespace {

bool room_for_worker() { return address_room_for(thread_stack_size); }

}  // namespace

int start_worker(void (*fn)(void *), void *arg) {
    if (!room_for_worker()) return 1;
    pthread_once(&conds_made, make_conds);
    WorkerStart *w = static_cast<WorkerStart *>(std::malloc(sizeof(WorkerStart)));
    if (!w) return 1;
    w->fn = fn;
    w->arg = arg;
    // The break signals stay blocked in the new thread, as in every thread: only the
    // watcher takes them.
    if (start_thread(run_worker, w, "sumlark-worker") == 0) return 0;
    std::free(w);
    return 1;
}

void queue_lock() {
    pthread_once(&conds_made, make_conds);
    pthread_mutex_lock(&queue_mutex);
}
void queue_unlock() { pthread_mutex_unlock(&queue_mutex); }

bool queue_wait(int channel, unsigned ms) {
    const struct timespec t = deadline_in(CLOCK_MONOTONIC, ms);
    return pthread_cond_timedwait(&queue_conds[channel], &queue_mutex, &t) == ETIMEDOUT;
}

void queue_signal(int channel, bool all) {
    pthread_cond_t *c = &queue_conds[channel];
    if (all)
        pthread_cond_broadcast(c);
    else
        pthread_cond_signal(c);
}
