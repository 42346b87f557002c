// The scripted kernel, clock and system log that the unit tests put in place of the real
// platform layer. Every call is counted, and the first ones are recorded with the fake
// clock's time, so a test can read back exactly what the program asked for and when. The
// kernel keeps a descriptor table, signal dispositions, a working directory and a session,
// so that a test of start-up can check what it leaves behind as well as what it called.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace platform {

// Start-up.
int chdir(const char *path);
int close(int fd);
[[noreturn]] void exit(int status); // throws scripted::exited
pid_t fork();
uid_t geteuid();
pid_t getpid();
int getrlimit(int resource, rlimit *limit);
off_t lseek(int fd, off_t offset, int whence);
int open(const char *path, int flags);
pid_t setsid();
sighandler_t signal(int signum, sighandler_t handler);
long close_range(unsigned first, unsigned last, unsigned flags);
long directory_entries(int fd, void *buffer, std::size_t size);

// Flushing.
unsigned sleep(unsigned seconds);
void sync();
long bdflush(int function, long data);
void openlog(const char *ident, int option, int facility);
// Not variadic: a loop that passed formatting arguments would not compile against this.
void syslog(int priority, const char *format);
void closelog();
void start_log_deadline();
void end_log_deadline();

} // namespace platform

namespace scripted {

enum class call {
    sleep,
    sync,
    bdflush,
    openlog,
    syslog,
    closelog,
    start_deadline,
    end_deadline,
    chdir,
    close,
    exit,
    fork,
    geteuid,
    getpid,
    getrlimit,
    lseek,
    open,
    setsid,
    signal,
    close_range,
    getdents64,
};

// For readable failure messages.
inline const char *name_of(call c) {
    constexpr const char *names[] = {
        "sleep",        "sync",  "bdflush", "openlog", "syslog", "closelog",    "start_deadline",
        "end_deadline", "chdir", "close",   "exit",    "fork",   "geteuid",     "getpid",
        "getrlimit",    "lseek", "open",    "setsid",  "signal", "close_range", "getdents64"};
    return names[static_cast<int>(c)];
}
inline std::ostream &operator<<(std::ostream &out, call c) {
    return out << name_of(c);
}

struct event {
    call what;
    unsigned long long at; // fake clock, in seconds since the loop began
    // sleep: seconds; bdflush: function, data; openlog: option, facility; close: fd;
    // close_range: first, last; signal: number, 1 for SIG_IGN (0 for SIG_DFL); exit: status
    long a = 0, b = 0;
    std::string text; // openlog: identifier; syslog: format; chdir, open: path
    int priority = 0; // syslog
};

// Thrown by sleep once the scripted number of cycles has run, to end the endless loop.
struct end_of_script {};

// Thrown by exit, with its status.
struct exited {
    int status;
};

struct counts {
    unsigned long long sleep = 0, sync = 0, bdflush = 0, openlog = 0, syslog = 0, closelog = 0,
                       deadlines = 0, close = 0, getdents64 = 0, lseek = 0;
};

// Resets the kernel: every bdflush call returns bdflush_result until call number
// fail_at (counting from 1; 0 never fails), which returns -1, as do all calls after it.
// At most record_limit events are kept; the counts cover every call. The process starts
// as root, not the first of its PID namespace, with descriptors 0, 1 and 2 open, every
// signal at its default, and every other start-up call succeeding, close_range included.
void reset(long bdflush_result = 0, unsigned long long fail_at = 0,
           std::size_t record_limit = 1000);

// What start-up's calls answer, set after reset.
struct process_script {
    uid_t euid = 0;
    pid_t pid = 4242;
    pid_t fork_result = 4243;  // > 0 the parent, 0 the child, -1 a failure
    bool setsid_fails = false; // as for a process group leader
    bool close_range_fails = false;
    bool proc_unreadable = false;    // open of /proc/self/fd fails
    long getdents_fails_at = 0;      // that call (from 1) of getdents64 fails; 0 never
    std::size_t entries_a_call = 64; // at most so many entries a getdents64 call returns
    // Descriptors the listing leaves out on the passes before the given one (from 1), as
    // though the table changed under the reader.
    std::map<int, unsigned> listed_from_pass;
    bool getrlimit_fails = false;
    rlim_t soft_limit = 1024, hard_limit = 4096;
};
process_script &script();

// The process as the calls have left it.
const std::set<int> &open_fds();
void open_fd(int fd);
bool ignored(int signum);
void set_ignored(int signum);
const std::string &cwd();
bool leads_session();
unsigned listing_passes(); // how often the listing was read from its start

// Runs flush_loop until `cycles` waits have completed, i.e. until the next wait begins.
void run_cycles(unsigned long long cycles);

const std::vector<event> &events();
const counts &totals();
unsigned long long now();

} // namespace scripted
