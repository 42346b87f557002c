"""How the daemon leaves its caller, as root on the real kernel: the caller gets status 0 at
once, and the daemon leads a session of its own with no terminal, at /, with nothing open
(above 255 included), ignoring SIGTERM and SIGINT besides what it was handed ignored;
SIGTERM and SIGINT do not end it, SIGKILL does. Through a terminal's hang-up; as the first
process of a PID namespace, where it does not fork and leaves no orphan handed to it a
zombie; and when fork fails, where the caller itself becomes the flusher, detached all the
same, and under a terminal it cannot leave survives the hang-up and job control."""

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
from harness.deadline import remaining
from harness.namespace import private_dev
from harness.process import (LIVE, alive, assert_detached, children, clean_env, daemon, descendants, handed_on_ignored,
                             ignored, ignored_by_the_daemon, in_its_wait, kill_and_reap, new_daemon, proc_stat,
                             proc_status, sigmask, wait_for)
from harness.strace import names, of_process, traced

pytestmark = needs_root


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


def count(out, pid, name):
    """How many calls of `name` process `pid` has made (or begun) in the trace at `out`."""
    return names(of_process(out, pid)).count(name)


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
        assert_detached(pid)
        status = proc_status(pid)
        assert ignored(pid) == ignored_by_the_daemon()
        assert int(status["SigCgt"], 16) == 0, "no handler is installed"
        assert int(status["SigBlk"], 16) == 0

        for sig in (signal.SIGTERM, signal.SIGINT):
            os.kill(pid, sig)
        # The one wait for a moment in the suite: to show that nothing happens.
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


def ignoring(*signals):
    """A launcher's set-up that hands the daemon `signals` ignored."""
    def setup():
        for sig in signals:
            signal.signal(sig, signal.SIG_IGN)
    return setup


@pytest.mark.parametrize("handed", [(), (signal.SIGQUIT,), (signal.SIGQUIT, signal.SIGHUP, signal.SIGUSR1)],
                         ids=["nothing", "SIGQUIT", "SIGQUIT-SIGHUP-SIGUSR1"])
def test_it_keeps_what_its_caller_handed_it_ignored(corvel, reaper, handed):
    # As a shell's background job hands on SIGINT and SIGQUIT ignored, or nohup SIGHUP: the
    # daemon adds SIGTERM and SIGINT, and once it leads a session of its own puts SIGHUP
    # back as it was handed, ignored under nohup, else to its default.
    with daemon([corvel, "-S", "-s", "3600"], preexec_fn=ignoring(*handed)) as pid:
        assert wait_for(lambda: in_its_wait(pid)), "the daemon never began its first wait"
        given = handed_on_ignored() | sigmask(*handed)
        assert ignored(pid) == ignored_by_the_daemon(given)
        assert ignored(pid) & sigmask(*handed) == sigmask(*handed)
        assert bool(ignored(pid) & sigmask(signal.SIGHUP)) == (signal.SIGHUP in handed)


def parent_of(out, pid):
    """The calls of the corvel process that forked the daemon `pid`, in a trace of traced()."""
    parents = [p for p in strace.traced_pids(out) if p != pid and "execve" in names(of_process(out, p))]
    assert len(parents) == 1, parents
    return strace.calls(of_process(out, parents[0]))


@needs_strace
@pytest.mark.parametrize("args", [["-S", "-s", "1"], ["-f", "1", "-s", "1"]], ids=["sync", "fall-back"])
def test_the_caller_ignores_sigterm_and_sigint_before_its_fork_and_exits_0(corvel, workdir, reaper, args):
    # The daemon is never without them ignored, not even between the fork and its first
    # call; after its first cycles (the fall-back's log traffic among them) it still holds
    # nothing open and leads its own session.
    out = workdir / "trace"
    with daemon(private_dev() + traced(*strace.ANSWER_SYNC, corvel, *args, out=out)) as pid:
        assert wait_for(lambda: count(out, pid, "sync") >= 2, timeout=15, disk=True)
        parent = parent_of(out, pid)
        assert_detached(pid)
        assert ignored(pid) == ignored_by_the_daemon()
        assert int(proc_status(pid)["SigCgt"], 16) == 0
    fork = next(i for i, c in enumerate(parent) if c.name in ("clone", "clone3", "fork", "vfork"))
    before_fork = {c.args.split(",")[0] for c in parent[:fork]
                   if c.name == "rt_sigaction" and "sa_handler=SIG_IGN" in c.args}
    assert {"SIGTERM", "SIGINT"} <= before_fork, parent
    assert parent[-1].name == "exit_group" and parent[-1].args == "0", "the caller gets status 0"


