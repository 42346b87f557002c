// The process-wide settings: given their defaults at load time, written by the start-up
// unit while it parses the command line, read by the flush loop at the head of every cycle;
// the flush loop also sets use_sync when the kernel refuses the buffer-flush call.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>

constexpr std::int32_t default_sync_interval = 30;
constexpr std::int32_t default_flush_interval = 5;

extern std::int32_t sync_interval;  // seconds before each sync, in sync mode
extern std::int32_t flush_interval; // seconds before each buffer-flush call
extern int use_sync;                // 0: buffer-flush mode; 1: sync mode, for good

// An interval argument as strtol reads it, base 10: leading white space, one sign, digits
// up to the first non-digit, 0 when there are none. A number beyond 32 bits becomes the
// nearest limit rather than wrapping, so "-s 4294967301" cannot turn into 5. Where it stopped
// and whether it saturated are kept for whoever tells the administrator how an argument
// reads (check_options.cpp); the daemon takes the value alone.
struct interval_reading {
    std::int32_t value;
    const char *rest; // the part not read: after the digits, or the whole argument if none
    bool saturated;   // beyond 32 bits, so value is the nearest limit
};

inline interval_reading read_interval(const char *arg) {
    using limits = std::numeric_limits<std::int32_t>;
    char *rest = nullptr;
    // Where long has 32 bits strtol saturates by itself, and only errno tells.
    errno = 0;
    const long value = std::strtol(arg, &rest, 10);
    const bool out_of_range = errno == ERANGE;
    const auto clamped =
        static_cast<std::int32_t>(std::clamp<long>(value, limits::min(), limits::max()));
    return {clamped, rest, out_of_range || clamped != value};
}

inline std::int32_t interval_from(const char *arg) {
    return read_interval(arg).value;
}

[[noreturn]] void flush_loop();
