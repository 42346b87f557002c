// Every call the program makes into the kernel, the C library's process control and the
// system log, but for the lines it writes on standard error (which the unit tests capture).
// The unit tests put a header of the same name first on the include path and drive the
// real start-up and the real loop against a scripted kernel and clock; in the program these
// are the C library's own functions.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdlib>

namespace platform {

// Start-up.
using ::chdir;
using ::close;
using ::exit;
using ::fork;
using ::geteuid;
using ::getpid;
using ::getrlimit;
using ::lseek;
using ::open;
using ::setsid;
using ::signal;

// Flushing.
using ::closelog;
using ::openlog;
using ::sleep;
using ::sync;
using ::syslog;

// Raw calls that no C library offers alike: close_range (-1 where the headers lack it),
// and getdents64, a directory's entries, named otherwise because musl's headers rename
// getdents64 itself.
long close_range(unsigned first, unsigned last, unsigned flags);
long directory_entries(int fd, void *buffer, std::size_t size);

// Asks the kernel to write some dirty buffers (the Linux bdflush call). Negative when the
// kernel refuses, when the platform has no such call, or when making it would be unsafe.
long bdflush(int function, long data);

// Bracket the log calls. A logger that reads nothing (a hung journald or syslogd) fills
// its socket's queue, and the C library's send then blocks for as long as the logger is
// stuck; with the flusher stalled behind it. In between, a timer interrupts any call that
// blocks for a second, and again shortly after for the C library's one retry, so the
// message is lost or goes to the console instead, even when whoever started the daemon
// left SIGALRM blocked. The timer, the signal mask and SIGALRM's disposition are put back
// as they were afterwards.
void start_log_deadline();
void end_log_deadline();

} // namespace platform
