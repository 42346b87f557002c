"""The daemon as root: how it detaches, what it ignores, how it ends, and the intervals it
actually waits. Every daemon started here is killed and reaped on every path."""

import contextlib
import fcntl
import os
import select
import signal
import subprocess
import termios
import time

import pytest

from conftest import needs_root, needs_strace
from harness import strace
from harness.messages import NOT_ROOT
from harness.namespace import private_mounts
from harness.process import (NOBODY, children, clean_env, daemon, in_its_wait, new_daemon, proc_stat, proc_status,
                             wait_for)

pytestmark = needs_root

INT_MAX = 2**31 - 1
LIVE = "RSDt"  # running, asleep, inside sync, or stopped by a tracer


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
    # Descriptor 300, above the 256 closed one by one, holds a directory open.
    master, slave = os.openpty()
    extra = os.open("/dev/null", os.O_RDONLY)
    os.dup2(extra, 200)
    os.dup2(os.open(workdir, os.O_RDONLY | os.O_DIRECTORY), 300)
    before = set(children())
    shell = subprocess.Popen(
        ["/bin/sh", "-c", '"$@"; echo "status=$?"; exec sleep 120', "sh", corvel, "-S", "-s", "3600"],
        stdin=slave, stdout=slave, stderr=slave, cwd=workdir, env=clean_env(),
        preexec_fn=with_controlling_tty, pass_fds=(extra, 200, 300))
    for fd in (slave, extra, 200, 300):
        os.close(fd)
    try:
        output = read_until(master, b"status=")
        assert output.replace(b"\r", b"").rstrip(b"\n").endswith(b"status=0")
        assert output.startswith(b"status="), "nothing is written on standard output or error"

        pid = new_daemon(before)
        # Leading its session, it may not yet have shed the rest; once it waits, it has.
        assert wait_for(lambda: in_its_wait(pid)), "the daemon never began its first wait"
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
        assert proc_stat(pid)["state"] in LIVE

        os.kill(pid, signal.SIGKILL)
        _, wstatus = os.waitpid(pid, 0)
        assert os.WIFSIGNALED(wstatus) and os.WTERMSIG(wstatus) == signal.SIGKILL
    finally:
        shell.kill()
        shell.wait()
        os.close(master)


def waits_and_flushes(trace):
    """The daemon's sleeps (their seconds), syncs and log connections, in order."""
    seen = []
    for call in strace.calls(strace.read(trace)):
        if call.name.endswith("nanosleep") and "tv_sec=" in call.args:
            seen.append(int(call.args.split("tv_sec=")[1].split(",")[0]))
        elif call.name == "sync":
            seen.append("sync")
        elif call.name == "connect" and "/dev/log" in call.args:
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
    (["-S", "-S", "-s", "7"], [7, "sync", 7, "sync"]),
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
    cmd = [*private_mounts(), "--", "sh", "-c", 'mount -t tmpfs corvel-test /dev && exec "$@"', "sh",
           "strace", "-f", "-qq", "-o", str(trace), "-e", "trace=/nanosleep,sync,connect",
           "-e", "inject=/nanosleep:retval=0:when=1..2", corvel, *args]
    with daemon(cmd) as pid:
        # Done once the third wait has begun (its call is then still under way).
        assert wait_for(lambda: len(waits_and_flushes(trace)) >= len(expected) and proc_stat(pid)["state"] == "S")
        assert waits_and_flushes(trace)[:len(expected)] == expected


def wait_for_exit(pid, timeout):
    """The wait status of our child pid if it ends within timeout, else None."""
    def ended():
        done, wstatus = os.waitpid(pid, os.WNOHANG)
        return (wstatus,) if done else None
    result = wait_for(ended, timeout)
    return result[0] if result else None


def describe(wstatus):
    if os.WIFSIGNALED(wstatus):
        return f"killed by {signal.Signals(os.WTERMSIG(wstatus)).name}"
    return f"exited with status {os.waitstatus_to_exitcode(wstatus)}"


def test_survives_the_hang_up_when_it_is_the_terminals_controlling_process(corvel, reaper):
    # As from `ssh -t host corvel`: the parent leads the terminal's session, so its exit
    # hangs the terminal up and signals the foreground group, where the child still is
    # until its setsid. Every start must leave a daemon.
    for start in range(12):
        before = set(children(zombies=True))
        master, slave = os.openpty()
        try:
            launcher = subprocess.Popen([corvel, "-S", "-s", "3600"], stdin=slave, stdout=slave,
                                        stderr=slave, env=clean_env(), preexec_fn=with_controlling_tty)
            os.close(slave)
            assert launcher.wait(timeout=10) == 0

            def outcome():
                for pid, stat in children(zombies=True).items():
                    if pid not in before and (stat["state"] == "Z" or stat["session"] == pid):
                        return pid, stat["state"]
                return None
            found = wait_for(outcome, timeout=10)
            assert found, f"start {start}: no daemon and no dead child"
            pid, state = found
            if state == "Z":
                _, wstatus = os.waitpid(pid, 0)
                pytest.fail(f"start {start}: the child was {describe(wstatus)} before its setsid")
            # SIGHUP goes back to its default after the setsid: wait for the first wait.
            assert wait_for(lambda: in_its_wait(pid)), f"start {start}: no first wait"
            assert int(proc_status(pid)["SigIgn"], 16) == sigmask(signal.SIGINT, signal.SIGTERM)
        finally:
            os.close(master)


