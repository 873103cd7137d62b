// Starts the user's batch file on Windows through the command interpreter that COMSPEC
// names, in our console, with our environment and working directory, and waits for it.
// Prints nothing; process.cpp finds the batch and holds the run around the wait.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "host/host_impl.h"

namespace {

// The largest environment variable Windows keeps: 32767 characters and the terminator.
constexpr DWORD env_size = 32768;
char path_variable[env_size];

}  // namespace

const char path_list_separator = ';';

const char *backend_search_path() {
    DWORD got = GetEnvironmentVariableA("PATH", path_variable, env_size);
    return got == 0 || got >= env_size ? nullptr : path_variable;
}

bool backend_batch_in(const char *dir, size_t len, const char *name, char *out, unsigned size) {
    // Double quotes in an entry are dropped. A place that can't be named holds nothing.
    const size_t room = size < path_buffer_size ? size : path_buffer_size;
    size_t n = 0;
    for (size_t i = 0; i < len; ++i) {
        if (dir[i] == '"') continue;
        if (n + 1 >= room) return false;
        out[n++] = dir[i];
    }
    if (n > 0 && out[n - 1] != '\\' && out[n - 1] != '/') {
        if (n + 1 >= room) return false;
        out[n++] = '\\';
    }
    size_t name_len = std::strlen(name);
    if (n + name_len >= room) return false;
    std::memcpy(out + n, name, name_len + 1);
    return GetFileAttributesA(out) != INVALID_FILE_ATTRIBUTES;
}

int backend_start_batch(const char *name, const char *, BatchChild *child) {
    char interpreter[path_buffer_size];
    DWORD got = GetEnvironmentVariableA("COMSPEC", interpreter, sizeof interpreter);
    if (got == 0 || got >= sizeof interpreter) return 1;
    char short_name[path_buffer_size];
    DWORD short_len = GetShortPathNameA(interpreter, short_name, sizeof short_name);
    const char *program =
        short_len > 0 && short_len < sizeof short_name ? short_name : interpreter;
    // The interpreter finds a bare name again by itself; a batch beside the program comes
    // with its place, in its short form where it has one. Where no short form exists a
    // path with a blank is quoted, or C:\Program.exe could run.
    char short_batch[path_buffer_size];
    DWORD batch_len = std::strpbrk(name, " \t") ? GetShortPathNameA(name, short_batch, sizeof short_batch) : 0;
    const char *batch = batch_len > 0 && batch_len < sizeof short_batch ? short_batch : name;
    const char *batch_quote = std::strpbrk(batch, " \t") ? "\"" : "";
    char command[3 * path_buffer_size + 8];
    const char *quote = std::strpbrk(program, " \t") ? "\"" : "";
    int n = std::snprintf(command, sizeof command, "%s%s%s /c %s%s%s", quote, program, quote, batch_quote, batch,
                          batch_quote);
    if (n < 0 || static_cast<unsigned>(n) >= sizeof command) return 1;

    STARTUPINFOA startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started;
    std::memset(&started, 0, sizeof started);
    // Inherited handles and no console of its own: the batch writes where we write.
    if (!CreateProcessA(nullptr, command, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &started))
        return 1;
    // Closing can only fail for a handle that is not ours; this one was just handed to us,
    // and the wait needs only the process.
    (void)CloseHandle(started.hThread);
    child->pid = static_cast<long>(started.dwProcessId);
    child->process = started.hProcess;
    return 0;
}

int backend_wait_batch(BatchChild *child, unsigned long *exit_status) {
    HANDLE process = static_cast<HANDLE>(child->process);
    DWORD waited = WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    bool ended = waited == WAIT_OBJECT_0 && GetExitCodeProcess(process, &code);
    // As above: the handle is ours.
    (void)CloseHandle(process);
    if (!ended) return 1;
    *exit_status = code;
    return 0;
}
