"""What the tests of the package under each init check inside a booted container: the
daemons running, their options, their sleeps and syncs under strace; the options files the
service must refuse; a daemon that takes long to die, one whose fork fails."""

import re
import time

import pytest

from harness import strace
from harness.build import BUILD
from harness.container import FREEZER
from harness.messages import NOT_POSITIVE
from harness.process import wait_for
from harness.syscalls import seccomp_exec

DAEMON = "/usr/sbin/corvel"
OPTIONS = "/etc/default/corvel"

# Options files that systemd and sh would read differently, or that the daemon refuses:
# (the file, what the service says when it refuses to start). Each is refused by the
# service under every init, which runs no daemon for it.
BAD_OPTIONS = {
    "unterminated quote": ('CORVEL_ARGS="-S -s 5\n',
                           f"{OPTIONS}: line 1: the double quote that opens the value is not closed on its line"),
    "comment after the value": ('CORVEL_ARGS="-S -s 5" # five seconds\n',
                                f"{OPTIONS}: line 1: text after the closing quote (a comment goes on a line of its own)"),
    "export": ('export CORVEL_ARGS="-S -s 7"\n',
               f'{OPTIONS}: line 1: "export" is not allowed: write CORVEL_ARGS="..." alone'),
    "unquoted value": ("CORVEL_ARGS=-S -s 5\n", f"{OPTIONS}: line 1: the value of CORVEL_ARGS is not in double quotes"),
    "two assignments": ('# the interval\nCORVEL_ARGS="-S"\nCORVEL_ARGS="-S -s 7"\n',
                        f"{OPTIONS}: line 3: CORVEL_ARGS is set a second time (first on line 2)"),
    "comment continued by a backslash": ('# no flush at all \\\nCORVEL_ARGS="-S -s 5"\n',
                                         f"{OPTIONS}: line 1: a line ends in a backslash, which joins the next line "
                                         "to it for systemd but not for sh"),
    "a variable in the value": ('CORVEL_ARGS="-S -s $SECONDS"\n',
                                f"{OPTIONS}: line 1: the value holds a character other than letters, digits, spaces "
                                "and - _ . , : = + /"),
    "DOS line ends": ('CORVEL_ARGS="-S -s 5"\r\n',
                      f"{OPTIONS}: line 1: the line ends in a carriage return (DOS line ends)"),
    "an option the daemon refuses": ('CORVEL_ARGS="-S -s 0"\n', NOT_POSITIVE.format(DAEMON).rstrip("\n")),
}


def daemons(container):
    """{pid: command-line words} of every corvel running in the container; a daemon still
    running from a replaced (deleted) binary shows as such."""
    return {pid: words if exe == DAEMON else [exe] for pid, (exe, words) in container.processes(DAEMON).items()}


def the_daemon(container, timeout=30):
    """The one daemon running, as (pid, options), once there is exactly one."""
    found = wait_for(lambda: len(daemons(container)) == 1 and daemons(container), timeout=timeout)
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
    calls = wait_for(enough, timeout=(syncs + 2) * seconds + 30, interval=0.5)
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
    assert wait_for(lambda: daemons(container) == {}, timeout=10), daemons(container)


def write_file(container, path, text):
    """Writes `text` into the container's file `path`, byte for byte."""
    result = container.sh(f"cat > {path} <<'CORVEL_END'\n{text}CORVEL_END\n")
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


def start_launched_through(container, script, launch, prefix, start):
    """Runs `start` with the init script `script` launching the daemon through the words
    `prefix`, put before the text `launch` (which the script holds once), then puts the
    script back as it was: `start` must succeed, with one daemon running. Returns its pid."""
    text = container.sh(f"cat {script}").stdout
    assert text.count(launch) == 1, launch
    write_file(container, script, text.replace(launch, f"{prefix} {launch}"))
    try:
        result = container.sh(f"timeout 20 {start}")
    finally:
        write_file(container, script, text)
    assert result.returncode == 0, result
    pid, _ = the_daemon(container)
    return pid


def start_when_fork_fails(container, script, launch, start):
    """Makes the daemon's fork fail where the init script `script` launches it (the text
    `launch`), as on a system out of processes, so that the daemon stays on as the flusher
    itself and never returns to the script: `start` must return all the same, successfully,
    with that process as the one daemon. Returns its pid."""
    prefix = " ".join(seccomp_exec(SECCOMP_EXEC, "--eagain", ["clone", "clone3", "fork", "vfork"]))
    pid = start_launched_through(container, script, launch, prefix, start)
    stat = container.sh(f"cat /proc/{pid}/stat").stdout.rsplit(")", 1)[1].split()
    assert stat[3] == str(pid), f"it leads its own session: {stat}"
    return pid


def start_when_the_daemon_detaches_late(container, script, launch, start):
    """Puts a second between the return of what the init script `script` launches (the
    text `launch`) and the daemon's leading its own session, as a busy machine may put
    between the daemon's parent returning and its child's setsid: `start` must wait for the
    daemon and succeed, not take the parent it has already waited for as failed. Returns
    the daemon's pid."""
    return start_launched_through(container, script, launch, "sh -c '(sleep 1; exec \"$@\") & exit 0' sh", start)
