#include "kernel_release.h"

#include <gtest/gtest.h>

namespace {

struct release_case {
    const char *release;
    bool call_made;
};

// As its text, so that gtest does not print the structure's padding bytes.
void PrintTo(const release_case &c, std::ostream *out) {
    *out << '"' << c.release << '"';
}

class KernelRelease : public ::testing::TestWithParam<release_case> {};

TEST_P(KernelRelease, BdflushIsOnlyCalledBefore2_5) {
    EXPECT_EQ(kernel_release::bdflush_is_safe(GetParam().release), GetParam().call_made)
        << '"' << GetParam().release << '"';
}

constexpr release_case releases[] = {
    // Before 2.5 function 1 writes buffers and returns.
    {"2.4.37.11", true},
    {"2.4", true},
    {"2.2.26", true},
    {"2.0.40", true},
    {"1.2.13", true},
    {"2.4.20-8smp", true},
    // From 2.5 on it ends the caller; from 5.15 on it is gone.
    {"2.5.0", false},
    {"2.6.32", false},
    {"2.10.1", false},
    {"3.0", false},
    {"4.19.0-27-armmp", false},
    {"5.14.21", false},
    {"5.15.0", false},
    {"6.18.44-fc-v2836", false},
    // Unreadable: not trusted.
    {"3", false},
    {"2", false},
    {"", false},
    {"x.y", false},
    {"2.", false},
    {".4", false},
    {" 2.4", false},
    {"2-4", false},
    {"99999999999999999999.1", false},
    {"2.99999999999999999999", false},
    // Numbers past 32 bits, which read modulo 2^32 would make a trusted release: 2^32 + 2
    // as 2, 2^33 + 1 as 1, 2^32 as 0, 2^32 + 4 as 4.
    {"4294967298.4", false},
    {"8589934593.0", false},
    {"2.4294967296", false},
    {"2.4294967300", false},
    {"00000000002.4", true}, // many digits, but a small number: not saturated
};

INSTANTIATE_TEST_SUITE_P(Releases, KernelRelease, ::testing::ValuesIn(releases));

} // namespace
