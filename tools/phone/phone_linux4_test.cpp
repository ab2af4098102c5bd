// Runs a program as on a Linux 4.0 kernel, for the tests: every system call
// that x86_64 Linux gained after 4.0 (userfaultfd onwards: statx, rseq,
// clone3, openat2...) answers ENOSYS, as an old kernel would.
//   phone_linux4_test PROGRAM [ARGS...]
// x86_64 only; elsewhere it says so and exits with 77.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

enum {
    FirstCallAfterLinux40 = 323,  // userfaultfd, Linux 4.3; execveat (322) came with 3.19
    X32CallBit = 0x40000000,
};

int main(int argc, char** argv) {
#if defined(__x86_64__)
    if (argc < 2) {
        fprintf(stderr, "usage: phone_linux4_test PROGRAM [ARGS...]\n");
        return 2;
    }
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, X32CallBit, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, FirstCallAfterLinux40, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog filter = {(unsigned short)(sizeof code / sizeof code[0]), code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        fprintf(stderr, "phone_linux4_test: cannot install the filter: %s\n", strerror(errno));
        return 1;
    }
    execv(argv[1], argv + 1);
    fprintf(stderr, "phone_linux4_test: cannot run %s: %s\n", argv[1], strerror(errno));
    return 127;
#else
    (void)argc;
    (void)argv;
    fprintf(stderr, "phone_linux4_test: only for x86_64\n");
    return 77;
#endif
}
