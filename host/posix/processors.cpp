// The processors the process may use on a POSIX system other than Linux: those online,
// as the system counts them (it tells no affinity or quota the program could read).
#include <unistd.h>

#include "host/host.h"

unsigned host_processors() {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1u;
}
