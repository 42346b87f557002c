// The real flush loop against the scripted kernel and clock.
#include <platform.h>

#include "messages.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

using scripted::call;

// The settings are globals, and a refused bdflush leaves use_sync at 1, so each test begins from
// the defaults and a fresh script; otherwise one test's fallback would carry over into the next.
class FlushLoop : public ::testing::Test {
  protected:
    void SetUp() override {
        sync_interval = default_sync_interval;
        flush_interval = default_flush_interval;
        use_sync = 0;
        scripted::reset();
    }
};

// The calls in order, as (what, when, first argument).
struct step {
    call what;
    unsigned long long at;
    long a;
};

// Compares a prefix: events beyond the expected ones are accepted, so a caller that needs the
// exact length checks it as well. Just the call, its time and its first argument are compared; b,
// text and priority are left to the caller.
void expect_trace(const std::vector<step> &expected) {
    const auto &seen = scripted::events();
    ASSERT_GE(seen.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        EXPECT_EQ(seen[i].what, expected[i].what);
        EXPECT_EQ(seen[i].at, expected[i].at);
        EXPECT_EQ(seen[i].a, expected[i].a);
    }
}

// Steady cycles from event `from` on, `cycles` of them (0: to the end of the record), the
// first beginning at `start`: a wait of `interval`, then `flush` (bdflush(1, 0) or sync).
void expect_cycles(std::size_t from, std::size_t cycles, unsigned long long start, long interval,
                   call flush) {
    const auto &seen = scripted::events();
    // A cycle is two events, and the division rounds down, so an odd last event goes unchecked.
    // With the record full at 100000 events and from = 39, that is 49980 cycles, ending before
    // event 99999.
    const std::size_t end = from + 2 * (cycles ? cycles : (seen.size() - from) / 2);
    ASSERT_LE(end, seen.size());
    for (std::size_t i = from; i < end; i += 2) {
        SCOPED_TRACE("event " + std::to_string(i));
        // With start 34 and interval 9, the third cycle (i - from = 4) begins at 34 + 2 * 9 = 52
        // and must flush at 61.
        const unsigned long long at = start + (i - from) / 2 * interval;
        ASSERT_EQ(seen[i].what, call::sleep);
        ASSERT_EQ(seen[i].a, interval);
        ASSERT_EQ(seen[i].at, at);
        ASSERT_EQ(seen[i + 1].what, flush);
        ASSERT_EQ(seen[i + 1].at, at + interval);
        if (flush == call::bdflush) {
            ASSERT_EQ(seen[i + 1].a, 1);
            ASSERT_EQ(seen[i + 1].b, 0);
        }
    }
}

// A mode that never changes: 100 000 cycles of the same wait and the same flush, nothing
// logged. Any bdflush result of 0 or more counts as success; in sync mode flush_interval
// plays no part, and bdflush is never called.
struct steady_case {
    const char *name;
    int use_sync;
    std::int32_t sync_interval, flush_interval;
    long bdflush_result;
    call flush;
};

// By name: gtest would otherwise print the struct's bytes, padding included.
void PrintTo(const steady_case &c, std::ostream *out) {
    *out << c.name;
}

class SteadyMode : public FlushLoop, public ::testing::WithParamInterface<steady_case> {};

TEST_P(SteadyMode, WaitsItsIntervalThenFlushesAndNeverLogs) {
    const steady_case &c = GetParam();
    scripted::reset(c.bdflush_result);
    use_sync = c.use_sync;
    sync_interval = c.sync_interval;
    flush_interval = c.flush_interval;
    scripted::run_cycles(100000);

    const long interval = c.use_sync ? c.sync_interval : c.flush_interval;
    const bool syncs = c.flush == call::sync;
    const auto &n = scripted::totals();
    // The totals go on counting when the record is full, so they cover the whole run even where
    // the trace holds just its beginning.
    EXPECT_EQ(n.sleep, 100000u);
    EXPECT_EQ(n.sync, syncs ? 100000u : 0u);
    EXPECT_EQ(n.bdflush, syncs ? 0u : 100000u);
    EXPECT_EQ(n.openlog + n.syslog + n.closelog + n.deadlines, 0u);
    EXPECT_EQ(use_sync, c.use_sync);
    EXPECT_EQ(scripted::now(), 100000u * static_cast<unsigned long long>(interval));
    expect_cycles(0, 0, 0, interval, c.flush);
}

