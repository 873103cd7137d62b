// The freedesktop.org file types on Windows: there are none, the registry is the desktop.
#include "host/host.h"

int desktop_install(const DesktopFiles *, char *failed, unsigned size) {
    if (size > 0) failed[0] = '\0';
    return 0;
}

int desktop_remove(const DesktopFiles *, char *failed, unsigned size) {
    if (size > 0) failed[0] = '\0';
    return 0;
}
