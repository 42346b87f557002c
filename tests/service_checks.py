"""What the tests of the package under each init check inside a booted container: the
daemons running, their options, their sleeps and syncs under strace; the options files the
service must refuse; a daemon that takes long to die, one whose fork fails."""

import base64
import contextlib
import re
import time

import pytest

from harness import deadline, strace
from harness.source import BUILD
from harness.container import FREEZER
from harness.process import DAEMONS_SH, wait_for
from harness.syscalls import seccomp_exec
from options_files import ACCEPTED, NOTED, READ_APART, REFUSED

DAEMON = "/usr/sbin/corvel"
OPTIONS = "/etc/default/corvel"

# Options files whose options the daemon refuses, and the forms every reader takes alike:
# (the file, the option words the daemon runs with).
BAD_OPTIONS = REFUSED
GOOD_OPTIONS = {name: (text, words.split()) for name, (text, words) in ACCEPTED.items()}
# Files sh and systemd read apart: each init checks, and starts, its own reading.
APART_OPTIONS = READ_APART
# Files whose options run as the daemon reads them, named: (the file, the words, the note).
NOTED_OPTIONS = {name: (text, words.split(), note) for name, (text, words, note) in NOTED.items()}


# A file sh cannot parse, which the init script must not let end its stop.
UNPARSABLE = b'CORVEL_ARGS="-S -s 5\n'


def refused(output, name, daemon=DAEMON):
    """Whether `output` holds the daemon's own refusal of BAD_OPTIONS[name]'s options, each
    line of it (a journal puts its own words before each)."""
    return all(line in output for line in BAD_OPTIONS[name][1].format(daemon).splitlines())


def stop_wait(container, seconds):
    """Sets the init script's bound on a stop's wait, CORVEL_STOP_WAIT, in its file."""
    result = container.sh(f"sed -i '/^CORVEL_STOP_WAIT=/d' {OPTIONS} && echo CORVEL_STOP_WAIT={seconds} >> {OPTIONS}")
    assert result.returncode == 0, result


def daemons(container):
    """{pid: command-line words} of every corvel running in the container; a daemon still
    running from a replaced (deleted) binary shows as such."""
    return {pid: words if exe == DAEMON else [exe] for pid, (exe, words) in container.processes(DAEMON).items()}


def session_leaders(container):
    """The pids of the container's corvel processes that lead their session: detached
    daemons, not a parent about to exit."""
    return container.daemons(DAEMON)


def the_daemon(container, timeout=30):
    """The one daemon running, as (pid, options), once there is exactly one."""
    found = wait_for(lambda: len(daemons(container)) == 1 and daemons(container), timeout=timeout, disk=True)
    assert found, f"expected one corvel, found {daemons(container)}"
    (pid, words), = found.items()
    assert words[:1] == [DAEMON], words
    return pid, words[1:]


def set_options(container, config, options):
    """Writes the options into the variable of the configuration file, leaving the rest."""
    line = f'CORVEL_ARGS="{options}"'
    result = container.sh(f"sed -i 's/^CORVEL_ARGS=.*/{line}/' {config} && grep -x '{line}' {config}")
    assert result.returncode == 0, (result.stdout, result.stderr)


def syncs_every(container, pid, seconds, syncs=3):
    """Follows the daemon under strace until it has synced `syncs` times, and checks that
    it sleeps `seconds` before each sync. The check is on what it asks for (each sleep's
    argument) and on the least time between syncs, never on how late a sync may come."""
    trace = f"/run/corvel-{pid}.trace"
    started = container.sh(f"strace -q -ttt -e trace=sync,clock_nanosleep,nanosleep -o {trace} -p {pid} "
                           "</dev/null >/dev/null 2>&1 & echo $!")
    assert started.returncode == 0, started.stderr

    def finished_syncs(calls):
        return [call for call in calls if call.name == "sync" and call.result == "0"]

    def enough():
        calls = strace.calls(strace.parse(container.sh(f"cat {trace}").stdout.splitlines()))
        return calls if len(finished_syncs(calls)) >= syncs else None
    calls = wait_for(enough, timeout=(syncs + 2) * seconds + 30, interval=0.5, disk=True)
    container.sh(f"kill {started.stdout.strip()}")
    assert calls, container.sh(f"cat {trace}").stdout
    sleeps = strace.sleeps(calls)
    assert sleeps and set(sleeps) == {seconds}, sleeps
    times = [call.time for call in finished_syncs(calls)]
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert len(gaps) >= syncs - 1 and min(gaps) >= seconds - 0.01, gaps
    return gaps


