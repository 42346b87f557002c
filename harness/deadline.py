"""How long the test that runs this process may still take. ctest ends each entry at the
timeout of its label (tests/CMakeLists.txt hands it down as CORVEL_TIMEOUT, in seconds): a
limit inside that outlasts it could never fire, and the entry would be ended without a
word on what it was waiting for. The harness's long waits take their limit from here."""

import os
import time

MARGIN = 30  # seconds kept for pytest to report the failure and for the clean-up


def _age():
    """Seconds since this process started, as /proc counts them (since boot)."""
    with open("/proc/self/stat") as f:
        started = int(f.read().rsplit(")", 1)[1].split()[19]) / os.sysconf("SC_CLK_TCK")
    return time.clock_gettime(time.CLOCK_BOOTTIME) - started


def remaining(unlimited):
    """The seconds this ctest entry has left, less MARGIN (but at least one); `unlimited`
    when ctest does not run it (a test run by hand, a benchmark)."""
    total = os.environ.get("CORVEL_TIMEOUT")
    if not total:
        return unlimited
    return max(1.0, float(total) - MARGIN - _age())
