// no_fork PROGRAM [ARG...]: runs PROGRAM with every way of making a process failing with
// EAGAIN, as when the system is out of processes, so that a test can watch what PROGRAM
// does when its fork fails.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

namespace {

constexpr unsigned fail_with_eagain = SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA);

#define REFUSE(nr)                                                                                 \
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (nr), 0, 1), BPF_STMT(BPF_RET | BPF_K, fail_with_eagain)

sock_filter filter[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    REFUSE(SYS_clone),
    REFUSE(SYS_clone3),
#ifdef SYS_fork
    REFUSE(SYS_fork),
#endif
#ifdef SYS_vfork
    REFUSE(SYS_vfork),
#endif
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
};

} // namespace

int main(int argc, char *argv[]) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: no_fork PROGRAM [ARG...]\n");
        return 2;
    }
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::perror("no_fork: seccomp");
        return 2;
    }
    execv(argv[1], argv + 1);
    std::perror("no_fork: exec");
    return 2;
}
