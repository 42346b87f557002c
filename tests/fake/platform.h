// The scripted kernel, clock and system log that the unit tests put in place of the real
// platform layer. Every call is counted, and the first ones are recorded with the fake
// clock's time, so a test can read back exactly what the flush loop asked for and when.
#pragma once

#include <syslog.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace platform {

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

enum class call { sleep, sync, bdflush, openlog, syslog, closelog, start_deadline, end_deadline };

// For readable failure messages.
inline const char *name_of(call c) {
    constexpr const char *names[] = {"sleep",  "sync",     "bdflush",        "openlog",
                                     "syslog", "closelog", "start_deadline", "end_deadline"};
    return names[static_cast<int>(c)];
}
inline std::ostream &operator<<(std::ostream &out, call c) {
    return out << name_of(c);
}

struct event {
    call what;
    unsigned long long at; // fake clock, in seconds since the loop began
    long a = 0, b = 0;     // sleep: seconds; bdflush: function, data; openlog: option, facility
    std::string text;      // openlog: identifier; syslog: format
    int priority = 0;      // syslog
};

// Thrown by sleep once the scripted number of cycles has run, to end the endless loop.
struct end_of_script {};

struct counts {
    unsigned long long sleep = 0, sync = 0, bdflush = 0, openlog = 0, syslog = 0, closelog = 0,
                       deadlines = 0;
};

// Resets the kernel: every bdflush call returns bdflush_result until call number
// fail_at (counting from 1; 0 never fails), which returns -1, as do all calls after it.
// At most record_limit events are kept; the counts cover every call.
void reset(long bdflush_result = 0, unsigned long long fail_at = 0,
           std::size_t record_limit = 1000);

// Runs flush_loop until `cycles` waits have completed, i.e. until the next wait begins.
void run_cycles(unsigned long long cycles);

const std::vector<event> &events();
const counts &totals();
unsigned long long now();

} // namespace scripted
