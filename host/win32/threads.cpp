// The Win32 backend's threads and breaks: console control events, the work lock, the
// workers' threads and queue, and the processors the process may use.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "host/host.h"
#include "host/host_impl.h"
#include "host/win32/win32_impl.h"

// ---- Break events --------------------------------------------------------------------

namespace {

std::atomic<bool> routine_installed{false};
SRWLOCK work_mutex = SRWLOCK_INIT;

// Windows calls this on a new thread for each console event.
BOOL WINAPI console_event(DWORD type) {
    int route = type == CTRL_C_EVENT ? route_ctrl_c : route_ctrl_break;
    if (BreakHandler h = take_break(route)) h(route);
    return TRUE;
}

}  // namespace

bool backend_watch_breaks() {
    if (routine_installed.exchange(true)) return true;
    if (SetConsoleCtrlHandler(console_event, TRUE)) return true;
    routine_installed = false;
    return false;
}

// A search here gives each name with its status, and a test's faults are the POSIX
// backend's: never asked.
int (*name_call_fault)(const char *name, NameCall call) = nullptr;

void backend_lock() { AcquireSRWLockExclusive(&work_mutex); }
void backend_unlock() { ReleaseSRWLockExclusive(&work_mutex); }

bool backend_lock_within(unsigned ms) {
    const ULONGLONG until = GetTickCount64() + ms;
    for (;;) {
        if (TryAcquireSRWLockExclusive(&work_mutex)) return true;
        if (GetTickCount64() >= until) return false;
        Sleep(1);
    }
}

// A console write waits for nobody here, and a redirected one is a file's or a pipe's
// that Windows lets go on: the main work is left to yield by itself.
void backend_interrupt_holder() {}

int host_write_within(FILE *stream, const char *text, size_t length, unsigned) {
    bool ok = std::fwrite(text, 1, length, stream) == length;
    if (std::fflush(stream) != 0 || std::ferror(stream)) ok = false;
    return ok ? 0 : 1;
}

void park_thread() {
    for (;;) Sleep(INFINITE);
}

// ---- Worker threads ------------------------------------------------------------------

namespace {

SRWLOCK queue_mutex = SRWLOCK_INIT;
CONDITION_VARIABLE queue_conds[3] = {CONDITION_VARIABLE_INIT, CONDITION_VARIABLE_INIT, CONDITION_VARIABLE_INIT};

struct WorkerStart {
    void (*fn)(void *);
    void *arg;
};

DWORD WINAPI run_worker(void *p) {
    WorkerStart w = *static_cast<WorkerStart *>(p);
    std::free(p);
    w.fn(w.arg);
    return 0;
}

}  // namespace

unsigned host_processors() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    unsigned n = info.dwNumberOfProcessors ? info.dwNumberOfProcessors : 1u;
    // The processors this process may run on (start /affinity, a job's limit): the
    // others are there but not ours.
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process) {
        unsigned allowed = 0;
        for (DWORD_PTR m = process; m; m &= m - 1) ++allowed;
        if (allowed < n) n = allowed;
    }
    return n;
}

// A worker's stack is reserved as it starts, and no check of the room left comes first.
bool address_space_limited() { return false; }

int start_worker(void (*fn)(void *), void *arg) {
    WorkerStart *w = static_cast<WorkerStart *>(std::malloc(sizeof(WorkerStart)));
    if (!w) return 1;
    w->fn = fn;
    w->arg = arg;
    // A small stack: a worker holds a chunk buffer of its own on the heap and little else.
    HANDLE t = CreateThread(nullptr, 256 * 1024, run_worker, w, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!t) {
        std::free(w);
        return 1;
    }
    CloseHandle(t);
    return 0;
}

void queue_lock() { AcquireSRWLockExclusive(&queue_mutex); }
void queue_unlock() { ReleaseSRWLockExclusive(&queue_mutex); }
bool queue_wait(QueueChannel channel, unsigned ms) {
    // INFINITE is the same ~0 as queue_wait_forever.
    return !SleepConditionVariableSRW(&queue_conds[channel], &queue_mutex, ms == queue_wait_forever ? INFINITE : ms,
                                      0) &&
           GetLastError() == ERROR_TIMEOUT;
}
void queue_signal(QueueChannel channel, bool all) {
    if (all)
        WakeAllConditionVariable(&queue_conds[channel]);
    else
        WakeConditionVariable(&queue_conds[channel]);
}
