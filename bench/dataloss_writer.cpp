// dataloss_writer DIR: the writer of the data-loss benchmark's guest. Every 200 ms it
// writes one 64-byte record (sequence number, the monotonic time, a check word) to a new
// file DIR/r/NNNNNNNN and appends the same record to DIR/log, never syncing. Once a second
// it says on standard output how far it has got, for the host to time its power cut by.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct record {
    std::uint64_t seq;
    std::uint64_t mono_ns;
    std::uint64_t check;
    char pad[40];
};
static_assert(sizeof(record) == 64);

constexpr std::uint64_t check_of(std::uint64_t seq, std::uint64_t mono_ns) {
    return (seq * 0x9E3779B97F4A7C15ULL) ^ mono_ns ^ 0x636F7276656C2121ULL; // "corvel!!"
}

std::uint64_t mono_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ULL +
           static_cast<std::uint64_t>(now.tv_nsec);
}

bool write_all(int fd, const record &r) {
    return write(fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r);
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc != 2)
        return 2;
    char path[4096];
    std::snprintf(path, sizeof path, "%s/r", argv[1]);
    if (mkdir(path, 0755) != 0 && errno != EEXIST)
        return 1;
    std::snprintf(path, sizeof path, "%s/log", argv[1]);
    const int log = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log < 0)
        return 1;
    const std::uint64_t start = mono_ns();
    std::printf("CORVEL-VM start mono=%.3f\n", static_cast<double>(start) / 1e9);
    std::fflush(stdout);
    for (std::uint64_t seq = 0;; ++seq) {
        const std::uint64_t due = start + seq * 200000000ULL;
        const timespec at{static_cast<time_t>(due / 1000000000ULL),
                          static_cast<long>(due % 1000000000ULL)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        record r{};
        r.seq = seq;
        r.mono_ns = mono_ns();
        r.check = check_of(r.seq, r.mono_ns);
        std::memset(r.pad, 'r', sizeof r.pad);
        std::snprintf(path, sizeof path, "%s/r/%08llu", argv[1],
                      static_cast<unsigned long long>(seq));
        const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0 || !write_all(fd, r) || close(fd) != 0 || !write_all(log, r))
            return 1;
        if (seq % 5 == 0) {
            std::printf("CORVEL-VM tick seq=%llu mono=%.3f\n", static_cast<unsigned long long>(seq),
                        static_cast<double>(r.mono_ns) / 1e9);
            std::fflush(stdout);
        }
    }
}
