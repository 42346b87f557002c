"""The daemon as root: how it detaches, what it ignores, how it ends, and the intervals it
actually waits. Every daemon started here is killed and reaped on every path."""

import fcntl
import os
import select
import signal
import subprocess
import termios
import time

import pytest

from conftest import (clean_env, needs_root, needs_strace, new_daemon, our_children,
                      proc_stat, proc_status, trace_lines, wait_for)

pytestmark = needs_root

INT_MAX = 2**31 - 1


def sigmask(*signals):
    return sum(1 << (s - 1) for s in signals)


def with_controlling_tty():
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def read_until(fd, marker, timeout=10.0):
    data = b""
    deadline = time.monotonic() + timeout
    while marker not in data and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                data += os.read(fd, 4096)
            except OSError:
                break
    return data


def test_caller_gets_status_0_and_daemon_is_detached(corvel, workdir, reaper):
    # The caller is a shell with a terminal, a working directory of its own and a couple of
    # extra descriptors, so that each thing the daemon must shed is there to be shed.
    master, slave = os.openpty()
    extra = os.open("/dev/null", os.O_RDONLY)
    os.dup2(extra, 200)
    before = set(our_children())
    shell = subprocess.Popen(
        ["/bin/sh", "-c", '"$@"; echo "status=$?"; exec sleep 120', "sh", corvel, "-S", "-s", "3600"],
        stdin=slave, stdout=slave, stderr=slave, cwd=workdir, env=clean_env(),
        preexec_fn=with_controlling_tty, pass_fds=(extra, 200))
    os.close(slave)
    os.close(extra)
    os.close(200)
    try:
        output = read_until(master, b"status=")
        assert output.replace(b"\r", b"").rstrip(b"\n").endswith(b"status=0")
        assert output.startswith(b"status="), "nothing is written on standard output or error"

        pid = new_daemon(before)
        stat = proc_stat(pid)
        assert stat["session"] == pid, "session leader"
        assert stat["pgrp"] == pid
        assert stat["tty_nr"] == 0, "no controlling terminal"
        assert os.readlink(f"/proc/{pid}/cwd") == "/"
        assert os.listdir(f"/proc/{pid}/fd") == []
        status = proc_status(pid)
        assert int(status["SigIgn"], 16) == sigmask(signal.SIGINT, signal.SIGTERM)
        assert int(status["SigCgt"], 16) == 0, "no handler is installed"
        assert int(status["SigBlk"], 16) == 0

        for sig in (signal.SIGTERM, signal.SIGINT):
            os.kill(pid, sig)
        time.sleep(0.3)
        assert os.waitpid(pid, os.WNOHANG) == (0, 0), "SIGTERM and SIGINT must not end it"
        assert proc_stat(pid)["state"] in "SR"

        os.kill(pid, signal.SIGKILL)
        _, wstatus = os.waitpid(pid, 0)
        assert os.WIFSIGNALED(wstatus) and os.WTERMSIG(wstatus) == signal.SIGKILL
    finally:
        shell.kill()
        shell.wait()
        os.close(master)


def waits_and_flushes(lines):
    """The daemon's sleeps (their seconds), syncs and log connections, in order."""
    seen = []
    for line in lines:
        body = line.split(None, 1)[1]
        if "nanosleep(" in body and "tv_sec=" in body:
            seen.append(int(body.split("tv_sec=")[1].split(",")[0]))
        elif body.startswith("sync()"):
            seen.append("sync")
        elif body.startswith("connect(") and "/dev/log" in body:
            seen.append("log")
    return seen


# (options, what the daemon does first: its waits in seconds, its syncs, its log connection)
INTERVALS = [
    ([], [5, "log", 30, "sync"]),
    (["-f", "7"], [7, "log", 30, "sync"]),
    (["-s", "12", "-f", "2"], [2, "log", 12, "sync"]),
    (["-S"], [30, "sync", 30, "sync"]),
    (["-S", "-s", "10", "-s", "20"], [20, "sync", 20, "sync"]),
    (["-S", "-s", "10x"], [10, "sync", 10, "sync"]),
    (["-S", "-s", "4294967301"], [INT_MAX, "sync", INT_MAX, "sync"]),
    (["-s", "99999999999999999999", "-f", "1"], [1, "log", INT_MAX, "sync"]),
]


@needs_strace
@pytest.mark.parametrize("args,expected", INTERVALS, ids=lambda v: repr(v) if isinstance(v, list) else "")
def test_running_daemon_waits_the_parsed_intervals(corvel, workdir, reaper, args, expected):
    # Its first two waits are cut short by strace, which records how long each would have
    # been; /dev is an empty tmpfs of a private mount namespace, so the fall-back's message
    # goes nowhere. The namespace ends with its last process.
    trace = workdir / "trace"
    cmd = ["unshare", "--mount", "--", "sh", "-c", 'mount -t tmpfs corvel-test /dev && exec "$@"', "sh",
           "strace", "-f", "-qq", "-o", str(trace), "-e", "trace=/nanosleep,sync,connect",
           "-e", "inject=/nanosleep:retval=0:when=1..2", corvel, *args]
    before = set(our_children())
    tracer = subprocess.Popen(cmd, env=clean_env(), stdin=subprocess.DEVNULL)
    try:
        pid = new_daemon(before)
        # Done once the third wait has begun (its line is then still open).
        assert wait_for(lambda: len(waits_and_flushes(trace_lines(trace))) >= len(expected) and
                        proc_stat(pid)["state"] == "S")
        assert waits_and_flushes(trace_lines(trace))[:len(expected)] == expected
    finally:
        for pid in our_children():
            if pid not in before:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
        tracer.wait(timeout=10)
