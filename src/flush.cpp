// The flush unit: the daemon's whole working life.
#include "messages.h"
#include "settings.h"

// Angle brackets, so that the unit tests' scripted platform, earlier on the include path,
// is found instead of the one beside this file.
#include <platform.h>

void flush_loop() {
    for (;;) {
        // The wait comes first: the first flush follows start-up by one whole interval.
        if (use_sync) {
            platform::sleep(static_cast<unsigned>(sync_interval));
            platform::sync();
            continue;
        }
        platform::sleep(static_cast<unsigned>(flush_interval));
        if (platform::bdflush(1, 0) >= 0)
            continue;
        // One way only: sync mode never goes back, so this is said at most once. The cycle
        // that failed does not sync; the next one waits sync_interval first.
        use_sync = 1;
        // A stuck logger may cost the message, never the flushing.
        platform::start_log_deadline();
        platform::openlog(messages::log_identifier, LOG_CONS, LOG_DAEMON);
        platform::syslog(LOG_INFO, messages::fall_back);
        platform::closelog();
        platform::end_log_deadline();
    }
}
