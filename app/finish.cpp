// The end of every run, and the break handler that leads there. Exactly one thread ever
// runs the finish: the first to claim it. The main work holds the work lock while it
// touches files and directories, so a finish on the break thread starts only once the
// main work is parked between two file operations, and it never resumes.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "app/app.h"

namespace {

std::atomic<bool> finish_claimed{false};

// How long a break's text may wait for a reader that has stalled, and the workers for
// their last reads to end.
constexpr unsigned break_wait_ms = 200;
// How long a break waits for the main work to park before it wakes it from a write that
// waits, and how often: main work that a wake-up doesn't free is held in the kernel (a
// read from a file system that never answers), and the run ends without it. Together
// with the text's and the workers' waits, a break ends the run within a second.
constexpr unsigned seize_wait_ms = 100;
constexpr unsigned seize_tries = 5;

// seized false: the main work never parked, and may still come back from the kernel:
// the files it holds are left to the process's end, and so is the working directory.
[[noreturn]] void finish(int status, bool seized = true) {
    // The workers are parked first: none may be reading a file the finish closes. What
    // they had not given back yet is never written. One the kernel holds in a read that
    // never ends is not waited for: the process's end stops it.
    if (!jobs_stop_within(break_wait_ms)) seized = false;
    progress_stop();
    // Text held back to tell moves goes out as it came: nothing of the report is lost.
    hold_text_end();
    // For the test suites, not the user: a wake-up of a worker or of the writer that was
    // lost shows as a count in the file SUMLARK_WAIT_LOG names, where it would otherwise
    // show only as a slower run. Not one of the run's files: it is opened and closed
    // here, and a failure to write it changes nothing of the run.
    if (const char *wait_log = std::getenv("SUMLARK_WAIT_LOG"); wait_log && wait_log[0]) {
        if (FILE *f = std::fopen(wait_log, "a")) {
            std::fprintf(f, "%u\n", jobs_late_wakeups());
            (void)std::fclose(f);
        }
    }
    // The list is written out first: a last block that can't be written still makes the
    // run a failed one, and a list in a file is whole while the run waits for a key.
    if (flush_list_stream() != 0) status = -1;
    if (seized) {
        close_all_files();
        // Its messages may show; the run ends with its own status all the same.
        (void)switch_to_path(start_directory);
    }
    // The new list of an update is removed either way: the old one stays as it was.
    if (run_cleanup) run_cleanup();
    const RunOptions &o = run_options;
    const RunCounters &c = run_counters;
    // New files (--new) are changes to the tree like any other.
    const bool issues = c.errors != 0 || c.changed != 0 || c.new_files != 0 || c.damaged != 0 || list_stream_failed();
    if (o.pause && (!o.pause_only_on_issues || issues)) {
        fprintfANSI2OEM(stderr, "\n*** Press any key ***");
        (void)read_key();
    }
    end_last_line();
    host_exit(status);
}

}  // namespace

void (*run_cleanup)() = nullptr;

bool finish_under_way() { return finish_claimed.load(); }

void setup_failed(const char *what) {
    fprintfANSI2OEM(stderr, "\n\acan't set up %s", what);
    finish_run(-1);
}

void finish_run(int status) {
    // A finish of the main work's own comes after everything it queued before it, as in
    // a serial run. (A break's finish drops what is queued.)
    if (!finish_claimed.load()) jobs_drain();
    if (finish_claimed.exchange(true)) {
        // The break thread owns the finish; it ends the process.
        work_unlock();
        park_thread();
    }
    work_lock();
    finish(status);
}

void break_handler(int) {
    // A finish already under way is not interrupted: the event is dropped. A Ctrl-Break
    // route is back at its default, so a further Ctrl-Break still ends the process at
    // once; the Ctrl-C route was left at "ignore" by the delivery.
    if (finish_claimed.load()) return;
    (void)install_break_handler(route_ctrl_c, break_ignore);
    // Waits until the main work is parked outside any file operation. Main work that
    // waits in a write for a reader that has stalled is woken from it, again until it
    // parks. If the main thread is itself finishing, it holds the lock to the end and this
    // waits for ever.
    bool seized = false;
    for (unsigned tries = 1; !seized; ++tries) {
        seized = work_seize_within(seize_wait_ms);
        if (seized) break;
        if (finish_claimed.load()) {
            work_seize();
            seized = true;
        } else if (tries == seize_tries) {
            break;
        } else {
            work_interrupt();
        }
    }
    if (finish_claimed.exchange(true)) park_thread();
    // Not after a failed write: the list would end in a text that says it was cut where
    // it was not. The finish then ends with -1. A reader that takes nothing holds the
    // break only a moment: the run ends with -7 whatever became of the text.
    (void)write_list_text_within("\nBreak signal detected.\n\n", break_wait_ms);
    finish(-7, seized);
}
