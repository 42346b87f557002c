// Which running kernels may be asked for bdflush function 1.
#pragma once

namespace kernel_release {

namespace detail {

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads the decimal number at *p and moves p past it. Saturates well above any real
// version number, so an absurdly long run of digits cannot overflow.
constexpr unsigned read_number(const char *&p) {
    unsigned n = 0;
    for (; is_digit(*p); ++p)
        n = n > 100000 ? n : n * 10 + static_cast<unsigned>(*p - '0');
    return n;
}

} // namespace detail

// From the 2.5 series until the call was removed in 5.15, the kernel's bdflush handler
// answers function 1 by ending the calling process: the daemon would vanish at its first
// flush and never flush again. Only a release that reads as MAJOR.MINOR older than 2.5 is
// trusted; anything later or unreadable is not.
constexpr bool bdflush_is_safe(const char *release) {
    using detail::is_digit;
    using detail::read_number;
    if (!is_digit(*release))
        return false;
    const unsigned major = read_number(release);
    if (*release != '.' || !is_digit(release[1]))
        return false;
    ++release;
    const unsigned minor = read_number(release);
    return major < 2 || (major == 2 && minor < 5);
}

static_assert(bdflush_is_safe("2.4.37"));
static_assert(!bdflush_is_safe("2.6.32"));

} // namespace kernel_release
