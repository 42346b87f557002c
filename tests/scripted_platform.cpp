/*
 * Stands in for the kernel, the clock and the system log with one in-memory state, so that the
 * program's real code runs inside a test without touching the process. A test calls reset first,
 * then adjusts the script or the open descriptors, runs the code and reads back the events, totals
 * and state. Calls are recorded before their outcome is decided, so failed ones appear as well.
 * Two calls leave by exception: exit throws its status to the test, and sleep ends the otherwise
 * endless loop when the scripted cycles are used up.
 */
#include <platform.h>

#include "settings.h"

#include <dirent.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace {

struct kernel_state {
    long bdflush_result = 0;
    // Counts bdflush calls from 1; 0 means that none is made to fail.
    unsigned long long fail_at = 0;
    std::size_t record_limit = 0;
    unsigned long long sleeps_left = 0;
    unsigned long long clock = 0;
    std::vector<scripted::event> events;
    scripted::counts counts;

    scripted::process_script script;
    std::set<int> fds{0, 1, 2};
    std::set<int> ignored;
    std::string cwd = "/home/caller";
    bool leads_session = false;
    int listing = -1;      // the descriptor of the open /proc/self/fd, if any
    long listing_next = 0; // where its reader is: -2 ".", -1 "..", else the next descriptor
    // Rewinds by lseek, not opens: a freshly opened listing is still at pass 0, and a descriptor
    // listed from pass 2 appears after the second rewind.
    unsigned passes = 0;
} state;

void record(scripted::call what, long a = 0, long b = 0, const char *text = "", int priority = 0) {
    if (state.events.size() < state.record_limit)
        state.events.push_back({what, state.clock, a, b, text, priority});
}

// Follows the POSIX rule that a new descriptor gets the lowest free number; with 0 to 3 open this
// gives 4.
int lowest_free() {
    int fd = 0;
    while (state.fds.count(fd) != 0)
        ++fd;
    return fd;
}

// Appends a directory entry as the kernel lays it out; false when it does not fit.
bool add_entry(char *buffer, std::size_t size, std::size_t &used, const std::string &name) {
    const std::size_t length = offsetof(dirent64, d_name) + name.size() + 1;
    // Rounds up to a multiple of 8 to keep the next entry aligned. With d_name at offset 19, "300"
    // needs 23 bytes and takes 24, while "10000" needs 25 and takes 32.
    const std::size_t reclen = (length + 7) / 8 * 8;
    if (used + reclen > size)
        return false;
    dirent64 entry{};
    entry.d_reclen = static_cast<unsigned short>(reclen);
    std::memcpy(buffer + used, &entry, offsetof(dirent64, d_name));
    // Zeroing the whole tail first supplies both the name's terminator and the padding, so the
    // copy below can leave out the NUL.
    std::memset(buffer + used + offsetof(dirent64, d_name), 0, reclen - offsetof(dirent64, d_name));
    std::memcpy(buffer + used + offsetof(dirent64, d_name), name.c_str(), name.size());
    used += reclen;
    return true;
}

bool listed_now(int fd) {
    const auto late = state.script.listed_from_pass.find(fd);
    return late == state.script.listed_from_pass.end() || state.passes >= late->second;
}

} // namespace

