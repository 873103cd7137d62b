// The run settings and counters, and how one command-line argument changes the
// settings. Nothing here starts an action or writes anything but the usage text.
#include <cstring>

#include "app/app.h"

RunOptions run_options;
RunCounters run_counters;
char start_directory[path_buffer_size];

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

int parse_argument(const char *arg) {
    // Whatever does not fit the name buffer is refused like any other bad argument,
    // never cut: a cut name would check or list the wrong thing.
    size_t len = std::strlen(arg);
    if (len > path_buffer_size - 1) return 1;
    bool option = arg[0] == '/' || arg[0] == '-';
    if (arg[0] == '/' && host_slash_is_path(arg)) option = false;
    if (!option) {
        std::memcpy(run_options.list_name, arg, len + 1);
        return 0;
    }
    RunOptions &o = run_options;
    switch (upper(arg[1])) {
    case '@': o.batch_launch = true; break;
    case 'B': o.use_base_directory = true; break;
    case 'C': o.compare_mode = false; break;
    case 'D': o.suppress_deleted = true; break;
    case 'E': o.suppress_equal = true; break;
    case 'L': o.deleted_not_changed = true; break;
    case 'P':
        o.pause = true;
        if (upper(arg[2]) == 'O') o.pause_only_on_issues = true;
        break;
    case 'R':
        o.register_ = true;
        if (upper(arg[2]) == 'P') o.register_always_pause = true;
        break;
    case 'S': o.subdirs = true; break;
    case 'U': o.unregister = true; break;
    case 'Z': o.suppress_size = true; break;
    default: return 1;
    }
    return 0;
}

void write_usage(const char *program) {
    fprintfANSI2OEM(stderr, "Usage : \n");
    fprintfANSI2OEM(stderr, " to calculate:\n\t %s /c [/s] [dir] \n", program);
    fprintfANSI2OEM(stderr, " to compare current dir:\n\t %s [filename]   [/s] [/e][/z][/d]\n",
                    program);
    fprintfANSI2OEM(stderr, " to compare all:\n\t %s [filename]   /b   [/e][/z][/d]\n", program);
    fprintfANSI2OEM(stderr, "   /s - Subdirs\n");
    fprintfANSI2OEM(stderr, "   /e /z /d - Suppress EQU, siZe, Del outputs\n");
    fprintfANSI2OEM(stderr, "   /l - Don't treat deLeted files as changed\n");
    fprintfANSI2OEM(stderr, "   /b - Use BASEDIRECTORY to switch drive/dir\n");
    fprintfANSI2OEM(stderr, "   /p[o] - Pause after run [Only if errors or changes]\n");
    fprintfANSI2OEM(stderr, "   /r[p] - Register in Windows [always Pause after compare]\n");
    fprintfANSI2OEM(stderr, "   /u - UnRegister in Windows\n");
}
