// The start-up unit: the settings with their defaults, the command line, the root check
// and detaching.
#include "startup.h"

#include "messages.h"
#include "settings.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <dirent.h>

// Angle brackets, so that the unit tests' scripted platform, earlier on the include path,
// is found instead of the one beside this file.
#include <platform.h>

std::int32_t sync_interval = default_sync_interval;
std::int32_t flush_interval = default_flush_interval;
int use_sync = 0;

namespace {

// Read by what(1) and ident(1), never by the program: kept even though nothing refers to it.
[[gnu::used, gnu::retain]] constexpr char identification[] = "@(#) $Revision: 1.3 $";

// Descriptors below this are closed one call each, whether open or not, as daemons always
// have; those from it up follow what is open (close_from).
constexpr int closed_one_by_one = 256;

// No result of fprintf is examined in this file: a message on standard error has nowhere
// else to go should writing it fail. Nor is signal's, which cannot fail for these signals.
[[noreturn]] void usage_exit(const char *progname) {
    static_cast<void>(std::fprintf(stderr, messages::usage, progname));
    platform::exit(1);
}

// The descriptor number an entry of /proc/self/fd names; -1 for "." and "..".
int listed_fd(const char *name) {
    if (*name < '0' || *name > '9')
        return -1;
    int fd = 0;
    for (; *name >= '0' && *name <= '9'; ++name)
        fd = fd * 10 + (*name - '0');
    return fd;
}

// Closes the open descriptors from `lowest` up that the kernel lists in /proc/self/fd, so
// that the work follows what is open, not a limit that may be in the billions. The buffer
// is on the stack (readdir would allocate). Closing changes the listing under the reader,
// so it is read again from the start until a whole pass finds nothing left to close. False
// when the listing cannot be read.
bool close_listed(unsigned lowest) {
    const int dir = platform::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    alignas(dirent64) char buffer[2048];
    bool closed = true;
    long got = 0;
    while (closed && platform::lseek(dir, 0, SEEK_SET) == 0) {
        closed = false;
        while ((got = platform::directory_entries(dir, buffer, sizeof buffer)) > 0) {
            for (long at = 0; at < got;) {
                const auto *entry = reinterpret_cast<const dirent64 *>(buffer + at);
                at += entry->d_reclen;
                const int fd = listed_fd(entry->d_name);
                // The listing's own descriptor is among those listed.
                if (fd >= 0 && static_cast<unsigned>(fd) >= lowest && fd != dir) {
                    platform::close(fd);
                    closed = true;
                }
            }
        }
        if (got < 0)
            break;
    }
    platform::close(dir);
    return got == 0 && !closed;
}

} // namespace

// getopt reports unknown options and missing arguments itself, before the usage line.
interval_arguments parse_options(int argc, char *argv[]) {
    interval_arguments read_from{nullptr, nullptr};
    int option;
    while ((option = ::getopt(argc, argv, "Ss:f:")) != -1) {
        switch (option) {
        case 'S':
            use_sync = 1;
            break;
        case 's':
            sync_interval = interval_from(optarg);
            read_from.sync = optarg;
            break;
        case 'f':
            flush_interval = interval_from(optarg);
            read_from.flush = optarg;
            break;
        default:
            usage_exit(argv[0]);
        }
    }
    // Both intervals, whatever the mode, and before the operands: "-s 0 extra" gets the
    // argument message, not the usage line.
    if (sync_interval <= 0 || flush_interval <= 0) {
        static_cast<void>(std::fprintf(stderr, messages::not_positive, argv[0]));
        platform::exit(1);
    }
    if (optind < argc)
        usage_exit(argv[0]);
    return read_from;
}

void check_root(const char *progname) {
    if (platform::geteuid() == 0)
        return;
    // Whoever tried still gets their buffers written once.
    platform::sync();
    static_cast<void>(std::fprintf(stderr, messages::not_root, progname));
    platform::exit(1);
}

// One call where the kernel has close_range (5.9 on); else those /proc lists; else, where
// /proc cannot be read, one close per descriptor the process could have been handed.
void close_from(unsigned lowest) {
    if (platform::close_range(lowest, ~0U, 0) == 0)
        return;
    if (close_listed(lowest))
        return;
    rlimit limit{};
    if (platform::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    const rlim_t highest = std::max(limit.rlim_cur, limit.rlim_max);
    for (rlim_t fd = lowest; fd < highest && fd <= INT_MAX; ++fd)
        platform::close(static_cast<int>(fd));
}

// Returns only in the process that is to flush. Should fork fail, the caller itself stays
// on as the flusher: a flusher that never hands control back beats no flusher at all.
void detach() {
    // The first process of a PID namespace (a container's entry point) has nobody to hand
    // control back to, and its exit would make the kernel end every process of the
    // namespace, the flusher first among them: it stays and flushes itself.
    const bool first_of_namespace = platform::getpid() == 1;
    // Before the fork, so that no moment exists in which the child could still be stopped
    // by them.
    static_cast<void>(platform::signal(SIGTERM, SIG_IGN));
    static_cast<void>(platform::signal(SIGINT, SIG_IGN));
    // When the caller controls a terminal, its exit hangs that terminal up, and the child
    // is still in its process group until setsid: the hang-up would end it there. What it
    // was handed (ignored, under nohup) is put back afterwards.
    sighandler_t inherited_hup = platform::signal(SIGHUP, SIG_IGN);
    if (inherited_hup == SIG_ERR)
        inherited_hup = SIG_DFL;
    if (first_of_namespace) {
        // Every orphan of the namespace is handed to its first process, and one that never
        // waits would keep each of them a zombie for the namespace's whole life. With SIGCHLD
        // ignored the kernel reaps them itself: no wait in the flush loop, and no signal to
        // cut its sleeps short.
        static_cast<void>(platform::signal(SIGCHLD, SIG_IGN));
    } else if (platform::fork() > 0) {
        platform::exit(0);
    }
    // In a session of its own no terminal can hang it up or stop it, so a SIGHUP sent on
    // purpose ends it as before, unless its caller had it ignored. A process that cannot
    // leave its caller's session (fork failed and it leads a process group) keeps ignoring
    // SIGHUP, or closing that terminal would end it; and it ignores the terminal's stop
    // signals too, or a ^Z, or a read or write from the background, would stop the
    // flushing until someone typed bg.
    if (platform::setsid() != -1) {
        static_cast<void>(platform::signal(SIGHUP, inherited_hup));
    } else {
        static_cast<void>(platform::signal(SIGTSTP, SIG_IGN));
        static_cast<void>(platform::signal(SIGTTIN, SIG_IGN));
        static_cast<void>(platform::signal(SIGTTOU, SIG_IGN));
    }
    // "/" keeps no file system busy. Should even that fail, the daemon flushes all the same.
    [[maybe_unused]] const int ignored = platform::chdir("/");
    for (int fd = 0; fd < closed_one_by_one; ++fd)
        platform::close(fd);
    // A descriptor above those, passed on by the caller, would hold its file system busy
    // for the daemon's whole life.
    close_from(closed_one_by_one);
}
