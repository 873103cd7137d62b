// Which form the names take that the program and the host hand each other: the ANSI code
// page of today's lists, or UTF-8 with the wide limits of paths. Shared by both backends;
// only the Win32 one changes how it asks the system.
#include "host/host.h"
#include "host/host_impl.h"

namespace {

bool utf8_names_on = false;

}  // namespace

void host_use_utf8_names(char *start, unsigned size) {
    if (utf8_names_on) return;
    backend_use_utf8_names(start, size);
    utf8_names_on = true;
}

bool host_utf8_names() { return utf8_names_on; }

unsigned host_path_limit() { return utf8_names_on ? long_path_size - 1 : path_length_limit; }

unsigned host_directory_limit() { return utf8_names_on ? long_path_size - 2 : directory_length_limit; }
