// A host without a ring of opens and reads (Windows, or a Linux build without liburing):
// every file is opened and read by its thread, one by one.
#include "host/ring.h"

const HostRing *host_ring() { return nullptr; }
