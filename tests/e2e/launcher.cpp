// Test launcher for the Windows build: starts a program with exactly the command line
// read from a file, so tests can show how the program splits it. Usage:
//   launcher.exe SPECFILE   (first line: program path; the rest: the command line)
// The full 32-bit exit code goes to SPECFILE.status.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    FILE *f = std::fopen(argv[1], "rb");
    if (!f) return 2;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    size_t nl = text.find('\n');
    if (nl == std::string::npos) return 2;
    std::string program = text.substr(0, nl);
    std::string cmdline = text.substr(nl + 1);
    STARTUPINFOA si;
    std::memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    if (!CreateProcessA(program.c_str(), &cmdline[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &si, &pi))
        return 3;
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    std::string out = std::string(argv[1]) + ".status";
    FILE *s = std::fopen(out.c_str(), "wb");
    if (!s) return 2;
    std::fprintf(s, "%lu\n", static_cast<unsigned long>(code));
    std::fclose(s);
    return 0;
}
