"""A long life, as root on the real kernel: 100 000 cycles, strace making every wait and
sync return at once, hold no more memory and no more descriptors than the first few, and
the one message is logged once; a daemon that dies on the way is noticed at once."""

import os

import pytest

from conftest import needs_root, needs_strace
from harness import strace
from harness.deadline import remaining
from harness.messages import SYSLOG_DATAGRAM
from harness.namespace import private_log
from harness.process import alive, daemon, proc_status, wait_for

pytestmark = [needs_root, needs_strace]

SOAK_CYCLES = 100000


def rss_kb(pid):
    return int(proc_status(pid)["VmRSS"].split()[0])


def test_a_long_life_holds_no_more_memory_nor_descriptors_and_logs_once(corvel, workdir, reaper):
    # The default mode, with a logger socket of the test's own; strace makes every wait and
    # every sync return at once without making it, so cycles follow each other as fast as
    # strace allows. What the daemon holds after its first few cycles (the message among
    # them) is compared with what it holds after SOAK_CYCLES.
    out = workdir / "trace"

    def cycles():
        return len(strace.calls(strace.read(out), "sync"))

    with private_log(workdir / "log") as (log, prefix):
        cmd = prefix + ["strace", "-f", "-qq", "-o", str(out), "-e", "trace=clock_nanosleep,sync",
                        "-e", "inject=clock_nanosleep:retval=0", "-e", "inject=sync:retval=0", corvel, "-f", "1",
                        "-s", "3600"]
        with daemon(cmd) as pid:
            assert wait_for(lambda: cycles() >= 10 or not alive(pid), timeout=60, disk=True), cycles()
            assert alive(pid), f"the daemon died after {cycles()} cycles"
            early = rss_kb(pid)
            # A daemon that has died is noticed at once, not after the whole time allowed; a
            # slow one fails here with its count, within the entry's time.
            assert wait_for(lambda: cycles() >= SOAK_CYCLES or not alive(pid), timeout=remaining(480), interval=0.5), \
                cycles()
            assert alive(pid), f"the daemon died after {cycles()} cycles"
            late = rss_kb(pid)
            assert os.listdir(f"/proc/{pid}/fd") == []
            log.settimeout(0)
            assert SYSLOG_DATAGRAM.fullmatch(log.recv(4096).decode())
            with pytest.raises(BlockingIOError):
                log.recv(4096)
    # A page either way for where the stack happens to fall; a leak of even a few bytes a
    # cycle would be hundreds of kB.
    assert late <= early + 8, (early, late)
