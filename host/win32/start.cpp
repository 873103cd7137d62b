// The Win32 backend's start and console: the process start and its streams, the ANSI and
// OEM code pages and the console's key wait.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "host/host_impl.h"
#include "host/win32/win32_impl.h"

// ---- Process start -------------------------------------------------------------------

namespace {

// The list stream's blocks are this buffer's size, whatever the C runtime would choose.
char list_buffer[512];

bool handle_open(DWORD which) {
    HANDLE h = GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE;
}

}  // namespace

unsigned host_start_streams() {
    backend_note_start();
    unsigned closed = 0;
    if (!handle_open(STD_OUTPUT_HANDLE) || _fileno(stdout) < 0) closed |= stream_out_closed;
    if (!handle_open(STD_ERROR_HANDLE) || _fileno(stderr) < 0) closed |= stream_err_closed;
    // The standard streams are text streams already ("\n" goes out as CR LF).
    DWORD type = GetFileType(GetStdHandle(STD_OUTPUT_HANDLE));
    if (type == FILE_TYPE_CHAR)
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    else
        std::setvbuf(stdout, list_buffer, _IOFBF, sizeof list_buffer);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    return closed;
}

int host_cut_stream(FILE *stream) {
    int fd = _fileno(stream);
    if (fd < 0) return 1;
    int null = _open("nul", _O_WRONLY | _O_BINARY);
    if (null < 0) return 1;
    int rc = _dup2(null, fd) == 0 ? 0 : 1;
    _close(null);
    return rc;
}

namespace {

// The command line in UTF-8, for UTF-8 mode: 32767 UTF-16 units at most.
char *utf8_line = nullptr;

}  // namespace

const char *host_command_line() {
    if (!wide_names()) return GetCommandLineA();
    if (!utf8_line) utf8_line = static_cast<char *>(std::malloc(long_path_size));
    return utf8_line && wide_to_utf8(GetCommandLineW(), utf8_line, long_path_size) == 0 ? utf8_line : nullptr;
}

bool host_stream_is_terminal(int stream) {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE), &mode) != 0;
}

unsigned host_terminal_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) && info.dwSize.X > 0)
        return static_cast<unsigned>(info.dwSize.X);
    return 80;
}

uint64_t host_milliseconds() { return GetTickCount64(); }

// In UTF-8 mode no byte leads a two-byte character of a code page.
bool host_is_lead_byte(unsigned char c) { return !wide_names() && IsDBCSLeadByte(c) != 0; }

int program_path(char *buf, unsigned size) {
    char tmp[MAX_PATH + 1];
    DWORD n = GetModuleFileNameA(nullptr, tmp, sizeof tmp);
    if (n == 0 || n > path_part_limit || n >= size) {
        buf[0] = '\0';
        return 1;
    }
    std::memcpy(buf, tmp, n + 1);
    return 0;
}

bool host_slash_is_path(const char *) { return false; }

void host_exit(int status) { std::exit(status); }

void host_abort_run() {
    // Unlike exit, this writes nothing that is still buffered.
    TerminateProcess(GetCurrentProcess(), 3);
    for (;;) Sleep(INFINITE);
}

// ---- Code pages ----------------------------------------------------------------------

// In UTF-8 mode the program's text is UTF-8, which a console takes through its wide
// output (host_write_text): the conversion keeps the bytes. Before the mode, the lines
// of a list that is being identified are OEM still, but only its ASCII identifier is
// taken from them.
void ansi_to_oem(const char *src, char *dst) {
    if (!wide_names()) {
        CharToOemA(src, dst);
    } else if (dst != src) {
        std::memmove(dst, src, std::strlen(src) + 1);
    }
}
void oem_to_ansi(const char *src, char *dst) {
    if (!wide_names()) {
        OemToCharA(src, dst);
    } else if (dst != src) {
        std::memmove(dst, src, std::strlen(src) + 1);
    }
}


// ---- Console -------------------------------------------------------------------------

namespace {

bool ends_wait(const KEY_EVENT_RECORD &k) {
    if (!k.bKeyDown) return false;
    if (k.uChar.AsciiChar != 0) return true;
    switch (k.wVirtualKeyCode) {
    case VK_SHIFT: case VK_CONTROL: case VK_MENU: case VK_CAPITAL: case VK_NUMLOCK:
    case VK_SCROLL: case VK_LSHIFT: case VK_RSHIFT: case VK_LCONTROL: case VK_RCONTROL:
    case VK_LMENU: case VK_RMENU: case VK_LWIN: case VK_RWIN:
        return false;
    default:
        return true;  // an extended key such as an arrow or a function key
    }
}

}  // namespace

int read_key() {
    HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) return 0;
    DWORD saved;
    if (!GetConsoleMode(in, &saved)) {
        CloseHandle(in);
        return 0;
    }
    // A console that keeps its mode still gives a key, only with echo: no reason to skip
    // the wait.
    (void)SetConsoleMode(in, 0);
    int key = 0;
    for (;;) {
        INPUT_RECORD rec;
        DWORD n = 0;
        if (!ReadConsoleInputA(in, &rec, 1, &n) || n == 0) break;
        if (rec.EventType == KEY_EVENT && ends_wait(rec.Event.KeyEvent)) {
            key = static_cast<unsigned char>(rec.Event.KeyEvent.uChar.AsciiChar);
            if (key == 0) key = 0x100 | rec.Event.KeyEvent.wVirtualKeyCode;
            break;
        }
    }
    // Nothing more can be done for a console that refuses its old mode back.
    (void)SetConsoleMode(in, saved);
    (void)CloseHandle(in);  // opened for the wait only
    return key;
}
