// The real start-up (command line, root check, detaching, closing descriptors) against the
// scripted kernel: every path, the failures of fork, setsid, close_range, /proc and the
// limit among them, and what each leaves behind.
#include <platform.h>

#include "messages.h"
#include "settings.h"
#include "startup.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

namespace {

using scripted::call;

// The line a message of the program's becomes for a given program name.
std::string line(const char *format, const char *progname) {
    char text[256];
    static_cast<void>(std::snprintf(text, sizeof text, format, progname));
    return text;
}

// The calls made, in order, without their arguments.
std::vector<call> calls() {
    std::vector<call> seen;
    for (const auto &e : scripted::events())
        seen.push_back(e.what);
    return seen;
}

std::size_t count(call what) {
    std::size_t n = 0;
    for (const auto &e : scripted::events())
        n += e.what == what ? 1 : 0;
    return n;
}

// --- the command line -------------------------------------------------------------------

enum class outcome { accepted, not_positive, usage };

struct options_case {
    const char *name;
    std::vector<const char *> args; // after the program name
    outcome expected;
    std::int32_t sync_interval = default_sync_interval, flush_interval = default_flush_interval;
    int use_sync = 0;
};

void PrintTo(const options_case &c, std::ostream *out) {
    *out << c.name;
}

class CommandLine : public ::testing::TestWithParam<options_case> {
  protected:
    void SetUp() override {
        sync_interval = default_sync_interval;
        flush_interval = default_flush_interval;
        use_sync = 0;
        optind = 0; // glibc: start getopt afresh, as in a new process
        scripted::reset();
    }
};

TEST_P(CommandLine, SetsTheSettingsOrRefusesWithOneLine) {
    const options_case &c = GetParam();
    char progname[] = "/usr/sbin/corvel";
    std::vector<std::string> words{c.args.begin(), c.args.end()};
    std::vector<char *> argv{progname};
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    int status = -1;
    ::testing::internal::CaptureStderr();
    try {
        parse_options(static_cast<int>(argv.size() - 1), argv.data());
    } catch (const scripted::exited &e) {
        status = e.status;
    }
    const std::string err = ::testing::internal::GetCapturedStderr();

    switch (c.expected) {
    case outcome::accepted:
        EXPECT_EQ(status, -1) << "returns";
        EXPECT_EQ(err, "");
        EXPECT_EQ(sync_interval, c.sync_interval);
        EXPECT_EQ(flush_interval, c.flush_interval);
        EXPECT_EQ(use_sync, c.use_sync);
        break;
    case outcome::not_positive:
        EXPECT_EQ(status, 1);
        EXPECT_EQ(err, line(messages::not_positive, progname));
        break;
    case outcome::usage:
        EXPECT_EQ(status, 1);
        // getopt's own diagnostic, if any, comes first.
        const std::string usage = line(messages::usage, progname);
        ASSERT_GE(err.size(), usage.size());
        EXPECT_EQ(err.substr(err.size() - usage.size()), usage);
        break;
    }
    // A refusal comes before anything else is done, and so does the parsing itself.
    EXPECT_EQ(calls(), c.expected == outcome::accepted ? std::vector<call>{}
                                                       : std::vector<call>{call::exit});
}

constexpr std::int32_t int32_max = INT32_MAX;

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(
        options_case{"no_arguments", {}, outcome::accepted},
        options_case{"sync_mode",
                     {"-S"},
                     outcome::accepted,
                     default_sync_interval,
                     default_flush_interval,
                     1},
        options_case{"digits_then_text", {"-s", "10x"}, outcome::accepted, 10},
        options_case{
            "last_one_counts", {"-s", "10", "-s", "20", "-f", "3"}, outcome::accepted, 20, 3},
        options_case{"beyond_32_bits",
                     {"-S", "-s", "4294967301"},
                     outcome::accepted,
                     int32_max,
                     default_flush_interval,
                     1},
        options_case{"no_digits", {"-s", "abc"}, outcome::not_positive},
        options_case{"negative", {"-s", "-3"}, outcome::not_positive},
        options_case{"unused_interval_still_tested", {"-S", "-f", "0"}, outcome::not_positive},
        options_case{"intervals_before_operands", {"-s", "0", "extra"}, outcome::not_positive},
        options_case{"operand", {"-S", "extra"}, outcome::usage},
        options_case{"operand_first", {"extra", "-S"}, outcome::usage},
        options_case{"unknown_option", {"-x"}, outcome::usage},
        options_case{"missing_argument", {"-f"}, outcome::usage}),
    [](const ::testing::TestParamInfo<options_case> &info) {
        return std::string(info.param.name);
    });

