// What running the user's batch file is on every host: the name must be one the command
// interpreter runs, it is found in the working directory, the program's own folder and
// then along PATH, and a
// break may finish the run while the batch runs. The backends start it and wait for it.
// Prints nothing.
#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "host/host_impl.h"

namespace {

// True when the final component of name ends in ".BAT" or ".CMD", in any case: the names
// the command interpreter runs.
bool is_batch_name(const char *name) {
    PathParts parts;
    split_path(name, &parts);
    if (std::strlen(parts.ext) != 4) return false;
    char ext[5];
    for (int i = 0; i < 4; ++i) ext[i] = ascii_upper(parts.ext[i]);
    ext[4] = '\0';
    return std::strcmp(ext, ".BAT") == 0 || std::strcmp(ext, ".CMD") == 0;
}

// Room for a long PATH entry; an entry whose path does not fit is passed over.
constexpr unsigned batch_place_size = 4096;

enum BatchPlace { batch_here, batch_beside_program, batch_on_path, batch_nowhere };

// Where name is found; out holds its place unless batch_nowhere.
BatchPlace find_batch(const char *name, char *out) {
    // The working directory first: the empty entry, as an empty PATH entry names it too.
    if (backend_batch_in("", 0, name, out, batch_place_size)) return batch_here;
    // Then the program's own folder, before PATH: a program unpacked anywhere finds the
    // batch that came with it, though its folder is not on PATH.
    char program[path_buffer_size];
    if (program_path(program, sizeof program) == 0) {
        PathParts parts;
        split_path(program, &parts);
        char folder[path_buffer_size];
        merge_path(folder, parts.drive, parts.dir, "", "");
        if (folder[0] && backend_batch_in(folder, std::strlen(folder), name, out, batch_place_size))
            return batch_beside_program;
    }
    const char *path = backend_search_path();
    if (!path) return batch_nowhere;
    for (const char *entry = path;;) {
        const char *end = std::strchr(entry, path_list_separator);
        size_t len = end ? static_cast<size_t>(end - entry) : std::strlen(entry);
        if (backend_batch_in(entry, len, name, out, batch_place_size)) return batch_on_path;
        if (!end) return batch_nowhere;
        entry = end + 1;
    }
}

}  // namespace

int run_batch(const char *name, unsigned long *exit_status) {
    *exit_status = 0;
    // What we wrote so far must come before anything the batch writes. A stream that
    // can't be flushed is no reason to keep the batch from running.
    (void)std::fflush(nullptr);
    if (!is_batch_name(name)) return 1;
    char found[batch_place_size];
    const BatchPlace place = find_batch(name, found);
    if (place == batch_nowhere) return 1;
    BatchChild child;
    // The interpreter looks for a bare name only here and on PATH: the one beside the
    // program it is given by its place.
    if (backend_start_batch(place == batch_beside_program ? found : name, found, &child) != 0) return 1;
    // Let a break finish the run while the batch runs, as it can on Windows.
    work_unlock();
    int result = backend_wait_batch(&child, exit_status);
    work_lock();
    return result;
}
