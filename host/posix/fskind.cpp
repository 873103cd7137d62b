// What serves the file system a descriptor is on, where the system gives no type of it
// that the kernel fixes (POSIX systems other than Linux): every file system reads as local.
#include "host/posix/posix_impl.h"

FileSystemKind file_system_of_fd(int) { return fs_local; }
