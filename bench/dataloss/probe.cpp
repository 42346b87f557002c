// The data-loss benchmark's watch on the flusher in the guest, and its cut at a chosen
// moment of the flusher's cycle.
//
// probe PID INTERVAL watch: says on standard output when each of PID's sync(2)
// calls starts and ends ("CORVEL-VM sync-start mono=..." and "CORVEL-VM sync-end
// mono=... took=..."), reading what PID waits in (/proc/PID/syscall) rather than tracing
// it, so that the flusher runs as it would unwatched; it runs at a real-time priority,
// so that it sees a sync start and end when they do. It polls every millisecond only
// from shortly before the next sync is due (INTERVAL seconds after the last one started)
// until that sync has returned, and sleeps in between.
//
// probe PID INTERVAL worst NOT_BEFORE AT: the same, and from NOT_BEFORE (the
// monotonic clock, seconds) on it cuts the power at a moment relative to the start of
// PID's next sync, which is due INTERVAL seconds after the last one returned (corvel
// sleeps its interval from there): AT times the shortest of the last three syncs'
// durations after that, before it where AT is negative. A cut just before a sync starts
// loses all that the last sync did not hold, the worst; inside a sync, what it loses
// depends on where in its sync the file system makes the data durable, which is its
// own. At the moment it writes "CORVEL-VM cut-now ..." to the kernel's log (which the
// kernel prints on its console before the write returns), with what PID was doing, and
// crashes the kernel, which the guest's command line turns into an immediate reset that
// qemu ends on: nothing is written after that moment.
//
// probe - 0 idle SECONDS: watches the disk's requests (/sys/block/vda/stat:
// reads, writes, discards, cache flushes) every 10 ms for SECONDS and says the longest
// span in which it received none, and how often a request came after a second or more
// of none (each would wake a disk that sleeps when idle): "CORVEL-VM idle-spans
// seconds=... longest=... bursts=... requests=...". The spans at the edges count as they
// stand, cut short by the watch.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

double mono() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void sleep_until(double at) {
    const timespec when{
        static_cast<time_t>(at),
        static_cast<long>((at - static_cast<double>(static_cast<time_t>(at))) * 1e9)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {
    }
}

enum class state { sync, other, running, gone };

// What the watched process is doing: in sync(2), in another system call or none, or on
// the way (runnable: the kernel cannot say which call, if any, it is in).
state state_of(int fd) {
    char text[256];
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return state::gone;
    text[n] = '\0';
    if (std::strncmp(text, "running", 7) == 0)
        return state::running;
    return std::strtol(text, nullptr, 10) == SYS_sync ? state::sync : state::other;
}

const char *name_of(state s) {
    return s == state::sync ? "sync" : s == state::running ? "running" : "other";
}

// Where the cut is told and made, opened before it is needed.
int kmsg = -1, trigger = -1;

// The power cut, now: the line reaches the console before the write returns, and the
// crash leaves the kernel nothing more to write. The probe runs at a real-time priority,
// so that nothing else (corvel's sync least of all) runs between the moment and the crash.
[[noreturn]] void cut(double now, double due, double aimed, double longest, int syncs, state s) {
    char line[256];
    const int n = std::snprintf(line, sizeof line,
                                "<2>CORVEL-VM cut-now mono=%.6f into=%.6f aimed=%.6f longest=%.6f "
                                "syncs=%d state=%s\n",
                                now, now - due, aimed, longest, syncs, name_of(s));
    if (write(kmsg, line, static_cast<size_t>(n)) != n || write(trigger, "c", 1) != 1)
        std::exit(1);
    std::exit(1); // not reached: the crash resets the machine
}

// Requests of every kind that the disk has received (reads, writes, discards, flushes), or -1.
long long requests() {
    const int fd = open("/sys/block/vda/stat", O_RDONLY);
    if (fd < 0)
        return -1;
    char text[512];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    long long field[17] = {};
    char *at = text;
    for (int i = 1; i <= 16; ++i)
        field[i] = std::strtoll(at, &at, 10);
    return field[1] + field[5] + field[12] + field[16];
}

int idle(double seconds) {
    const double start = mono(), end = start + seconds;
    long long seen = requests();
    if (seen < 0)
        return 1;
    double last = start, longest = 0;
    int bursts = 0;
    long long total = 0;
    for (double at = start + 0.01; at < end; at += 0.01) {
        sleep_until(at);
        const long long now = requests();
        if (now < 0)
            return 1;
        if (now != seen) {
            const double t = mono();
            longest = std::max(longest, t - last);
            bursts += t - last >= 1.0 ? 1 : 0;
            total += now - seen;
            last = t;
            seen = now;
        }
    }
    longest = std::max(longest, mono() - last);
    std::printf("CORVEL-VM idle-spans seconds=%.3f longest=%.3f bursts=%d requests=%lld\n",
                mono() - start, longest, bursts, total);
    return 0;
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc == 5 && std::strcmp(argv[3], "idle") == 0)
        return idle(std::strtod(argv[4], nullptr));
    const bool worst = argc == 6 && std::strcmp(argv[3], "worst") == 0;
    if (!worst && !(argc == 4 && std::strcmp(argv[3], "watch") == 0))
        return 2;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/syscall", argv[1]);
    const int fd = open(path, O_RDONLY);
    const double interval = std::strtod(argv[2], nullptr);
    const double not_before = worst ? std::strtod(argv[4], nullptr) : 0;
    if (fd < 0 || interval <= 0)
        return 1;
    // Above corvel and the writer: it wakes when it means to, and a cut is not put off.
    const sched_param priority{50};
    if (sched_setscheduler(0, SCHED_FIFO, &priority) != 0)
        return 1;
    if (worst) {
        kmsg = open("/dev/kmsg", O_WRONLY);
        trigger = open("/proc/sysrq-trigger", O_WRONLY);
        if (kmsg < 0 || trigger < 0)
            return 1;
    }
    double recent[3] = {0, 0, 0}; // the last syncs' durations, newest first
    const double at_fraction = worst ? std::strtod(argv[5], nullptr) : 0;
    double longest = 0, last_start = 0;
    int syncs = 0;
    for (;;) {
        // Wait for the next sync: from shortly before it is due, or from the start.
        if (syncs > 0)
            sleep_until(last_start + interval - 0.1);
        state s = state_of(fd);
        while (s != state::sync) {
            if (s == state::gone)
                return 0;
            usleep(1000);
            s = state_of(fd);
        }
        const double started = mono();
        last_start = started;
        std::printf("CORVEL-VM sync-start mono=%.6f\n", started);
        std::fflush(stdout);
        while (s == state::sync || s == state::running) {
            usleep(1000);
            s = state_of(fd);
        }
        const double returned = mono(), took = returned - started;
        recent[2] = recent[1];
        recent[1] = recent[0];
        recent[0] = took;
        longest = std::max(longest, took);
        ++syncs;
        std::printf("CORVEL-VM sync-end mono=%.6f took=%.6f\n", returned, took);
        std::fflush(stdout);
        if (worst && started >= not_before && recent[2] > 0) {
            // corvel sleeps its interval from the return: the next sync is due then.
            // Nothing more is said before the cut: the console's output takes the guest's
            // one CPU.
            const double due = returned + interval;
            const double shortest = std::min(recent[0], std::min(recent[1], recent[2]));
            const double at = due + at_fraction * shortest;
            sleep_until(at);
            s = state_of(fd);
            cut(mono(), due, at - due, longest, syncs, s);
        }
    }
}
