// The /@ launcher: enters the directory of the file the shell handed over and runs the
// user's chkc.bat there. It decides the checks and the messages; finding and starting
// the batch is the host's. It never returns: every way out goes through finish_run.
#include <cstdio>
#include <cstring>

#include "app/app.h"
#include "host/registry.h"
#include "shell/shell.h"

namespace {

// A full file name names the directory to enter: with a drive and a directory where
// drives exist, else an absolute path (which always has a directory part).
bool is_full_file_name(const char *name, const PathParts &parts) {
    if (name[0] == '\0' || parts.dir[0] == '\0') return false;
    if (host_traits.has_drives) return parts.drive[0] != '\0';
    return name[0] == '/';
}

}  // namespace

void launch_recalculation() {
    char *list_name = run_options.list_name;
    PathParts parts{};
    if (list_name[0] != '\0') split_path(list_name, &parts);
    // A trace of how the argument was taken apart, in the bytes it came in.
    (void)std::fprintf(stdout, "-%s-%s-%s-%s-%s", list_name, parts.drive, parts.dir,
                       parts.name, parts.ext);  // nothing to do if the list stream fails

    if (!is_full_file_name(list_name, parts)) {
        run_options.pause = true;
        fprintfANSI2OEM(stderr, "\n\aInvalid argument \"%s\". Must be full file name",
                        list_name);
        finish_run(-3);
    }

    // The file itself need not exist yet (the shell's New menu names a file to come):
    // only its directory counts from here on.
    merge_path(list_name, parts.drive, parts.dir, "", "");
    if (switch_to_path(list_name) != 0) {
        run_options.pause = true;
        fprintfANSI2OEM(stderr, "\n\aInvalid path:\"%s\"", list_name);
        finish_run(-3);
    }

    unsigned long batch_status = 0;
    if (run_batch("chkc.bat", &batch_status) != 0) {
        run_options.pause = true;
        fprintfANSI2OEM(stderr, "\n\aCHKC.BAT not found !");
    }
    // The batch reports its own troubles; its exit status is not ours to judge.
    (void)batch_status;
    finish_run(0);
}