def describe(wstatus):
    if os.WIFSIGNALED(wstatus):
        return f"killed by {signal.Signals(os.WTERMSIG(wstatus)).name}"
    return f"exited with status {os.waitstatus_to_exitcode(wstatus)}"


def wait_for_exit(pid, timeout):
    """The wait status of our child pid if it ends within timeout, else None."""
    def ended():
        done, wstatus = os.waitpid(pid, os.WNOHANG)
        return (wstatus,) if done else None
    result = wait_for(ended, timeout)
    return result[0] if result else None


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
            found = wait_for(outcome, timeout=10, disk=True)
            assert found, f"start {start}: no daemon and no dead child"
            pid, state = found
            if state == "Z":
                _, wstatus = os.waitpid(pid, 0)
                pytest.fail(f"start {start}: the child was {describe(wstatus)} before its setsid")
            # SIGHUP goes back to what it was handed after the setsid: wait for the first wait.
            assert wait_for(lambda: in_its_wait(pid)), f"start {start}: no first wait"
            assert ignored(pid) == ignored_by_the_daemon()
        finally:
            os.close(master)


# --- a flusher that does not fork -------------------------------------------------------

NO_FORK = ["clone", "clone3", "fork", "vfork"]


def first_of_namespace(launcher):
    """The corvel under `launcher` that is the first process of its PID namespace, if any."""
    for pid in descendants(launcher.pid):
        try:
            status = proc_status(pid)
        except OSError:
            continue
        if status["Name"] == "corvel" and status["NSpid"].split()[-1] == "1":
            return pid
    return None


def test_as_the_first_process_of_a_pid_namespace_it_flushes_itself(corvel, workdir, reaper):
    # As a container's entry point: it is PID 1 of its namespace, where its exit would end
    # every process, so it does not fork; it detaches all the same and syncs at its interval,
    # and its caller (here unshare, as a container runtime) sees it run, not end.
    out = workdir / "trace"
    launcher = subprocess.Popen(traced("-e", "trace=clone,clone3,fork,vfork,clock_nanosleep,sync,exit_group",
                                       *strace.ANSWER_SYNC, "unshare", "--pid", "--fork", corvel, "-S", "-s", "1",
                                       out=out),
                                env=clean_env(), stdin=subprocess.DEVNULL)
    pid = None
    try:
        pid = wait_for(lambda: first_of_namespace(launcher))
        assert pid, f"no corvel is left as the first process of the namespace (launcher: {launcher.poll()})"
        assert wait_for(lambda: count(out, pid, "sync") >= 3 or not alive(pid), timeout=15, disk=True), \
            of_process(out, pid)
        calls = of_process(out, pid)
        assert alive(pid), f"the flusher ended: {calls}"
        assert not {*NO_FORK, "exit_group"} & set(names(calls)), calls
        assert strace.sleeps(calls)[:3] == [1, 1, 1]
        assert_detached(pid)
        assert launcher.poll() is None, "its caller must see it run on"
    finally:
        # The namespace, unshare and strace end with their first process.
        if pid:
            kill_and_reap(pid)
        launcher.kill()
        launcher.wait(timeout=remaining(None))