TEST(CommandLine, ReturnsTheArgumentsEachIntervalWasLastReadFrom) {
    char progname[] = "corvel";
    char s[] = "-s", first[] = "1O", f_joined[] = "-Sf2", s_again[] = "-s", last[] = "7x";
    char *argv[] = {progname, s, first, f_joined, s_again, last, nullptr};
    sync_interval = default_sync_interval;
    flush_interval = default_flush_interval;
    optind = 0;
    scripted::reset();
    const interval_arguments read_from = parse_options(6, argv);
    EXPECT_EQ(read_from.sync, last);
    EXPECT_EQ(read_from.flush, f_joined + 3);
    EXPECT_EQ(sync_interval, 7);

    char *defaults[] = {progname, nullptr};
    optind = 0;
    const interval_arguments none = parse_options(1, defaults);
    EXPECT_EQ(none.sync, nullptr);
    EXPECT_EQ(none.flush, nullptr);
}

// --- reading an interval ----------------------------------------------------------------

struct reading_case {
    const char *arg;
    std::int32_t value;
    std::size_t rest_at; // where the unread part starts
    bool saturated;
};

void PrintTo(const reading_case &c, std::ostream *out) {
    *out << '"' << c.arg << '"';
}

class ReadInterval : public ::testing::TestWithParam<reading_case> {};

TEST_P(ReadInterval, GivesTheValueWhereItStoppedAndWhetherItSaturated) {
    const reading_case &c = GetParam();
    const interval_reading read = read_interval(c.arg);
    EXPECT_EQ(read.value, c.value) << c.arg;
    EXPECT_EQ(read.rest, c.arg + c.rest_at) << c.arg;
    EXPECT_EQ(read.saturated, c.saturated) << c.arg;
    EXPECT_EQ(interval_from(c.arg), c.value) << c.arg;
}

constexpr std::int32_t int32_min = INT32_MIN;

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadInterval,
    ::testing::Values(reading_case{"5", 5, 1, false}, reading_case{"007", 7, 3, false},
                      reading_case{"1O", 1, 1, false}, reading_case{"1.5", 1, 1, false},
                      reading_case{" \t+7", 7, 4, false}, reading_case{"-3", -3, 2, false},
                      // No digits: nothing is read, not even the blanks or the sign.
                      reading_case{"abc", 0, 0, false}, reading_case{"", 0, 0, false},
                      reading_case{" -", 0, 0, false}, reading_case{"0x10", 0, 1, false},
                      // The edges of 32 bits, and beyond even 64.
                      reading_case{"2147483647", INT32_MAX, 10, false},
                      reading_case{"2147483648", INT32_MAX, 10, true},
                      reading_case{"4294967301", INT32_MAX, 10, true},
                      reading_case{"-2147483648", int32_min, 11, false},
                      reading_case{"-2147483649", int32_min, 11, true},
                      reading_case{"99999999999999999999999s", INT32_MAX, 23, true},
                      reading_case{"-99999999999999999999999", int32_min, 24, true}));

// --- the root check ---------------------------------------------------------------------

TEST(CheckRoot, RootGoesOnWithNothingDone) {
    scripted::reset();
    check_root("corvel");
    EXPECT_EQ(calls(), std::vector<call>{call::geteuid});
}

TEST(CheckRoot, AnyoneElseGetsOneSyncThenTheRefusal) {
    scripted::reset();
    scripted::script().euid = 65534;
    ::testing::internal::CaptureStderr();
    int status = -1;
    try {
        check_root("/sbin/corvel");
    } catch (const scripted::exited &e) {
        status = e.status;
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line(messages::not_root, "/sbin/corvel"));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(calls(), (std::vector<call>{call::geteuid, call::sync, call::exit}));
}

// --- detaching --------------------------------------------------------------------------

// Handed on by the caller: the standard three, both sides of the 255/256 boundary between
// the descriptors closed one by one and those closed by close_from, and some above.
constexpr std::initializer_list<int> handed = {0, 1, 2, 200, 255, 256, 257, 300, 1000000};

class Detach : public ::testing::Test {
  protected:
    void SetUp() override {
        scripted::reset(0, 0, 100000);
        for (int fd : handed)
            scripted::open_fd(fd);
    }

    // Runs detach; the exit status if it ended the process, else -1.
    static int run() {
        try {
            detach();
        } catch (const scripted::exited &e) {
            return e.status;
        }
        return -1;
    }

    // Whatever the path, the flusher is left at "/", with nothing open, ignoring SIGTERM
    // and SIGINT, which were ignored before any fork.
    static void expect_detached() {
        EXPECT_EQ(scripted::cwd(), "/");
        EXPECT_EQ(scripted::open_fds(), std::set<int>{});
        EXPECT_TRUE(scripted::ignored(SIGTERM));
        EXPECT_TRUE(scripted::ignored(SIGINT));
        const auto seen = calls();
        std::size_t fork_at = 0;
        while (fork_at < seen.size() && seen[fork_at] != call::fork &&
               seen[fork_at] != call::setsid)
            ++fork_at;
        std::set<long> before_fork;
        for (std::size_t i = 0; i < fork_at; ++i)
            if (seen[i] == call::signal && scripted::events()[i].b == 1)
                before_fork.insert(scripted::events()[i].a);
        EXPECT_TRUE(before_fork.count(SIGTERM) && before_fork.count(SIGINT));
    }
};

