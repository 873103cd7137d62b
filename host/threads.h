// The host's threads: the processors the program may use, worker threads with small
// stacks, the one lock of the workers' queue with its wake-up channels, and the work
// lock a break thread seizes. No platform type, no platform header.
#pragma once

// ---- Worker threads ----------------------------------------------------------------

// The processors the program may run on: those of its affinity mask, and on Linux no more
// than its cgroup's CPU quota allows (cpu.max, or cpu.cfs_quota_us); 1 when the host
// can't tell.
unsigned host_processors();
// One step of a thread that spins on a value another thread will set: the processor's
// pause, which lets the core's other thread run and spares the memory bus.
inline void spin_pause() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
}

// Starts fn(arg) on a thread of its own with a small stack, named "sumlark-worker" where
// the host names threads (POSIX: what ps and /proc show). The thread is never joined:
// a worker that is told to stop parks until the process ends. 0: started. 1: not.
int start_worker(void (*fn)(void *), void *arg);
// Whether the process's address space has a limit (POSIX: ulimit -v) that a worker's
// stack or a ring may be refused for: only then are they made one at a time, each after
// the check that there is room for it.
bool address_space_limited();

// The one lock of the workers' queue, and three wake-up signals under it, one for each
// kind of thread that sleeps on it.
enum QueueChannel : int {
    channel_main = 0,     // the main work
    channel_workers = 1,  // the workers
    channel_helpers = 2,  // the workers that only read ranges of large files
};
void queue_lock();
void queue_unlock();
// A wait of queue_wait with no time-out: it ends only by a signal (or unasked).
constexpr unsigned queue_wait_forever = ~0u;
// With the queue lock held: lets it go until a signal on the channel comes or ms
// milliseconds have passed, and holds it again on return. A wake-up may come unasked.
// true: it ended by its time-out (no signal came).
bool queue_wait(QueueChannel channel, unsigned ms);
void queue_signal(QueueChannel channel, bool all);

// ---- The work lock ---------------------------------------------------------------

// The main work holds the work lock while it touches files and the working directory.
// A finish on the break thread seizes it, so the main work is parked outside any file
// operation before the finish closes files; the main work never gets it back.
void work_lock();
void work_unlock();
// Called by the main work between two file operations: when a break thread waits for
// the lock, hands it over and parks for good. Costs one atomic load otherwise.
void work_yield();
// The break thread's way in: marks the wait, then takes the lock once the main work
// yields, waits for a child or finishes itself.
void work_seize();
// The same, giving up after ms milliseconds: false when the lock was not had by then
// (the wait stays marked).
bool work_seize_within(unsigned ms);
// True when a break thread waits for the work lock.
bool work_is_wanted();
// Wakes the thread that holds the work lock from a system call that waits (a write to a
// reader that has stalled), which then fails as interrupted; a call that is quick or can
// go on is not touched. Nothing where the host can't.
void work_interrupt();
// Never returns; the calling thread waits until another thread ends the process.
[[noreturn]] void park_thread();
