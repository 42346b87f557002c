// seccomp_exec --eagain|--only|--succeed NR,NR... [--argv0 NAME] PROGRAM [ARG...]
//
// Runs PROGRAM under a system-call filter: with --eagain the listed calls fail with EAGAIN
// (as every way of making a process does when the system is out of them) and all others
// work; with --only the listed calls work and all others fail with EPERM, as under a
// systemd unit's SystemCallFilter= with SystemCallErrorNumber=EPERM; with --succeed the
// listed calls return 0 without being made (a sync that writes nothing) and all others
// work. --argv0 gives PROGRAM another argument zero than its path.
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
    std::fprintf(stderr,
                 "usage: seccomp_exec --eagain|--only|--succeed NR,NR... [--argv0 NAME] PROGRAM "
                 "[ARG...]\n");
    std::exit(2);
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc < 4)
        usage();
    unsigned listed = 0;
    unsigned others = SECCOMP_RET_ALLOW;
    if (std::strcmp(argv[1], "--only") == 0) {
        listed = SECCOMP_RET_ALLOW;
        others = ret_errno(EPERM);
    } else if (std::strcmp(argv[1], "--eagain") == 0) {
        listed = ret_errno(EAGAIN);
    } else if (std::strcmp(argv[1], "--succeed") == 0) {
        listed = ret_errno(0); // the call is skipped and returns 0
    } else {
        usage();
    }
    const char *argv0 = nullptr;
    int target = 3;
    if (std::strcmp(argv[3], "--argv0") == 0) {
        if (argc < 6)
            usage();
        argv0 = argv[4];
        target = 5;
    }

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
    const char *path = argv[target];
    if (argv0 != nullptr)
        argv[target] = const_cast<char *>(argv0);
    execv(path, argv + target);
    std::perror("seccomp_exec: exec");
    return 2;
}
