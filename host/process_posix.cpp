// Runs the user's batch file on POSIX, where /bin/sh stands in for the command
// interpreter: found in the working directory, then along PATH, run with our terminal,
// environment and working directory, and waited for. Prints nothing.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "host/host_impl.h"

extern char **environ;

namespace {

// Room for a long PATH entry; an entry whose path does not fit is passed over.
constexpr unsigned batch_path_size = 4096;

bool exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// A path for the shell: one beginning with "-" would be taken for an option, so a
// relative place gets "./" in front.
int place(char *out, const char *dir, size_t dir_len, const char *name) {
    const char *lead = dir_len > 0 && dir[0] == '/' ? "" : "./";
    const char *sep = dir_len == 0 || dir[dir_len - 1] == '/' ? "" : "/";
    int n = std::snprintf(out, batch_path_size, "%s%.*s%s%s", lead, static_cast<int>(dir_len),
                          dir, sep, name);
    return n < 0 || static_cast<unsigned>(n) >= batch_path_size ? 1 : 0;
}

// 0: found; out holds the place. 1: neither here nor on PATH.
int find_batch(const char *name, char *out) {
    if (place(out, "", 0, name) == 0 && exists(out)) return 0;
    const char *path = std::getenv("PATH");
    if (!path) return 1;
    for (const char *entry = path;;) {
        const char *end = std::strchr(entry, ':');
        size_t len = end ? static_cast<size_t>(end - entry) : std::strlen(entry);
        // An empty entry is the working directory.
        if (place(out, entry, len, name) == 0 && exists(out)) return 0;
        if (!end) return 1;
        entry = end + 1;
    }
}

}  // namespace

int run_batch(const char *name, unsigned long *exit_status) {
    *exit_status = 0;
    // What we wrote so far must come before anything the batch writes. A stream that
    // can't be flushed is no reason to keep the batch from running.
    (void)std::fflush(nullptr);
    if (!is_batch_name(name)) return 1;
    char found[batch_path_size];
    if (find_batch(name, found) != 0) return 1;

    // The break signals are blocked in all our threads (a watcher takes them), and a
    // child inherits the mask: the batch must get them back, or Ctrl-C could not stop it.
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return 1;
    sigset_t none, breaks;
    sigemptyset(&none);
    sigemptyset(&breaks);
    sigaddset(&breaks, SIGINT);
    sigaddset(&breaks, SIGQUIT);
    sigaddset(&breaks, SIGHUP);
    sigaddset(&breaks, SIGTERM);
    int failed = posix_spawnattr_setsigmask(&attr, &none) != 0 ||
                 posix_spawnattr_setsigdefault(&attr, &breaks) != 0 ||
                 posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) != 0;
    char shell_name[] = "sh";
    char *argv[] = {shell_name, found, nullptr};
    pid_t pid = 0;
    if (!failed) failed = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ) != 0;
    (void)posix_spawnattr_destroy(&attr);  // only frees; the spawn's result is what counts
    if (failed) return 1;

    // Let a break finish the run while the batch runs, as it could on Windows.
    work_unlock();
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    work_lock();
    if (waited != pid) return 1;
    // A batch killed by a signal reports it the way shells do.
    *exit_status = WIFEXITED(status)     ? static_cast<unsigned long>(WEXITSTATUS(status))
                   : WIFSIGNALED(status) ? 128ul + static_cast<unsigned long>(WTERMSIG(status))
                                         : 1ul;
    return 0;
}
