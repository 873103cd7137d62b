// Starts the user's batch file on POSIX, where /bin/sh stands in for the command
// interpreter, with our terminal, environment and working directory, and waits for it.
// Prints nothing; process.cpp finds the batch and holds the run around the wait.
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
#include "host/posix/posix_impl.h"

extern char **environ;

const char path_list_separator = ':';

const char *backend_search_path() { return std::getenv("PATH"); }

bool backend_batch_in(const char *dir, size_t len, const char *name, char *out, unsigned size) {
    // A path for the shell: one beginning with "-" would be taken for an option, so a
    // relative place gets "./" in front.
    const char *lead = len > 0 && dir[0] == '/' ? "" : "./";
    const char *sep = len == 0 || dir[len - 1] == '/' ? "" : "/";
    int n = std::snprintf(out, size, "%s%.*s%s%s", lead, static_cast<int>(len), dir, sep, name);
    if (n < 0 || static_cast<unsigned>(n) >= size) return false;
    struct stat st;
    return stat(out, &st) == 0;
}

int backend_start_batch(const char *, const char *place, BatchChild *child) {
    // The break signals are blocked in all our threads (a watcher takes them), and a
    // child inherits the mask: the batch must get them back, or Ctrl-C could not stop it.
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return 1;
    sigset_t none, breaks;
    sigemptyset(&none);
    break_signals(&breaks);
    int failed = posix_spawnattr_setsigmask(&attr, &none) != 0 ||
                 posix_spawnattr_setsigdefault(&attr, &breaks) != 0 ||
                 posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) != 0;
    char shell_name[] = "sh";
    char *argv[] = {shell_name, const_cast<char *>(place), nullptr};
    pid_t pid = 0;
    if (!failed) failed = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ) != 0;
    (void)posix_spawnattr_destroy(&attr);  // only frees; the spawn's result is what counts
    if (failed) return 1;
    child->pid = static_cast<long>(pid);
    child->process = nullptr;
    return 0;
}

int backend_wait_batch(BatchChild *child, unsigned long *exit_status) {
    const pid_t pid = static_cast<pid_t>(child->pid);
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid) return 1;
    // A batch killed by a signal reports it the way shells do.
    *exit_status = WIFEXITED(status)     ? static_cast<unsigned long>(WEXITSTATUS(status))
                   : WIFSIGNALED(status) ? 128ul + static_cast<unsigned long>(WTERMSIG(status))
                                         : 1ul;
    return 0;
}
