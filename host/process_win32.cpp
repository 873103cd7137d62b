// Runs the user's batch file on Windows: found in the working directory, then along
// PATH, and run by the command interpreter that COMSPEC names, in our console, with our
// environment and working directory, and waited for. Prints nothing.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "host/host_impl.h"

namespace {

// The largest environment variable Windows keeps: 32767 characters and the terminator.
constexpr DWORD env_size = 32768;
char path_variable[env_size];

bool exists(const char *path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

// Whether name exists in one PATH entry (len bytes at entry). Double quotes in an entry
// are dropped; an empty entry is the working directory.
bool exists_in(const char *entry, size_t len, const char *name) {
    char place[path_buffer_size];
    size_t n = 0;
    for (size_t i = 0; i < len; ++i) {
        if (entry[i] == '"') continue;
        if (n + 1 >= sizeof place) return false;  // a place that can't be named holds nothing
        place[n++] = entry[i];
    }
    if (n > 0 && place[n - 1] != '\\' && place[n - 1] != '/') {
        if (n + 1 >= sizeof place) return false;
        place[n++] = '\\';
    }
    size_t name_len = std::strlen(name);
    if (n + name_len >= sizeof place) return false;
    std::memcpy(place + n, name, name_len + 1);
    return exists(place);
}

bool find_batch(const char *name) {
    if (exists(name)) return true;
    DWORD got = GetEnvironmentVariableA("PATH", path_variable, env_size);
    if (got == 0 || got >= env_size) return false;
    for (const char *entry = path_variable;;) {
        const char *end = std::strchr(entry, ';');
        size_t len = end ? static_cast<size_t>(end - entry) : std::strlen(entry);
        if (exists_in(entry, len, name)) return true;
        if (!end) return false;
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
    if (!find_batch(name)) return 1;

    char interpreter[path_buffer_size];
    DWORD got = GetEnvironmentVariableA("COMSPEC", interpreter, sizeof interpreter);
    if (got == 0 || got >= sizeof interpreter) return 1;
    char short_name[path_buffer_size];
    DWORD short_len = GetShortPathNameA(interpreter, short_name, sizeof short_name);
    const char *program =
        short_len > 0 && short_len < sizeof short_name ? short_name : interpreter;
    // The interpreter finds the batch again by itself, so it gets the bare name. Where
    // no short form exists a path with a blank is quoted, or C:\Program.exe could run.
    char command[2 * path_buffer_size + 8];
    const char *quote = std::strpbrk(program, " \t") ? "\"" : "";
    int n = std::snprintf(command, sizeof command, "%s%s%s /c %s", quote, program, quote, name);
    if (n < 0 || static_cast<unsigned>(n) >= sizeof command) return 1;

    STARTUPINFOA startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child;
    std::memset(&child, 0, sizeof child);
    // Inherited handles and no console of its own: the batch writes where we write.
    if (!CreateProcessA(nullptr, command, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &child))
        return 1;

    // Let a break finish the run while the batch runs.
    work_unlock();
    DWORD waited = WaitForSingleObject(child.hProcess, INFINITE);
    work_lock();
    DWORD code = 0;
    bool ended = waited == WAIT_OBJECT_0 && GetExitCodeProcess(child.hProcess, &code);
    // Closing can only fail for a handle that is not ours; both were just handed to us.
    (void)CloseHandle(child.hThread);
    (void)CloseHandle(child.hProcess);
    if (!ended) return 1;
    *exit_status = code;
    return 0;
}