namespace platform {

int chdir(const char *path) {
    record(scripted::call::chdir, 0, 0, path);
    state.cwd = path;
    return 0;
}

int close(int fd) {
    ++state.counts.close;
    record(scripted::call::close, fd);
    if (state.fds.erase(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    if (fd == state.listing)
        state.listing = -1;
    return 0;
}

void exit(int status) {
    record(scripted::call::exit, status);
    // The caller relies on exit not returning; throwing keeps that promise while the test process
    // lives on.
    throw scripted::exited{status};
}

pid_t fork() {
    record(scripted::call::fork);
    if (state.script.fork_result < 0)
        errno = EAGAIN;
    // There is no second process: a result of 0 makes the calling code itself go on as the child.
    return state.script.fork_result;
}

uid_t geteuid() {
    record(scripted::call::geteuid);
    return state.script.euid;
}

pid_t getpid() {
    record(scripted::call::getpid);
    return state.script.pid;
}

int getrlimit(int resource, rlimit *limit) {
    record(scripted::call::getrlimit, resource);
    if (state.script.getrlimit_fails || resource != RLIMIT_NOFILE) {
        errno = EINVAL;
        return -1;
    }
    limit->rlim_cur = state.script.soft_limit;
    limit->rlim_max = state.script.hard_limit;
    return 0;
}

off_t lseek(int fd, off_t offset, int whence) {
    ++state.counts.lseek;
    record(scripted::call::lseek, fd, offset);
    if (fd != state.listing || offset != 0 || whence != SEEK_SET) {
        errno = EINVAL;
        return -1;
    }
    state.listing_next = -2;
    ++state.passes;
    return 0;
}

int open(const char *path, int flags) {
    record(scripted::call::open, flags, 0, path);
    if (state.script.proc_unreadable || std::strcmp(path, "/proc/self/fd") != 0 ||
        (flags & O_DIRECTORY) == 0) {
        errno = ENOENT;
        return -1;
    }
    // The number is chosen before it is inserted. From then on the listing is an open descriptor
    // like the others, so it shows up among its own entries.
    state.listing = lowest_free();
    state.fds.insert(state.listing);
    state.listing_next = -2;
    return state.listing;
}

pid_t setsid() {
    record(scripted::call::setsid);
    if (state.script.setsid_fails) {
        errno = EPERM;
        return -1;
    }
    state.leads_session = true;
    return state.script.pid;
}

sighandler_t signal(int signum, sighandler_t handler) {
    record(scripted::call::signal, signum, handler == SIG_IGN ? 1 : 0);
    const bool was = state.ignored.count(signum) != 0;
    if (handler == SIG_IGN)
        state.ignored.insert(signum);
    else
        state.ignored.erase(signum);
    // Any handler other than SIG_IGN reads back as SIG_DFL, since just the ignored signals are
    // kept. The old disposition has to be looked up before the set is changed.
    return was ? SIG_IGN : SIG_DFL;
}

long close_range(unsigned first, unsigned last, unsigned flags) {
    record(scripted::call::close_range, first, last);
    if (state.script.close_range_fails || flags != 0) {
        errno = ENOSYS;
        return -1;
    }
    for (auto fd = state.fds.lower_bound(static_cast<int>(first)); fd != state.fds.end();)
        fd = static_cast<unsigned>(*fd) <= last ? state.fds.erase(fd) : std::next(fd);
    return 0;
}

long directory_entries(int fd, void *buffer, std::size_t size) {
    // Counted across passes, so getdents_fails_at names one call of the whole test, not one in
    // each pass.
    const unsigned long long n = ++state.counts.getdents64;
    record(scripted::call::getdents64, fd, static_cast<long>(size));
    if (fd != state.listing ||
        (state.script.getdents_fails_at != 0 &&
         n == static_cast<unsigned long long>(state.script.getdents_fails_at))) {
        errno = EBADF;
        return -1;
    }
    char *out = static_cast<char *>(buffer);
    std::size_t used = 0, entries = 0;
    for (; entries < state.script.entries_a_call; ++entries) {
        std::string name;
        if (state.listing_next == -2) {
            name = ".";
        } else if (state.listing_next == -1) {
            name = "..";
        } else {
            // The position is a descriptor number, looked up afresh in the live set, so
            // descriptors closed between two calls simply drop out. Those not yet listed are
            // stepped over until a later pass.
            auto next = state.fds.lower_bound(static_cast<int>(state.listing_next));
            while (next != state.fds.end() && !listed_now(*next))
                ++next;
            if (next == state.fds.end())
                break;
            // Set before the entry is added: if it does not fit, the loop breaks with the position
            // still on this descriptor, and the next call offers it again. The position moves on
            // after a successful add.
            state.listing_next = *next;
            name = std::to_string(*next);
        }
        if (!add_entry(out, size, used, name))
            break;
        ++state.listing_next;
    }
    return static_cast<long>(used);
}

unsigned sleep(unsigned seconds) {
    // Checked before anything is counted or recorded, so a run of N cycles shows exactly N sleeps,
    // and the last one is still followed by its flush.
    if (state.sleeps_left == 0)
        throw scripted::end_of_script{};
    --state.sleeps_left;
    ++state.counts.sleep;
    record(scripted::call::sleep, static_cast<long>(seconds));
    state.clock += seconds;
    return 0;
}

void sync() {
    ++state.counts.sync;
    record(scripted::call::sync);
}

long bdflush(int function, long data) {
    const unsigned long long n = ++state.counts.bdflush;
    record(scripted::call::bdflush, function, data);
    // The refusal lasts: with fail_at 17, calls 1 to 16 return the scripted result and every later
    // one returns -1.
    if (state.fail_at != 0 && n >= state.fail_at)
        return -1;
    return state.bdflush_result;
}

void openlog(const char *ident, int option, int facility) {
    ++state.counts.openlog;
    record(scripted::call::openlog, option, facility, ident);
}

void syslog(int priority, const char *format) {
    ++state.counts.syslog;
    record(scripted::call::syslog, 0, 0, format, priority);
}

void closelog() {
    ++state.counts.closelog;
    record(scripted::call::closelog);
}

void start_log_deadline() {
    ++state.counts.deadlines;
    record(scripted::call::start_deadline);
}

void end_log_deadline() {
    record(scripted::call::end_deadline);
}

} // namespace platform

namespace scripted {

void reset(long bdflush_result, unsigned long long fail_at, std::size_t record_limit) {
    // Replaces everything, the script and descriptors included, so settings made before a reset
    // are lost.
    state = kernel_state{};
    state.bdflush_result = bdflush_result;
    state.fail_at = fail_at;
    state.record_limit = record_limit;
    state.events.reserve(record_limit);
}

process_script &script() {
    return state.script;
}

const std::set<int> &open_fds() {
    return state.fds;
}

void open_fd(int fd) {
    state.fds.insert(fd);
}

bool ignored(int signum) {
    return state.ignored.count(signum) != 0;
}

void set_ignored(int signum) {
    state.ignored.insert(signum);
}

const std::string &cwd() {
    return state.cwd;
}

bool leads_session() {
    return state.leads_session;
}

unsigned listing_passes() {
    return state.passes;
}

void run_cycles(unsigned long long cycles) {
    // Sets just the number of sleeps; clock, totals and events carry on from any earlier run. An
    // exit from the loop is not caught here and reaches the test.
    state.sleeps_left = cycles;
    try {
        flush_loop();
    } catch (const end_of_script &) {
    }
}

const std::vector<event> &events() {
    return state.events;
}

const counts &totals() {
    return state.counts;
}

unsigned long long now() {
    return state.clock;
}

} // namespace scripted