// The two intervals differ in each case, so using the wrong one shows in the trace. The last case
// scripts a failing bdflush in sync mode: a single stray call would switch on the logging and
// break the zero counts.
INSTANTIATE_TEST_SUITE_P(
    Modes, SteadyMode,
    ::testing::Values(steady_case{"bdflush_0", 0, 13, 7, 0L, call::bdflush},
                      steady_case{"bdflush_1", 0, 13, 7, 1L, call::bdflush},
                      steady_case{"bdflush_4096", 0, 13, 7, 4096L, call::bdflush},
                      steady_case{"bdflush_long_max", 0, 13, 7, LONG_MAX, call::bdflush},
                      steady_case{"sync_mode", 1, 11, 3, 0L, call::sync},
                      steady_case{"sync_mode_bdflush_would_fail", 1, 11, 3, -1L, call::sync}),
    [](const ::testing::TestParamInfo<steady_case> &info) { return std::string(info.param.name); });

TEST_F(FlushLoop, FirstRefusalSwitchesToSyncAndLogsOnce) {
    // The very first bdflush is refused. Three cycles are three sleeps: one before the refusal and
    // two before syncs.
    scripted::reset(0, 1);
    scripted::run_cycles(3);

    // Defaults: the refusal one flush_interval in, the first sync a whole sync_interval
    // later.
    constexpr long f = default_flush_interval;
    constexpr long s = default_sync_interval;
    // Logging takes no scripted time, so its five calls share the time of the refusal. No sync
    // makes up for the refused flush; the next one waits its full interval.
    expect_trace({
        {call::sleep, 0, f},
        {call::bdflush, f, 1},
        {call::start_deadline, f, 0},
        {call::openlog, f, LOG_CONS},
        {call::syslog, f, 0},
        {call::closelog, f, 0},
        {call::end_deadline, f, 0},
        {call::sleep, f, s},
        {call::sync, f + s, 0},
        {call::sleep, f + s, s},
        {call::sync, f + 2 * s, 0},
    });
    const auto &seen = scripted::events();
    // expect_trace would accept a longer record, so this is what rules out a second message or an
    // extra flush.
    ASSERT_EQ(seen.size(), 11u);
    EXPECT_EQ(seen[1].b, 0);
    EXPECT_EQ(seen[3].text, messages::log_identifier);
    EXPECT_EQ(seen[3].b, LOG_DAEMON);
    EXPECT_EQ(seen[4].priority, LOG_INFO);
    EXPECT_EQ(seen[4].text, messages::fall_back);
    EXPECT_EQ(use_sync, 1);
}

class LateRefusal : public FlushLoop, public ::testing::WithParamInterface<unsigned> {};

TEST_P(LateRefusal, FallsBackForGoodWithOneMessage) {
    const unsigned fail_at = GetParam();
    scripted::reset(0, fail_at, 100000);
    flush_interval = 2;
    sync_interval = 9;
    scripted::run_cycles(100000);

    const auto &n = scripted::totals();
    EXPECT_EQ(n.bdflush, fail_at) << "bdflush is never tried again";
    EXPECT_EQ(n.openlog, 1u);
    EXPECT_EQ(n.syslog, 1u);
    EXPECT_EQ(n.closelog, 1u);
    EXPECT_EQ(n.deadlines, 1u);
    // The refused cycle gets no sync of its own: with fail_at 17 there are 16 successes, one
    // refusal and 99983 syncs.
    EXPECT_EQ(n.sync, 100000u - fail_at);
    EXPECT_EQ(use_sync, 1);

    // Each cycle up to and including the refused one records a sleep and a bdflush. For fail_at 17
    // those are events 0 to 33, the five logging calls are 34 to 38, and the sync cycles begin at
    // 39.
    const std::size_t log_at = 2 * fail_at;
    expect_cycles(0, fail_at, 0, 2, call::bdflush);
    const auto &seen = scripted::events();
    ASSERT_EQ(seen[log_at - 1].what, call::bdflush);
    ASSERT_EQ(seen[log_at].what, call::start_deadline);
    ASSERT_EQ(seen[log_at + 1].what, call::openlog);
    ASSERT_EQ(seen[log_at + 2].what, call::syslog);
    ASSERT_EQ(seen[log_at + 3].what, call::closelog);
    ASSERT_EQ(seen[log_at + 4].what, call::end_deadline);
    // The start time is fail_at waits of flush_interval, 2 seconds each. It equals log_at in value
    // because that interval happens to match the two events in a cycle; changing flush_interval
    // changes this argument but not log_at.
    expect_cycles(log_at + 5, 0, 2ull * fail_at, 9, call::sync);
}

INSTANTIATE_TEST_SUITE_P(AfterSuccesses, LateRefusal, ::testing::Values(2u, 17u, 5000u));

TEST_F(FlushLoop, LargestIntervalReachesSleepUnchanged) {
    use_sync = 1;
    sync_interval = INT32_MAX;
    // The second sync is recorded too, but the expected trace stops at the second sleep, which
    // already shows that the interval is intact after one full cycle.
    scripted::run_cycles(2);
    expect_trace({{call::sleep, 0, INT32_MAX},
                  {call::sync, INT32_MAX, 0},
                  {call::sleep, INT32_MAX, INT32_MAX}});
}

} // namespace
