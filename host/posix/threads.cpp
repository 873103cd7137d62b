// The POSIX backend's threads and breaks: the break signals and their watcher, the work
// lock, and the workers' threads and queue.
#include <fcntl.h>
#include <pthread.h>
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
#include "host/posix/posix_impl.h"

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

bool queue_wait(QueueChannel channel, unsigned ms) {
    if (ms == queue_wait_forever) {
        (void)pthread_cond_wait(&queue_conds[channel], &queue_mutex);
        return false;
    }
    const struct timespec t = deadline_in(CLOCK_MONOTONIC, ms);
    return pthread_cond_timedwait(&queue_conds[channel], &queue_mutex, &t) == ETIMEDOUT;
}

void queue_signal(QueueChannel channel, bool all) {
    pthread_cond_t *c = &queue_conds[channel];
    if (all)
        pthread_cond_broadcast(c);
    else
        pthread_cond_signal(c);
}