def stop_syncs(container, command):
    """Runs `command` (a stop) under strace: it must SIGKILL the daemon and sync after it."""
    result = container.sh(f"strace -f -qq -e trace=kill,sync -o /run/corvel-stop.trace {command}")
    assert result.returncode == 0, (result.stdout, result.stderr)
    trace = container.sh("cat /run/corvel-stop.trace").stdout
    calls = strace.calls(strace.parse(trace.splitlines()))
    kills = [i for i, call in enumerate(calls) if call.name == "kill" and re.fullmatch(r"\d+, SIGKILL", call.args)
             and call.result == "0"]
    syncs = [i for i, call in enumerate(calls) if call.name == "sync" and call.result == "0"]
    assert kills and syncs and max(syncs) > min(kills), trace
    assert wait_for(lambda: daemons(container) == {}, timeout=10, disk=True), daemons(container)


def proc_state(container, pid):
    """The state letter of the container's process `pid` (R, S, D, Z...); "" once it is gone."""
    return container.sh(f"cut -d' ' -f3 /proc/{pid}/stat 2>/dev/null").stdout.strip()


def in_sync(container, pid):
    """Whether the container's process `pid` waits in the kernel (a sync on the stall)."""
    return proc_state(container, pid) == "D"


def write_file(container, path, text):
    """Writes `text` (bytes, or text as UTF-8) into the container's file `path`, byte for byte."""
    data = base64.b64encode(text if isinstance(text, bytes) else text.encode()).decode()
    result = container.sh(f"echo {data} | base64 -d > {path}")
    assert result.returncode == 0, result.stderr


def needs_freezer():
    if not FREEZER.is_dir():
        pytest.skip("needs the cgroup v1 freezer (/sys/fs/cgroup/freezer), where a SIGKILL waits for a thaw")


def timed(container, command):
    """`command` run in the container: its result and how long it took, in seconds."""
    started = time.monotonic()
    result = container.sh(command)
    return result, time.monotonic() - started


def restart_outlasts_a_slow_death(container, restart, seconds=15):
    """Runs `restart` while the daemon is frozen for `seconds`, as one inside a long sync(2)
    is: the restart must wait for it to die, start a new one and say it succeeded."""
    needs_freezer()
    old, options = the_daemon(container)
    with container.frozen(old, seconds):
        result, took = timed(container, restart)
    assert result.returncode == 0, (result.stdout, result.stderr)
    assert took >= seconds - 0.5, f"{restart} returned after {took:.1f} s, before the old daemon died"
    new, again = the_daemon(container)
    assert new != old and again == options
    return took


def sigkill_pending(container, pid):
    """A shell condition, true once the container's process `pid` has been sent a SIGKILL
    that it has not yet acted on (a frozen one holds it)."""
    return (f"v=$(sed -n 's/^ShdPnd:[[:space:]]*//p' /proc/{pid}/status) && [ -n \"$v\" ] && "
            "[ $((0x$v & 0x100)) -ne 0 ]")


# The tests' seccomp_exec as the container sees it (bound there with SECCOMP_BIND).
SECCOMP_EXEC = "/run/corvel-seccomp_exec"
SECCOMP_BIND = (BUILD / "tests" / "seccomp_exec", SECCOMP_EXEC)


# A program the init scripts start the daemon through (CORVEL_START_WITH, which
# own-daemon reads): given the daemon and its options, it execs them.
START_WITH = "/usr/local/bin/corvel-start-with"  # not in /run, which is noexec
# The daemon's fork and clone refused, as on a system out of processes.
FORK_FAILS = "exec " + " ".join(seccomp_exec(SECCOMP_EXEC, "--eagain", ["clone", "clone3", "fork", "vfork"])) + ' "$@"'
# A second between the return of what was started and the daemon's leading its session,
# as a busy machine may put between the daemon's parent returning and its child's setsid.
DETACHES_LATE = '(sleep 1; exec "$@") &\nexit 0'


