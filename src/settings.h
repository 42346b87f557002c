// The process-wide settings: given their defaults at load time, written by the start-up
// unit while it parses the command line, read by the flush loop at the head of every cycle;
// the flush loop also sets use_sync when the kernel refuses the buffer-flush call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>

constexpr std::int32_t default_sync_interval = 30;
constexpr std::int32_t default_flush_interval = 5;

extern std::int32_t sync_interval;  // seconds before each sync, in sync mode
extern std::int32_t flush_interval; // seconds before each buffer-flush call
extern int use_sync;                // 0: buffer-flush mode; 1: sync mode, for good

// Decimal value of an interval argument, as strtol reads it: leading white space, one sign,
// digits up to the first non-digit, 0 when there are none. A number beyond 32 bits becomes
// the nearest limit rather than wrapping, so "-s 4294967301" cannot turn into 5.
inline std::int32_t interval_from(const char *arg) {
    using limits = std::numeric_limits<std::int32_t>;
    const long value = std::strtol(arg, nullptr, 10);
    return static_cast<std::int32_t>(std::clamp<long>(value, limits::min(), limits::max()));
}

[[noreturn]] void flush_loop();
