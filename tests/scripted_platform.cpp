#include <platform.h>

#include "settings.h"

namespace {

struct kernel_state {
    long bdflush_result = 0;
    unsigned long long fail_at = 0;
    std::size_t record_limit = 0;
    unsigned long long sleeps_left = 0;
    unsigned long long clock = 0;
    std::vector<scripted::event> events;
    scripted::counts counts;
} state;

void record(scripted::call what, long a = 0, long b = 0, const char *text = "", int priority = 0) {
    if (state.events.size() < state.record_limit)
        state.events.push_back({what, state.clock, a, b, text, priority});
}

} // namespace

namespace platform {

unsigned sleep(unsigned seconds) {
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
    state = kernel_state{};
    state.bdflush_result = bdflush_result;
    state.fail_at = fail_at;
    state.record_limit = record_limit;
    state.events.reserve(record_limit);
}

void run_cycles(unsigned long long cycles) {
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