def start_through(container, wrapper, start):
    """Runs `start` (which sets CORVEL_START_WITH=START_WITH for the script) with START_WITH
    running `wrapper` (sh): `start` must return, successfully, with one daemon running, the
    one the pid file names. Returns its pid."""
    ran = "/run/corvel-start-with.ran"
    write_file(container, START_WITH, f"#!/bin/sh\n: > {ran}\n{wrapper}\n")
    assert container.sh(f"chmod 755 {START_WITH} && rm -f {ran}").returncode == 0
    # Bounded, so that a start that never returns fails here and says so.
    result = container.sh(f"timeout {deadline.remaining(30):.0f} env {start}")
    assert result.returncode == 0, result
    assert container.sh(f"test -e {ran}").returncode == 0, "the daemon was started through the setting"
    pid, _ = the_daemon(container)
    assert pid_file(container) == pid
    return pid


def start_when_fork_fails(container, start):
    """The daemon's fork fails, so that it stays on as the flusher itself and never returns
    to the script: `start` must return all the same, with that process, which leads its
    own session, as the one daemon."""
    pid = start_through(container, FORK_FAILS, start)
    stat = container.sh(f"cat /proc/{pid}/stat").stdout.rsplit(")", 1)[1].split()
    assert stat[3] == str(pid), f"it leads its own session: {stat}"
    status = container.sh(f"grep -x 'Seccomp:.*2' /proc/{pid}/status")
    assert status.returncode == 0, "the flusher is the process whose fork was refused"
    return pid


def pid_file(container):
    """The pid /run/corvel.pid names, or None."""
    text = container.sh("cat /run/corvel.pid").stdout.strip()
    return int(text) if text else None


@contextlib.contextmanager
def an_ordinary_users_corvel(container):
    """A corvel run by an ordinary user, held in the one sync(2) it makes before it refuses
    to run (strace delays the call): not a daemon, and not this system's. Yields its pid;
    ended on the way out."""
    before = set(daemons(container))
    started = container.sh("strace -f -qq -o /dev/null -e trace=sync -e inject=sync:delay_enter=600000000 "
                           f"setpriv --reuid=65534 --regid=65534 --clear-groups {DAEMON} -S -s 5 "
                           ">/dev/null 2>&1 </dev/null & echo $!")
    tracer = started.stdout.strip()
    held = None
    try:
        found = wait_for(lambda: set(daemons(container)) - before, timeout=30, disk=True)
        assert found and len(found) == 1, found
        (held,) = found
        yield held
    finally:
        container.sh(f"kill -KILL {tracer} {held or ''}; true")
        assert wait_for(lambda: held not in daemons(container), timeout=10, disk=True)


# Where the shutdown checks' directory is bound in the container.
WITNESS = "/run/witness"


@contextlib.contextmanager
def installed_for_a_shutdown(boot, deb, workdir):
    """The container `boot(deb, workdir, writable_binds=...)` gives, the package `deb`
    installed and its daemon running, with the directory shutdown_stops_it_before_sendsigs
    reads bound in it."""
    witness = workdir / "witness"
    witness.mkdir()
    with boot(deb, workdir, writable_binds=[(witness, WITNESS)]) as container:
        container.install(deb)
        assert the_daemon(container)
        yield container


def shutdown_stops_it_before_sendsigs(container, workdir):
    """Shuts the container (installed_for_a_shutdown's, with `workdir`) down with `telinit
    0`, sendsigs first writing which corvel processes are still alive (it would wait out
    its grace period for one, since the daemon ignores SIGTERM): none may be."""
    witness = workdir / "witness"
    (witness / "find").write_text(f"{DAEMONS_SH.read_text()}\nprocesses_running {DAEMON}\n")
    # The finder's status last, so that a finder that failed is not taken for one that found none.
    line = f'{{ sh {WITNESS}/find; echo "ended $?"; }} > {WITNESS}/at-sendsigs 2>&1'
    assert container.sh(f"sed -i '1a {line}' /etc/init.d/sendsigs").returncode == 0
    assert container.sh("telinit 0").returncode == 0
    assert container.wait_gone(), container.boot_log()
    assert (witness / "at-sendsigs").exists(), "sendsigs ran: " + container.boot_log()
    seen = (witness / "at-sendsigs").read_text()
    assert seen == "ended 0\n", f"corvel was stopped before sendsigs ran: {seen}"
