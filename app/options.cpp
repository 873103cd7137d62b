// The run settings and counters, and how one command-line argument changes the
// settings. Nothing here starts an action or writes anything but the usage text.
#include <cstring>

#include "app/app.h"

RunOptions run_options;
RunCounters run_counters;
char start_directory[path_buffer_size];

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

int parse_long_option(const char *arg) {
    for (unsigned i = 0; i < long_option_count; ++i) {
        if (std::strcmp(arg, long_options[i].name) == 0) {
            run_options.*long_options[i].flag = true;
            return 0;
        }
    }
    return 1;
}

}  // namespace

// The options for scripts and cron jobs. Each changes only the modes its help names;
// the others accept it and run as without it.
const LongOption long_options[] = {
    {"--status", false, &RunOptions::status_outcome,
     "compare: exit 0 all tested files ok, 1 changes, 2 errors or nothing tested"},
    {"--quiet", false, &RunOptions::quiet,
     "compare: nothing when all is ok, else path<TAB>result lines and the summary"},
    {"--new", false, &RunOptions::report_new,
     "compare: report files (with /s directories) that the list does not name"},
    {"--progress", false, &RunOptions::progress,
     "show files, bytes, rate and directory on the terminal while the run lasts"},
};
const unsigned long_option_count = sizeof long_options / sizeof long_options[0];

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
    if (arg[0] == '-' && arg[1] == '-') return parse_long_option(arg);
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
