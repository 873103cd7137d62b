// What the POSIX backend's files (host_posix.cpp, process_posix.cpp) share. Only they
// include it: it names platform types.
#pragma once

#include <signal.h>

// The signals that are breaks: SIGINT on the Ctrl-C route; SIGQUIT, SIGHUP and SIGTERM on
// the Ctrl-Break route. A watcher thread takes them, and a batch child gets them back.
void break_signals(sigset_t *set);
