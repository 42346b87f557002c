// The data-loss benchmark's record, written and read here alone (bench/dataloss runs
// both sides and knows nothing of the layout, the period or the check word).
//
// writer DIR: the writer of the benchmark's guest. Every 200 ms it writes one
// 64-byte record (sequence number, the monotonic time, a check word) to a new file
// DIR/r/NNNNNNNN and appends the same record to DIR/log, never syncing. Once a second it
// says on standard output how far it has got, for the host to time its power cut by.
//
// writer --read DIR SECONDS: in the next boot's guest, what a disk mounted on DIR
// kept of a writer that ran SECONDS before its power was cut: for each record due by then,
// a line "SEQ FILE LOG", each of FILE and LOG being the record's monotonic time in
// nanoseconds where that copy of it is intact, and otherwise what stands in its place:
// "missing" (no file; the log ends before it), "empty" (a file of no bytes), "short" (fewer
// bytes than a record: a file or a log cut short), "zeros" (a record's size of nothing but
// zeros: the size reached the disk, the data did not), "corrupt" (other bytes: stale or
// torn).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

constexpr std::uint64_t period_ns = 200000000ULL;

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

// What `n` bytes read from one copy of record `seq` hold, printed as --read says; `n` < 0
// for a copy that is not there at all.
void print_copy(const unsigned char *bytes, ssize_t n, std::uint64_t seq) {
    if (n < 0) {
        std::printf(" missing");
        return;
    }
    if (n == 0) {
        std::printf(" empty");
        return;
    }
    if (n < static_cast<ssize_t>(sizeof(record))) {
        std::printf(" short");
        return;
    }
    record r{};
    std::memcpy(&r, bytes, sizeof r);
    if (n == static_cast<ssize_t>(sizeof r) && r.seq == seq &&
        r.check == check_of(r.seq, r.mono_ns)) {
        std::printf(" %llu", static_cast<unsigned long long>(r.mono_ns));
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        if (bytes[i] != 0) {
            std::printf(" corrupt");
            return;
        }
    }
    std::printf(" zeros");
}

int read_kept(const char *dir, double seconds) {
    char path[4096];
    std::snprintf(path, sizeof path, "%s/log", dir);
    const int log = open(path, O_RDONLY);
    const auto due = static_cast<std::uint64_t>(seconds * 1e9) / period_ns + 1;
    for (std::uint64_t seq = 0; seq < due; ++seq) {
        unsigned char bytes[sizeof(record) + 1];
        std::snprintf(path, sizeof path, "%s/r/%08llu", dir, static_cast<unsigned long long>(seq));
        const int fd = open(path, O_RDONLY);
        // A file longer than a record is no record: read one byte more to see it.
        ssize_t n = fd < 0 ? -1 : read(fd, bytes, sizeof bytes);
        if (fd >= 0)
            close(fd);
        std::printf("%llu", static_cast<unsigned long long>(seq));
        print_copy(bytes, fd >= 0 && n < 0 ? 0 : n, seq);
        n = log < 0 ? 0
                    : pread(log, bytes, sizeof(record), static_cast<off_t>(seq * sizeof(record)));
        print_copy(bytes, n <= 0 ? -1 : n, seq);
        std::printf("\n");
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc == 4 && std::strcmp(argv[1], "--read") == 0)
        return read_kept(argv[2], std::strtod(argv[3], nullptr));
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
        const std::uint64_t due = start + seq * period_ns;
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
