// seccomp_exec --eagain NR,NR... PROGRAM [ARG...]
// seccomp_exec --only NR,NR... PROGRAM [ARG...]
//
// Runs PROGRAM under a system-call filter: with --eagain the listed calls fail with EAGAIN
// (as every way of making a process does when the system is out of them) and all others
// work; with --only the listed calls work and all others fail with EPERM, as under a
// systemd unit's SystemCallFilter= with SystemCallErrorNumber=EPERM.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr unsigned ret_errno(int error) {
    return SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA);
}

#if defined(__x86_64__)
constexpr unsigned native_arch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr unsigned native_arch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
constexpr unsigned native_arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr unsigned native_arch = AUDIT_ARCH_ARM;
#endif

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: seccomp_exec --eagain|--only NR,NR... PROGRAM [ARG...]\n");
    std::exit(2);
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc < 4)
        usage();
    const bool only = std::strcmp(argv[1], "--only") == 0;
    if (!only && std::strcmp(argv[1], "--eagain") != 0)
        usage();
    const unsigned listed = only ? SECCOMP_RET_ALLOW : ret_errno(EAGAIN);
    const unsigned others = only ? ret_errno(EPERM) : SECCOMP_RET_ALLOW;

    std::vector<sock_filter> filter;
#ifdef __x86_64__
    // Calls of another ABI (32-bit, x32) bypass number checks: refuse them outright.
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_arch, 1, 0));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, ret_errno(EPERM)));
#endif
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (char *p = argv[2]; *p;) {
        char *end;
        const unsigned long nr = std::strtoul(p, &end, 10);
        if (end == p)
            usage();
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, listed));
        p = *end == ',' ? end + 1 : end;
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, others));

    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::perror("seccomp_exec: seccomp");
        return 2;
    }
    execv(argv[3], argv + 3);
    std::perror("seccomp_exec: exec");
    return 2;
}
