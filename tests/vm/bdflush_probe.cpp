// bdflush_probe UID: becomes UID and asks the kernel for bdflush function 1, then reports
// the result on standard output. Where the kernel ends the caller instead, nothing is
// printed and the status is the kernel's, 0.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char *argv[]) {
    if (argc != 2)
        return 2;
    const auto uid = static_cast<uid_t>(std::atoi(argv[1]));
    if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0))
        return 2;
#ifdef SYS_bdflush
    const long result = syscall(SYS_bdflush, 1, 0);
#else
    const long result = -1;
    errno = ENOSYS;
#endif
    std::printf("CORVEL-VM probe uid=%u result=%ld errno=%d\n", static_cast<unsigned>(uid), result,
                result < 0 ? errno : 0);
    return 0;
}
