"""The daemon's one message, as root on the real kernel with /dev replaced inside a private
mount namespace: it reaches a system log of the test's own once, one flush_interval in, and
the log is closed again; a logger that never reads, with SIGALRM blocked by the caller or
not, costs the message but never the flushing, and leaves no handler, mask or timer
behind; an alarm while the deadline is being disarmed finds the handler; with no logger
the message goes to the console and the syncs go on. Default and static (musl) builds:
each C library has its own syslog."""

import contextlib
import os
import re
import signal
import socket
import sys
import time

import pytest

from conftest import needs_root, needs_strace
from harness import strace
from harness.messages import LOG_MESSAGE, SYSLOG_DATAGRAM
from harness.namespace import private_dev, private_log
from harness.process import (LIVE, alive, daemon, ignored, ignored_by_the_daemon, proc_stat, proc_status, sigmask,
                             wait_for)
from harness.strace import names, of_process, traced

pytestmark = [needs_root, needs_strace]


def count(out, pid, name):
    """How many calls of `name` process `pid` has made (or begun) in the trace at `out`."""
    return names(of_process(out, pid)).count(name)


def assert_nothing_left_behind(pid):
    """The log closed again, no handler installed, and only what the daemon ignores ignored."""
    assert proc_stat(pid)["state"] in LIVE
    assert os.listdir(f"/proc/{pid}/fd") == [], "the log is closed again"
    assert int(proc_status(pid)["SigCgt"], 16) == 0, "no handler left behind"
    assert ignored(pid) == ignored_by_the_daemon()


def test_one_message_reaches_the_system_log(any_build, workdir, reaper):
    with private_log(workdir / "log") as (log, prefix):
        started = time.monotonic()
        with daemon(prefix + [any_build, "-f", "1", "-s", "1"]) as pid:
            log.settimeout(10)
            first = log.recv(4096)
            after = time.monotonic() - started
            assert SYSLOG_DATAGRAM.fullmatch(first.decode()), first
            assert after >= 0.9, "the message follows the first wait, not start-up"
            log.settimeout(4)
            with pytest.raises(socket.timeout):
                extra = log.recv(4096)
                pytest.fail(f"a second message arrived: {extra!r}")
            assert_nothing_left_behind(pid)


ALARM_BIT = sigmask(signal.SIGALRM)


# Runs the rest with SIGALRM blocked; after the shell of private_dev, which empties the mask.
# (Python ignores SIGPIPE and SIGXFSZ for itself; they go back to their defaults.)
BLOCKING_ALARM = [sys.executable, "-c", "import os, signal, sys\n"
                  "for s in (signal.SIGPIPE, signal.SIGXFSZ): signal.signal(s, signal.SIG_DFL)\n"
                  "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM})\n"
                  "os.execvp(sys.argv[1], sys.argv[1:])"]


@pytest.mark.parametrize("alarm", ["alarm-unblocked", "alarm-blocked-by-the-caller"])
def test_a_wedged_logger_does_not_stop_the_flushing(any_build, workdir, reaper, alarm):
    # A logger that reads nothing, its queue already full: the C library's send blocks.
    # Whoever starts the daemon may have left SIGALRM blocked, and the mask is inherited:
    # the deadline must work all the same, and the mask be as it was afterwards.
    blocked = alarm != "alarm-unblocked"
    with private_log(workdir / "log") as (log, prefix):
        filler = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        filler.connect(log.getsockname())
        filler.setblocking(False)
        with filler:
            with contextlib.suppress(BlockingIOError):
                while True:
                    filler.send(b"<30>filler")
            out = workdir / "trace"
            cmd = prefix + (BLOCKING_ALARM if blocked else []) + traced(
                "-ttt", "-e", "trace=sync,sendto,sendmsg,connect,clock_nanosleep,nanosleep", *strace.ANSWER_SYNC, any_build,
                "-f", "1", "-s", "1", out=out)
            with daemon(cmd) as pid:
                assert wait_for(lambda: count(out, pid, "sync") >= 4 or not alive(pid), timeout=30, disk=True), \
                    of_process(out, pid)
                assert alive(pid), of_process(out, pid)
                calls = of_process(out, pid)
                sends = strace.calls(calls, "sendto", "sendmsg")
                # Interrupted by the timer (strace names the kernel's side of EINTR).
                assert sends and all(re.match(r"\? ERESTARTSYS|-1 EINTR", c.result or "") for c in sends), sends
                # Each wait after the fall-back is the whole sync_interval, each followed by a sync.
                waits_and_syncs = ["wait" if n.endswith("nanosleep") else n for n in names(calls)
                                   if n.endswith("nanosleep") or n == "sync"]
                after = waits_and_syncs[waits_and_syncs.index("sync") - 1:]
                assert after[:6] == ["wait", "sync"] * 3, after
                assert_nothing_left_behind(pid)
                assert int(proc_status(pid)["SigBlk"], 16) == (ALARM_BIT if blocked else 0), "the mask is put back"


def test_an_alarm_while_the_deadline_is_being_disarmed_finds_the_handler(any_build, workdir, reaper):
    # The log deadline puts the timer back before SIGALRM's disposition: a timer expiry
    # between the two must still find the handler, not the default action that ends the
    # daemon. strace holds the disarming call (the daemon's second setitimer) for longer
    # than the timer's first expiry, so that the expiry falls inside that call.
    out = workdir / "trace"
    with private_log(workdir / "log") as (_, prefix):
        cmd = prefix + traced("-e", "trace=setitimer,sync", "-e", "signal=SIGALRM", *strace.ANSWER_SYNC,
                              "-e", "inject=setitimer:delay_enter=1500000:when=2", any_build, "-f", "1", "-s", "1",
                              out=out)
        with daemon(cmd) as pid:
            assert wait_for(lambda: count(out, pid, "sync") >= 2 or not alive(pid), timeout=30, disk=True)
            events = of_process(out, pid)
            assert alive(pid), f"the daemon died: {events}"
            disarm = next(i for i, e in enumerate(events)
                          if e.name == "setitimer" and "it_value={tv_sec=0, tv_usec=0}" in e.args)
            assert any(e.kind == "signal" and e.name == "SIGALRM" for e in events[disarm:]), \
                f"no expiry in the window: {events}"
            assert_nothing_left_behind(pid)


def test_without_a_logger_it_uses_the_console_and_keeps_syncing(corvel, workdir, reaper):
    # No /dev/log: with LOG_CONS the C library writes the message to the console instead,
    # here a file of the test's standing in for /dev/console.
    console = workdir / "console"
    console.touch()
    out = workdir / "trace"
    cmd = private_dev(f"ln -s {console} /dev/console &&") + traced(
        "-e", "trace=sync,connect", *strace.ANSWER_SYNC, corvel, "-f", "1", "-s", "1", out=out)
    with daemon(cmd) as pid:
        assert wait_for(lambda: count(out, pid, "sync") >= 3, timeout=15, disk=True)
        connects = strace.calls(of_process(out, pid), "connect")
        assert len(connects) == 1 and "/dev/log" in connects[0].args and "ENOENT" in connects[0].result
        assert console.read_bytes() == LOG_MESSAGE.encode() + b"\r\n"