TEST_F(Detach, TheCallerExitsWithStatus0AtOnce) {
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(calls(), (std::vector<call>{call::getpid, call::signal, call::signal, call::signal,
                                          call::fork, call::exit}));
    EXPECT_TRUE(scripted::ignored(SIGTERM) && scripted::ignored(SIGINT));
}

// The child, the caller whose fork failed, and the first process of a PID namespace, which
// does not fork and has the kernel reap the orphans handed to it (SIGCHLD ignored): each
// leads a session of its own and flushes.
struct flusher_case {
    const char *name;
    pid_t pid, fork_result;
    std::size_t forks;
    bool reaps_orphans;
};

void PrintTo(const flusher_case &c, std::ostream *out) {
    *out << c.name;
}

class Flusher : public Detach, public ::testing::WithParamInterface<flusher_case> {};

TEST_P(Flusher, LeadsASessionAtSlashWithNothingOpen) {
    const flusher_case &c = GetParam();
    scripted::script().pid = c.pid;
    scripted::script().fork_result = c.fork_result;
    EXPECT_EQ(run(), -1) << "returns, to flush";
    EXPECT_EQ(count(call::fork), c.forks);
    EXPECT_TRUE(scripted::leads_session());
    EXPECT_FALSE(scripted::ignored(SIGHUP)) << "a SIGHUP sent on purpose ends it";
    EXPECT_EQ(scripted::ignored(SIGCHLD), c.reaps_orphans);
    expect_detached();
}

