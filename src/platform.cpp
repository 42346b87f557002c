// The part of the platform layer that the C library does not provide.
#include "platform.h"

#include "kernel_release.h"

#include <cerrno>
#include <csignal>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/utsname.h>

namespace platform {

long close_range(unsigned first, unsigned last, unsigned flags) {
#ifdef SYS_close_range
    return ::syscall(SYS_close_range, first, last, flags);
#else
    // Older headers: the call is then not made at all, as where the kernel lacks it.
    static_cast<void>(first);
    static_cast<void>(last);
    static_cast<void>(flags);
    errno = ENOSYS;
    return -1;
#endif
}

long directory_entries(int fd, void *buffer, std::size_t size) {
    return ::syscall(SYS_getdents64, fd, buffer, size);
}

long bdflush(int function, long data) {
#ifdef SYS_bdflush
    struct utsname name {};
    if (::uname(&name) != 0 || !kernel_release::bdflush_is_safe(name.release))
        return -1;
    return ::syscall(SYS_bdflush, function, data);
#else
    // x86-64, arm64 and the other newer ports never had the call.
    static_cast<void>(function);
    static_cast<void>(data);
    return -1;
#endif
}

namespace {

// Its only work is to be delivered: without SA_RESTART, a blocked send returns EINTR.
void interrupt(int /*signal*/) {}

struct sigaction saved_alarm_action;
sigset_t saved_mask;
itimerval saved_timer;

// The first expiry ends a send blocked on a full queue; glibc then reconnects and sends
// once more, which the repeats end soon after. musl goes to the console at once.
constexpr itimerval log_deadline{{0, 100000}, {1, 0}};

} // namespace

// Neither sigaction, sigprocmask nor setitimer can fail with these arguments. The handler
// comes before the unblocking: a SIGALRM that whoever started the daemon left blocked and
// pending is then delivered to it, not to the default action. The unblocking, because a
// caller may have left SIGALRM blocked (the mask is inherited across fork and exec), and
// a blocked alarm would never end the send.
void start_log_deadline() {
    struct sigaction action {};
    action.sa_handler = interrupt;
    sigemptyset(&action.sa_mask);
    static_cast<void>(::sigaction(SIGALRM, &action, &saved_alarm_action));
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    static_cast<void>(::sigprocmask(SIG_UNBLOCK, &alarm, &saved_mask));
    static_cast<void>(::setitimer(ITIMER_REAL, &log_deadline, &saved_timer));
}

// In the reverse order. The timer goes first: an expiry then still finds the handler,
// never the default action, which would end the daemon; and it finds SIGALRM unblocked,
// so it is delivered at once rather than left pending.
void end_log_deadline() {
    static_cast<void>(::setitimer(ITIMER_REAL, &saved_timer, nullptr));
    static_cast<void>(::sigprocmask(SIG_SETMASK, &saved_mask, nullptr));
    static_cast<void>(::sigaction(SIGALRM, &saved_alarm_action, nullptr));
}

} // namespace platform
