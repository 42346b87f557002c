// libFuzzer: an interval argument is read exactly as an independent saturating decimal
// reader reads it.
#include "settings.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Leading white space, one sign, digits up to the first non-digit, clamped to 32 bits.
std::int32_t reference(const char *s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        ++s;
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    constexpr std::int64_t beyond = std::int64_t{1} << 31;
    std::int64_t magnitude = 0;
    for (; *s >= '0' && *s <= '9'; ++s)
        magnitude = magnitude >= beyond ? beyond : magnitude * 10 + (*s - '0');
    if (magnitude >= beyond)
        return negative ? INT32_MIN : INT32_MAX;
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string arg(reinterpret_cast<const char *>(data), size);
    if (interval_from(arg.c_str()) != reference(arg.c_str()))
        std::abort();
    return 0;
}