INSTANTIATE_TEST_SUITE_P(Paths, Flusher,
                         ::testing::Values(flusher_case{"child", 4242, 0, 1, false},
                                           flusher_case{"fork_failed", 4242, -1, 1, false},
                                           flusher_case{"first_of_its_pid_namespace", 1, 0, 0,
                                                        true}),
                         [](const ::testing::TestParamInfo<flusher_case> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(Detach, StuckInTheCallersSessionItIgnoresTheTerminalsSignals) {
    // fork failed, and the process leads a process group: setsid is refused.
    scripted::script().fork_result = -1;
    scripted::script().setsid_fails = true;
    EXPECT_EQ(run(), -1);
    EXPECT_FALSE(scripted::leads_session());
    for (int sig : {SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU})
        EXPECT_TRUE(scripted::ignored(sig)) << sig;
    expect_detached();
}

TEST_F(Detach, KeepsWhatItInheritedIgnored) {
    scripted::script().fork_result = 0;
    scripted::set_ignored(SIGQUIT);
    // As under nohup: SIGHUP stays ignored in its own session too.
    scripted::set_ignored(SIGHUP);
    EXPECT_EQ(run(), -1);
    EXPECT_TRUE(scripted::leads_session());
    EXPECT_TRUE(scripted::ignored(SIGQUIT));
    EXPECT_TRUE(scripted::ignored(SIGHUP));
    EXPECT_FALSE(scripted::ignored(SIGTSTP));
}

TEST_F(Detach, ClosesTheFirst256OneByOneThenTheRestFrom256) {
    scripted::script().fork_result = 0;
    EXPECT_EQ(run(), -1);
    std::vector<long> one_by_one;
    const scripted::event *range = nullptr;
    for (const auto &e : scripted::events()) {
        if (e.what == call::close)
            one_by_one.push_back(e.a);
        if (e.what == call::close_range)
            range = &e;
    }
    ASSERT_EQ(one_by_one.size(), 256u);
    for (long fd = 0; fd < 256; ++fd)
        EXPECT_EQ(one_by_one[static_cast<std::size_t>(fd)], fd);
    ASSERT_NE(range, nullptr);
    EXPECT_EQ(range->a, 256);
    EXPECT_EQ(range->b, static_cast<long>(~0U));
}

// --- closing what is left from a descriptor up --------------------------------------------

class CloseFrom : public ::testing::Test {
  protected:
    void SetUp() override {
        scripted::reset(0, 0, 100000);
        for (int fd : {3, 255, 256, 257, 300, 4095})
            scripted::open_fd(fd);
    }
    // What close_from(256) must leave of them: the standard three and those below 256.
    const std::set<int> below_256{0, 1, 2, 3, 255};
};

// The three ways, each must close 256 itself and leave 255, below the boundary.
enum class way { close_range, listing, limit };

const char *name_of(way w) {
    constexpr const char *names[] = {"close_range", "listing", "limit"};
    return names[static_cast<int>(w)];
}

void PrintTo(way w, std::ostream *out) {
    *out << name_of(w);
}

class EachWay : public CloseFrom, public ::testing::WithParamInterface<way> {};

TEST_P(EachWay, ClosesFromTheBoundaryOnAndNothingBelow) {
    scripted::script().close_range_fails = GetParam() != way::close_range;
    scripted::script().proc_unreadable = GetParam() == way::limit;
    close_from(256);
    EXPECT_EQ(scripted::open_fds(), below_256);
    EXPECT_EQ(count(call::getrlimit), GetParam() == way::limit ? 1u : 0u);
}

std::string way_name(const ::testing::TestParamInfo<way> &info) {
    return name_of(info.param);
}

INSTANTIATE_TEST_SUITE_P(Ways, EachWay,
                         ::testing::Values(way::close_range, way::listing, way::limit), way_name);

TEST_F(CloseFrom, ListedTheWorkFollowsWhatIsOpenNotALimitInTheBillions) {
    scripted::script().close_range_fails = true;
    scripted::script().soft_limit = scripted::script().hard_limit = 3000000000ULL;
    close_from(256);
    EXPECT_EQ(scripted::open_fds(), below_256);
    // The four listed from 256 up, and the listing itself.
    EXPECT_EQ(scripted::totals().close, 5u);
    EXPECT_EQ(count(call::getrlimit), 0u);
}

TEST_F(CloseFrom, TheListingsOwnDescriptorIsClosedOnceAtTheEnd) {
    scripted::script().close_range_fails = true;
    close_from(0);
    EXPECT_EQ(scripted::open_fds(), std::set<int>{});
    const auto &seen = scripted::events();
    const long dir = 4; // the lowest free descriptor when the listing was opened
    std::size_t closes_of_dir = 0;
    for (const auto &e : seen)
        closes_of_dir += e.what == call::close && e.a == dir ? 1 : 0;
    EXPECT_EQ(closes_of_dir, 1u);
    EXPECT_EQ(seen.back().what, call::close);
    EXPECT_EQ(seen.back().a, dir);
    EXPECT_EQ(count(call::getrlimit), 0u);
}

TEST_F(CloseFrom, AListingThatChangesUnderTheReaderIsReadAgainUntilNothingIsLeft) {
    scripted::script().close_range_fails = true;
    scripted::script().entries_a_call = 1; // a getdents64 call an entry: closing interleaves
    // 300 shows only from the second pass on, 4095 from the third.
    scripted::script().listed_from_pass = {{300, 2}, {4095, 3}};
    close_from(256);
    EXPECT_EQ(scripted::open_fds(), below_256);
    EXPECT_EQ(scripted::listing_passes(), 4u) << "a last pass that closes nothing";
    EXPECT_EQ(count(call::getrlimit), 0u);
}

TEST_F(CloseFrom, AListingLongerThanTheBufferIsReadToItsEnd) {
    scripted::script().close_range_fails = true;
    for (int fd = 256; fd < 1256; ++fd)
        scripted::open_fd(fd);
    close_from(256);
    EXPECT_EQ(scripted::open_fds(), below_256);
    EXPECT_GT(scripted::totals().getdents64, 10u) << "more than one buffer's worth";
}

TEST_F(CloseFrom, AListingThatFailsHalfWayFallsBackToTheLimit) {
    scripted::script().close_range_fails = true;
    scripted::script().entries_a_call = 2;
    scripted::script().getdents_fails_at = 2;
    close_from(256);
    EXPECT_EQ(scripted::open_fds(), below_256);
    EXPECT_EQ(count(call::getrlimit), 1u);
}

TEST_F(CloseFrom, WithoutProcEveryDescriptorUpToTheLargerLimitIsClosed) {
    scripted::script().close_range_fails = true;
    scripted::script().proc_unreadable = true;
    scripted::script().soft_limit = 1024;
    scripted::script().hard_limit = 4096;
    close_from(256);
    EXPECT_EQ(scripted::open_fds(), below_256);
    // One call for each of 256 to 4095, the highest one the hard limit allows, and no more.
    EXPECT_EQ(scripted::totals().close, 4096u - 256u);
    EXPECT_EQ(scripted::events().back().a, 4095);
}

TEST_F(CloseFrom, WithoutProcOrALimitNothingMoreIsDone) {
    scripted::script().close_range_fails = true;
    scripted::script().proc_unreadable = true;
    scripted::script().getrlimit_fails = true;
    close_from(256);
    EXPECT_EQ(scripted::totals().close, 0u);
    EXPECT_EQ(calls(), (std::vector<call>{call::close_range, call::open, call::getrlimit}));
}

} // namespace
