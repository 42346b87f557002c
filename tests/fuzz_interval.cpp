// libFuzzer: an interval argument is read exactly as an independent saturating decimal
// reader reads it: the same value, stopping at the same character, saturating alike.
#include "settings.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Leading white space, one sign, digits up to the first non-digit, clamped to 32 bits;
// with no digits nothing at all is read.
interval_reading reference(const char *arg) {
    const char *s = arg;
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        ++s;
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    if (*s < '0' || *s > '9')
        return {0, arg, false};
    // Held one past the largest magnitude either limit has, and no further.
    constexpr std::int64_t beyond = (std::int64_t{1} << 31) + 1;
    std::int64_t magnitude = 0;
    for (; *s >= '0' && *s <= '9'; ++s)
        magnitude = magnitude >= beyond ? beyond : magnitude * 10 + (*s - '0');
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value > INT32_MAX)
        return {INT32_MAX, s, true};
    if (value < INT32_MIN)
        return {INT32_MIN, s, true};
    return {static_cast<std::int32_t>(value), s, false};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string arg(reinterpret_cast<const char *>(data), size);
    const interval_reading read = read_interval(arg.c_str());
    const interval_reading expected = reference(arg.c_str());
    if (read.value != expected.value || read.rest != expected.rest ||
        read.saturated != expected.saturated || interval_from(arg.c_str()) != expected.value)
        std::abort();
    return 0;
}
