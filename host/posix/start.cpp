// The POSIX backend's start and console: what stands in for the Windows process start,
// its console and code pages on a host without them (no drive letters, "/" separates,
// code pages are the identity, the key wait uses the controlling terminal).
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "host/host_impl.h"
#include "host/posix/posix_impl.h"

// ---- Process start -------------------------------------------------------------------

namespace {

// The C library takes a size without a buffer for a hint only and writes in blocks of its
// own choosing (4096 bytes); with a buffer of its own the stream goes out in these.
char list_buffer[512];

bool descriptor_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

}  // namespace

unsigned host_start_streams() {
    backend_note_start();
    unsigned closed = 0;
    if (!descriptor_open(STDOUT_FILENO)) closed |= stream_out_closed;
    if (!descriptor_open(STDERR_FILENO)) closed |= stream_err_closed;
    // A closed descriptor is the next one open() gives out: the null device of the
    // message writer, or a list being read, would become standard output or input. Each
    // one closed is filled here, lowest first, as open() hands them out.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (descriptor_open(fd)) continue;
        int got = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (got >= 0 && got != fd) close(got);
    }
    // A console shows texts as they are written; a redirected list goes out in blocks.
    if (isatty(STDOUT_FILENO))
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    else
        std::setvbuf(stdout, list_buffer, _IOFBF, sizeof list_buffer);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    return closed;
}

int host_write_within(FILE *stream, const char *text, size_t length, unsigned ms) {
    const int fd = fileno(stream);
    struct stat st;
    std::clearerr(stream);
    // A file or a disk takes what it is given; only a reader can stall.
    if (fd < 0 || fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        bool ok = std::fwrite(text, 1, length, stream) == length;
        return std::fflush(stream) == 0 && ok && !std::ferror(stream) ? 0 : 1;
    }
    // Without blocking, and only once the reader can take more: the wait is poll's, and
    // its time is bounded. The flag belongs to the open file, which others may share, so
    // it is given back before the return.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        bool ok = std::fwrite(text, 1, length, stream) == length;
        return std::fflush(stream) == 0 && ok ? 0 : 1;
    }
    const uint64_t until = host_milliseconds() + ms;
    auto writable = [&]() {
        for (;;) {
            const uint64_t now = host_milliseconds();
            if (now >= until) return false;
            struct pollfd p = {fd, POLLOUT, 0};
            int r = poll(&p, 1, static_cast<int>(until - now));
            if (r > 0) return true;
            if (r == 0 || errno != EINTR) return false;
        }
    };
    // A block no larger than the stream's own buffer goes out in one write once poll says
    // the reader can take more (a pipe then has room for a whole block).
    constexpr size_t piece = sizeof list_buffer;
    int result = 0;
    size_t at = 0;
    for (bool first = true; result == 0 && (first || at < length); first = false) {
        if (!writable()) {
            result = 2;
            break;
        }
        if (!first) {
            size_t n = length - at < piece ? length - at : piece;
            if (std::fwrite(text + at, 1, n, stream) != n) result = 1;
            at += n;
        }
        errno = 0;
        if (result == 0 && std::fflush(stream) != 0) result = errno == EAGAIN || errno == EWOULDBLOCK ? 2 : 1;
    }
    const int error = errno;
    (void)fcntl(fd, F_SETFL, flags);
    if (result == 2) {
        std::clearerr(stream);
        (void)host_cut_stream(stream);
    }
    errno = error;
    return result;
}

int host_cut_stream(FILE *stream) {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return 1;
    int fd = fileno(stream);
    int rc = fd >= 0 && dup2(null, fd) == fd ? 0 : 1;
    close(null);
    return rc;
}

const char *host_command_line() { return nullptr; }

bool host_stream_is_terminal(int stream) { return isatty(stream == 1 ? STDOUT_FILENO : STDERR_FILENO) == 1; }

unsigned host_terminal_columns() {
    struct winsize ws;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

uint64_t host_milliseconds() {
    struct timespec t;
    if (clock_gettime(CLOCK_MONOTONIC, &t) != 0) return 0;
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

bool host_is_lead_byte(unsigned char) { return false; }

namespace {

bool take_program_path(const char *path, size_t n, char *buf, unsigned size) {
    if (n == 0 || n > path_part_limit || n >= size || path[0] != '/') return false;
    std::memcpy(buf, path, n);
    buf[n] = '\0';
    return true;
}

}  // namespace

int program_path(char *buf, unsigned size) {
    // The process file system's link to the running executable, under the names the
    // systems that have one give it (Linux, NetBSD, FreeBSD, Solaris).
    static const char *const links[] = {"/proc/self/exe", "/proc/curproc/exe",
                                        "/proc/curproc/file", "/proc/self/path/a.out"};
    char tmp[PATH_MAX];
    for (const char *link : links) {
        ssize_t n = readlink(link, tmp, sizeof tmp - 1);
        if (n > 0 && take_program_path(tmp, static_cast<size_t>(n), buf, size)) return 0;
    }
    // Without one the host can't tell. A guess (argv[0], the shell's "_") could name
    // another program, and registered commands would run that one.
    buf[0] = '\0';
    return 1;
}

bool host_slash_is_path(const char *arg) {
    if (arg[0] != '/') return false;
    if (std::strchr(arg + 1, '/')) return true;
    struct stat st;
    return stat(arg, &st) == 0;
}

void host_exit(int status) {
    std::exit(status);
}

void host_abort_run() { _exit(3); }

// ---- Code pages: the file system's and the terminal's bytes are the same ------------

void ansi_to_oem(const char *src, char *dst) {
    if (src != dst) std::memmove(dst, src, std::strlen(src) + 1);
}
void oem_to_ansi(const char *src, char *dst) {
    if (src != dst) std::memmove(dst, src, std::strlen(src) + 1);
}

// ---- Console -------------------------------------------------------------------------

int read_key() {
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct termios saved;
    if (tcgetattr(fd, &saved) != 0) {
        close(fd);
        return 0;
    }
    struct termios raw = saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
    raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // A terminal that keeps its mode still gives a key, only with echo: no reason to
    // skip the wait.
    (void)tcsetattr(fd, TCSANOW, &raw);
    // One read takes a whole key, escape sequences of function keys included.
    unsigned char keys[16];
    ssize_t n;
    do {
        n = read(fd, keys, sizeof keys);
    } while (n < 0 && errno == EINTR);
    // Nothing more can be done for a terminal that refuses its old mode back.
    (void)tcsetattr(fd, TCSANOW, &saved);
    (void)close(fd);  // opened for the wait only
    return n > 0 ? keys[0] : 0;
}
