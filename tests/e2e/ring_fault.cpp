// Test launcher for the Linux build: runs a program under a seccomp filter that fails the
// ring's system call (io_uring_enter) with a chosen errno, as a kernel short of memory or
// a signal would, once the ring is set up. Usage:
//   ring_fault ERRNO WHEN PROGRAM [ARGS...]
// WHEN: "many" fails the calls that submit more than one entry (the start-up probe submits
// one, so the rings are made and fail later); "waits" fails the calls that only wait.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: ring_fault ERRNO many|waits PROGRAM [ARGS...]\n");
        return 2;
    }
    const unsigned error = static_cast<unsigned>(std::atoi(argv[1]));
    const bool many = std::strcmp(argv[2], "many") == 0;
    if (!many && std::strcmp(argv[2], "waits") != 0) return 2;
    // The low half of io_uring_enter's second argument, to_submit (little-endian hosts).
    constexpr unsigned to_submit = offsetof(seccomp_data, args) + sizeof(__u64) * 1;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_enter, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, to_submit),
        // many: to_submit > 1 fails; waits: to_submit == 0 fails.
        BPF_JUMP(BPF_JMP | (many ? BPF_JGT : BPF_JEQ) | BPF_K, many ? 1u : 0u, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
        std::perror("ring_fault: seccomp");
        return 2;
    }
    execv(argv[3], argv + 3);
    std::perror("ring_fault: exec");
    return 2;
}
