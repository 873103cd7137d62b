// What a break route does with an event, and the work lock that keeps a finish on the
// break thread away from files the main work is using. The same on every host; the
// backends supply the event source and the raw lock.
#include <atomic>

#include "host/host.h"
#include "host/host_impl.h"

namespace {

void ignore_marker(int) {}
void error_marker(int) {}

std::atomic<BreakHandler> routes[2];  // zero: both start at their default action
thread_local bool holds_work = false;
std::atomic<bool> work_wanted{false};

std::atomic<BreakHandler> &route_slot(int route) { return routes[route == route_ctrl_c ? 0 : 1]; }

}  // namespace

const BreakHandler break_ignore = ignore_marker;
const BreakHandler break_error = error_marker;

BreakHandler install_break_handler(int route, BreakHandler handler) {
    if (route != route_ctrl_c && route != route_ctrl_break) return break_error;
    if (!backend_watch_breaks()) return break_error;
    return route_slot(route).exchange(handler);
}

BreakHandler take_break(int route) {
    std::atomic<BreakHandler> &slot = route_slot(route);
    // Taken and replaced in one step: a second event that comes before the handler has
    // run finds the route already changed. Ctrl-C is left at "ignore", the handler's own
    // first act, so a burst of Ctrl-C events ends as one break and never as the default
    // action; Ctrl-Break goes back to its default, so a second one ends the process.
    const BreakHandler next = route == route_ctrl_c ? break_ignore : break_default;
    BreakHandler h = slot.load();
    for (;;) {
        if (h == break_ignore) return nullptr;
        if (h == break_default) host_abort_run();
        if (slot.compare_exchange_weak(h, next)) return h;
    }
}

void work_lock() {
    if (holds_work) return;
    backend_lock();
    holds_work = true;
}

void work_unlock() {
    if (!holds_work) return;
    holds_work = false;
    backend_unlock();
}

void work_yield() {
    if (!holds_work || !work_wanted.load(std::memory_order_relaxed)) return;
    work_unlock();
    park_thread();
}

void work_seize() {
    work_wanted.store(true);
    work_lock();
}

bool work_seize_within(unsigned ms) {
    work_wanted.store(true);
    if (holds_work) return true;
    if (!backend_lock_within(ms)) return false;
    holds_work = true;
    return true;
}

bool work_is_wanted() { return work_wanted.load(); }

void work_interrupt() { backend_interrupt_holder(); }
