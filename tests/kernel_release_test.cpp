#include "kernel_release.h"

#include <gtest/gtest.h>

namespace {

struct release_case {
    const char *release;
    bool call_made;
};

class KernelRelease : public ::testing::TestWithParam<release_case> {};

TEST_P(KernelRelease, BdflushIsOnlyCalledBefore2_5) {
    EXPECT_EQ(kernel_release::bdflush_is_safe(GetParam().release), GetParam().call_made)
        << '"' << GetParam().release << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Releases, KernelRelease,
    ::testing::Values(
        // Before 2.5 function 1 writes buffers and returns.
        release_case{"2.4.37.11", true}, release_case{"2.4", true},
        release_case{"2.2.26", true}, release_case{"2.0.40", true},
        release_case{"1.2.13", true}, release_case{"2.4.20-8smp", true},
        // From 2.5 on it ends the caller; from 5.15 on it is gone.
        release_case{"2.5.0", false}, release_case{"2.6.32", false},
        release_case{"2.10.1", false}, release_case{"3.0", false},
        release_case{"4.19.0-27-armmp", false}, release_case{"5.14.21", false},
        release_case{"5.15.0", false}, release_case{"6.18.44-fc-v2836", false},
        // Unreadable: not trusted.
        release_case{"3", false}, release_case{"2", false}, release_case{"", false},
        release_case{"x.y", false}, release_case{"2.", false}, release_case{".4", false},
        release_case{" 2.4", false}, release_case{"2-4", false},
        release_case{"99999999999999999999.1", false},
        release_case{"2.99999999999999999999", false}));

} // namespace