def test_as_the_first_process_of_a_pid_namespace_it_reaps_the_orphans_handed_to_it(corvel, reaper):
    # As `docker exec ... sh -c 'job &'`: a process entered into the namespace leaves a
    # child behind, which the kernel hands to the namespace's first process. Each orphan
    # here reads a pipe of the test's, so that it is seen handed over before the test lets
    # it end; once none of them runs, none may be left a zombie.
    orphans = 3
    launcher = subprocess.Popen(["unshare", "--pid", "--fork", "--mount-proc", corvel, "-S", "-s", "3600"],
                                env=clean_env(), stdin=subprocess.DEVNULL)
    hold, release = os.pipe()
    pid = None
    try:
        pid = wait_for(lambda: first_of_namespace(launcher))
        assert pid, f"no corvel is left as the first process of the namespace (launcher: {launcher.poll()})"
        assert wait_for(lambda: in_its_wait(pid), timeout=remaining(60)), "the daemon never began its first wait"
        for _ in range(orphans):
            # (A background job's standard input is /dev/null: the pipe goes by descriptor 3.)
            subprocess.run(["nsenter", f"--target={pid}", "--pid", "--", "sh", "-c",
                            "exec 3<&0 && (head -c 1 <&3 >/dev/null &)"], env=clean_env(), stdin=hold, check=True,
                           timeout=remaining(60))
        handed = children(pid, name=None)
        assert len(handed) == orphans, f"the orphans were not handed to it: {handed}"
        os.close(release)
        release = None
        assert wait_for(lambda: not children(pid, name=None), timeout=remaining(60)), children(pid, name=None)
        zombies = children(pid, name=None, zombies=True)
        assert zombies == {}, f"left as zombies: {zombies}"
        assert alive(pid) and in_its_wait(pid), "it flushes on"
    finally:
        for fd in (hold, release):
            if fd is not None:
                os.close(fd)
        # The namespace, its orphans and unshare end with their first process.
        if pid:
            kill_and_reap(pid)
        launcher.kill()
        launcher.wait(timeout=remaining(None))


def test_when_fork_fails_the_caller_becomes_the_flusher(corvel, seccomp_exec, workdir, reaper):
    out = workdir / "trace"
    cmd = traced(*strace.ANSWER_SYNC, *seccomp_exec("--eagain", NO_FORK), corvel, "-S", "-s", "1", out=out)
    launcher = subprocess.Popen(cmd, env=clean_env(), stdin=subprocess.DEVNULL, cwd=workdir)
    try:
        pid = wait_for(lambda: list(children(launcher.pid)), timeout=10, disk=True)
        assert pid, "corvel did not start"
        pid = pid[0]
        assert wait_for(lambda: count(out, pid, "sync") >= 2, timeout=15, disk=True)
        calls = of_process(out, pid)
        clone = strace.calls(calls, "clone")
        assert len(clone) == 1 and "EAGAIN" in clone[0].result
        assert "exit_group" not in names(calls), "it must not return to its caller"
        assert_detached(pid)
        assert launcher.poll() is None, "the caller must not get control back"
    finally:
        for p in children(launcher.pid):
            kill_and_reap(p)
        launcher.wait(timeout=remaining(None))


STOPS = (signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU)


def stop_pending(pid):
    status = proc_status(pid)
    return bool((int(status["SigPnd"], 16) | int(status["ShdPnd"], 16)) & sigmask(*STOPS))


def test_a_flusher_that_cannot_leave_the_terminals_session_outlives_the_terminal(corvel, seccomp_exec, reaper):
    # The fork fails and the process leads its own process group, in the foreground of a
    # terminal (as under a job-control shell): setsid fails, so it stays in that session,
    # where neither the terminal's hang-up nor its job control may end or stop it.
    no_fork = seccomp_exec("--eagain", NO_FORK)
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
        pid = wait_for(flusher, timeout=10, disk=True)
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
        # SIGHUP stays ignored here, and so do the terminal's stop signals.
        assert ignored(pid) == ignored_by_the_daemon() | sigmask(signal.SIGHUP, *STOPS)
    finally:
        for fd in (go_write, master):
            if fd is not None:
                os.close(fd)
        kill_and_reap(leader)
