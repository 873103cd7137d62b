// A host without a ring of opens and reads (Windows, or a Linux build without liburing):
// every file is opened and read by its thread, one by one.
#include "host/host.h"

bool file_ring_usable() { return false; }
void file_ring_forbid() {}
bool file_rings_at_once() { return false; }
FileRing *file_ring_make(size_t) { return nullptr; }
void file_ring_free(FileRing *) {}
void file_ring_run(FileRing *, const RingClient &) {}
bool file_ring_broken(const FileRing *) { return true; }
