// libFuzzer: the kernel-release rule agrees with a reading of the release as text, and
// never reads past its end.
#include "kernel_release.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool digit(char c) {
    return c >= '0' && c <= '9';
}

std::string without_leading_zeros(const std::string &digits) {
    const auto first = digits.find_first_not_of('0');
    return first == std::string::npos ? "0" : digits.substr(first);
}

// "MAJOR.MINOR..." with both present; older than 2.5, compared as digit strings.
bool reference(const std::string &release) {
    std::size_t dot = 0;
    while (dot < release.size() && digit(release[dot]))
        ++dot;
    if (dot == 0 || dot == release.size() || release[dot] != '.')
        return false;
    std::size_t end = dot + 1;
    while (end < release.size() && digit(release[end]))
        ++end;
    if (end == dot + 1)
        return false;
    const std::string major = without_leading_zeros(release.substr(0, dot));
    const std::string minor = without_leading_zeros(release.substr(dot + 1, end - dot - 1));
    if (major == "0" || major == "1")
        return true;
    return major == "2" && minor.size() == 1 && minor[0] < '5';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // Exactly as long as the input, so that AddressSanitizer sees any read past the end.
    char *release = static_cast<char *>(std::malloc(size + 1));
    __builtin_memcpy(release, data, size);
    release[size] = '\0';
    const bool agree = kernel_release::bdflush_is_safe(release) == reference(release);
    std::free(release);
    if (!agree)
        std::abort();
    return 0;
}
