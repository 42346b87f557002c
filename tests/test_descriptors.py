"""Descriptors the caller hands on are all closed, as root on the real kernel: by the one
close_range call (5.9 on), and where the kernel refuses it, from the /proc listing, and,
with /proc hidden, by one close per descriptor up to the larger of the limits. The caller's
descriptors sit on both sides of the 255/256 boundary between those closed one by one and
those closed by close_range or what is open, and as high as its limit allows. Default and
static (musl) builds."""

import os
import pathlib
import resource

import pytest

from conftest import needs_root, needs_strace
from harness import strace
from harness.deadline import remaining
from harness.namespace import private_mounts
from harness.process import daemon, in_its_wait, wait_for
from harness.strace import of_process, traced

pytestmark = [needs_root, needs_strace]


def highest_limit():
    """The largest hard limit on descriptors this process can set: the kernel's ceiling
    where it may raise its own (CAP_SYS_RESOURCE), else the one it has."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    ceiling = int(pathlib.Path("/proc/sys/fs/nr_open").read_text())
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, ceiling))
    except (ValueError, OSError):
        return hard
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    return ceiling


def handing_on(soft, hard, fds):
    """A launcher's set-up: the limits soft and hard, and /dev/null open on each of `fds`,
    the soft limit raised for as long as it takes to open those above it."""
    def setup():
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        null = os.open("/dev/null", os.O_RDONLY)
        for fd in fds:
            os.dup2(null, fd)
        os.close(null)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    return setup


# {case: (whether close_range is refused, whether /proc is readable, the launcher's soft
# limit, None for the hard one)}. With close_range the kernel closes all from 256 up in one
# call; refused, the daemon closes what /proc lists, and without /proc every descriptor up
# to the larger limit, the highest one the launcher could open among them.
CASES = {
    "close-range": (False, True, 1024),
    "listed": (True, True, 1024),
    "no-proc-soft-limit-low": (True, False, 1024),
    "no-proc-soft-limit-high": (True, False, None),
}


@pytest.mark.parametrize("refused,proc,soft", CASES.values(), ids=CASES.keys())
def test_every_inherited_descriptor_is_closed(any_build, seccomp_exec, workdir, reaper, refused, proc, soft):
    # The loop without /proc makes one call a descriptor, which strace slows: a limit of
    # 65536 is far enough above the 256 for a fault to show.
    hard = highest_limit() if proc else min(highest_limit(), 65536)
    soft = soft or hard
    # 255 is the last closed one by one, 256 the first that close_from must find.
    inherited = [255, 256, 300, hard // 2, hard - 1]
    out = workdir / "trace"
    # A /proc of the daemon's own that lists nothing: an empty tmpfs over it, in a private
    # mount namespace.
    hide = "" if proc else "mount -t tmpfs corvel-test /proc &&"
    refusal = seccomp_exec("--eagain", ["close_range"]) if refused else []
    cmd = [*private_mounts(), "--", "sh", "-c", f'{hide} exec "$@"', "sh", *traced(
        "-e", "trace=close_range,close,clock_nanosleep,nanosleep", *refusal, any_build, "-S", "-s", "3600", out=out)]
    with daemon(cmd, preexec_fn=handing_on(soft, hard, inherited), close_fds=False) as pid:
        assert wait_for(lambda: in_its_wait(pid), timeout=remaining(120)), "the daemon never began its first wait"
        assert os.listdir(f"/proc/{pid}/fd") == []
        calls = of_process(out, pid)
        close_range = strace.calls(calls, "close_range")[0]
        closed = [int(c.args) for c in strace.calls(calls, "close") if c.result == "0"]
        closes = strace.calls(calls, "close")[256:]
        if not refused:
            assert close_range.result == "0", close_range
            assert closes == [], "the kernel closed them all, in the one call"
        else:
            assert close_range.result == "-1 EAGAIN (Resource temporarily unavailable)", close_range
            assert set(inherited) <= set(closed), "each was open, and closed by the daemon"
        if refused and proc:
            # What was open, and the listing itself: nothing like one call a descriptor
            # the limit allows.
            assert len(closes) < 16, (f"{len(closes)} closes above 255 for {len(inherited)} open "
                                      f"descriptors (hard limit {hard})")