STOPS = (signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU)


def stop_pending(pid):
    status = proc_status(pid)
    return bool((int(status["SigPnd"], 16) | int(status["ShdPnd"], 16)) & sigmask(*STOPS))


def test_a_flusher_that_cannot_leave_the_terminals_session_outlives_the_terminal(corvel, seccomp_exec, reaper):
    # The fork fails and the process leads its own process group, in the foreground of a
    # terminal (as under a job-control shell): setsid fails, so it stays in that session,
    # where neither the terminal's hang-up nor its job control may end or stop it.
    no_fork = seccomp_exec("--eagain", ["clone", "clone3", "fork", "vfork"])
    master, slave = os.openpty()
    go_read, go_write = os.pipe()
    leader = os.fork()
    if leader == 0:  # the terminal's session leader; never returns into pytest
        try:
            os.close(go_write)
            os.setsid()
            for fd in (0, 1, 2):
                os.dup2(slave, fd)
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            signal.signal(signal.SIGTTOU, signal.SIG_IGN)
            job = os.fork()
            if job == 0:
                os.setpgid(0, 0)
                os.tcsetpgrp(0, os.getpid())
                for sig in (signal.SIGTTOU, signal.SIGPIPE, signal.SIGXFSZ):  # as subprocess does
                    signal.signal(sig, signal.SIG_DFL)
                os.execve(no_fork[0], no_fork + [corvel, "-S", "-s", "3600"], clean_env())
            os.read(go_read, 1)
        finally:
            os._exit(0)
    os.close(slave)
    os.close(go_read)
    try:
        def flusher():
            for pid, stat in children(leader).items():
                # Its descriptors are closed once it is past setsid and into the loop.
                if stat["pgrp"] == pid and os.listdir(f"/proc/{pid}/fd") == []:
                    return pid
            return None
        pid = wait_for(flusher, timeout=10)
        assert pid, "the flusher did not start"
        assert proc_stat(pid)["session"] == leader, "it stayed in the terminal's session"

        # Job control: ^Z typed on the terminal (its echo shows that the terminal has
        # signalled its foreground group, where the flusher is), then the signals that a
        # read or a write from the background brings.
        for stop in ("^Z", signal.SIGTTIN, signal.SIGTTOU):
            if stop == "^Z":
                os.write(master, b"\x1a")
                assert b"^Z" in read_until(master, b"^Z"), "the terminal did not take the ^Z"
            else:
                os.killpg(pid, stop)
            # Until the flusher has taken the signal, it is pending; then it is stopped or not.
            assert wait_for(lambda: not stop_pending(pid)), f"{stop} was never taken"
            assert proc_stat(pid)["state"] in LIVE.replace("t", ""), f"{stop} stopped the flusher"

        # The leader's exit signals the foreground group with SIGHUP; then the terminal goes.
        os.close(go_write)
        go_write = None
        os.waitpid(leader, 0)
        os.close(master)
        master = None
        wstatus = wait_for_exit(pid, timeout=1.0)
        assert wstatus is None, f"the flusher was {describe(wstatus)}"
        assert int(proc_status(pid)["SigIgn"], 16) == sigmask(signal.SIGHUP, signal.SIGINT, signal.SIGTERM,
                                                              *STOPS)
    finally:
        for fd in (go_write, master):
            if fd is not None:
                os.close(fd)
        with contextlib.suppress(OSError):
            os.kill(leader, signal.SIGKILL)
        with contextlib.suppress(ChildProcessError):
            os.waitpid(leader, 0)


@pytest.mark.parametrize("real,effective,starts", [(0, NOBODY, False), (NOBODY, 0, True)],
                         ids=["real-root-effective-nobody", "real-nobody-effective-root"])
def test_the_effective_user_decides(corvel, reaper, real, effective, starts):
    before = set(children())
    result = subprocess.run([corvel, "-S", "-s", "3600"], env=clean_env(), capture_output=True,
                            stdin=subprocess.DEVNULL, timeout=20,
                            preexec_fn=lambda: os.setresuid(real, effective, effective))
    if starts:
        assert (result.returncode, result.stderr) == (0, b"")
        pid = new_daemon(before)
        assert proc_status(pid)["Uid"].split()[:2] == [str(real), str(effective)]
    else:
        assert (result.returncode, result.stderr) == (1, NOT_ROOT.format(corvel).encode())
