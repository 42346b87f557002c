"""Processes, read from /proc, and waiting for a state rather than for a moment: finding the
daemons a run started by what they are, and ending them and every process they left."""

import contextlib
import ctypes
import os
import pathlib
import signal
import subprocess
import time

from harness.deadline import remaining
from harness.paths import PATH
from harness.syscalls import syscall_numbers

PR_SET_CHILD_SUBREAPER = 36
NOBODY = 65534
is_root = os.geteuid() == 0
LIVE = "RSDt"  # a process's state while it runs: running, asleep, inside sync, or stopped by a tracer
# The sh functions that find a program's processes and its daemons from inside the system
# that runs them (a container, a guest, autopkgtest's testbed), and say what counts as one.
DAEMONS_SH = pathlib.Path(__file__).with_name("daemons.sh")


def as_ordinary_user():
    """subprocess arguments that drop to nobody when this runs as root."""
    return dict(user=NOBODY, group=NOBODY, extra_groups=[]) if is_root else {}


def clean_env():
    return {"PATH": PATH, "LC_ALL": "C"}


def run(*cmd, env=None, **kw):
    """cmd run to its end in the clean environment (with `env` added), its output kept."""
    return subprocess.run(cmd, capture_output=True, text=True, env={**clean_env(), **(env or {})}, **kw)


def proc_stat(pid):
    """The fields of /proc/PID/stat after the command name, numbered as in proc(5) from 3,
    and the command name itself ("comm")."""
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    rest = text[text.rindex(")") + 2:].split()
    return {"comm": text[text.index("(") + 1:text.rindex(")")], "state": rest[0], "ppid": int(rest[1]),
            "pgrp": int(rest[2]), "session": int(rest[3]), "tty_nr": int(rest[4])}


def proc_status(pid):
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def held_by_the_disk(root=None):
    """Whether a process under `root` (this one by default) waits on the disk: inside a sync,
    or in the uninterruptible sleep of a read or a write (a sync's wait for the writeback, a
    write held back until the disk catches up, a program's pages read in)."""
    syncs = set(syscall_numbers(["sync", "syncfs", "fsync", "fdatasync"]))
    for pid in descendants(os.getpid() if root is None else root):
        with contextlib.suppress(OSError, KeyError, ValueError, IndexError):
            if proc_stat(pid)["state"] == "D":
                return True
            call = pathlib.Path(f"/proc/{pid}/syscall").read_text().split()[0]
            if call != "running" and int(call) in syncs:
                return True
    return False


def wait_for(predicate, timeout=10.0, interval=0.02, disk=False):
    """predicate's first true value, or its last false one once `timeout` seconds have
    passed. With `disk`, the seconds in which a process this one started waits on the disk
    (held_by_the_disk) are not counted: beside other writers a sync may take minutes, but a
    daemon that never begins one is still given up on within `timeout`. No wait outlasts
    the ctest entry's time (harness/deadline.py)."""
    end = time.monotonic() + remaining(float("inf"))
    counted, last = 0.0, time.monotonic()
    while True:
        value = predicate()
        now = time.monotonic()
        if not (disk and held_by_the_disk()):
            counted += now - last
        last = now
        if value or counted > timeout or now > end:
            return value
        time.sleep(interval)


def run_to_end(cmd, timeout, **kw):
    """subprocess.run(cmd, capture_output=True, timeout=timeout, **kw), but the seconds in
    which it, or what it started, waits on the disk are not counted (wait_for's `disk`)."""
    process = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
    output = []

    def ended():
        # communicate() keeps what it has read when it times out, and goes on from there.
        with contextlib.suppress(subprocess.TimeoutExpired):
            output.append(process.communicate(timeout=0.02))
        return output

    with process:
        if not wait_for(ended, timeout, interval=0, disk=True):
            process.kill()
            process.communicate()
            raise subprocess.TimeoutExpired(cmd, timeout)
    return subprocess.CompletedProcess(cmd, process.returncode, *output[0])


# --- finding processes ----------------------------------------------------------------

def processes(keep=lambda pid, stat: True):
    """{pid: stat} of the processes for which keep(pid, stat) holds, in one pass over /proc.
    A process that ends during the pass (or whose files `keep` cannot read) is left out."""
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            with contextlib.suppress(OSError, KeyError):
                stat = proc_stat(entry)
                if keep(int(entry), stat):
                    found[int(entry)] = stat
    return found


def children(parent=None, name="corvel", zombies=False):
    """{pid: stat} of the processes called `name` (any, if None) whose parent is `parent`
    (this process by default); those that have ended and wait to be reaped only if
    `zombies`."""
    parent = os.getpid() if parent is None else parent
    return processes(lambda pid, stat: stat["ppid"] == parent and name in (None, stat["comm"]) and
                     (zombies or stat["state"] != "Z"))


def descendants(root):
    """The pids of the processes under `root`, found by their parents."""
    tree = processes()
    found, todo = [], [root]
    while todo:
        parent = todo.pop()
        below = [pid for pid, stat in tree.items() if stat["ppid"] == parent]
        found += below
        todo += below
    return found


def sigmask(*signals):
    """The bits /proc/PID/status shows for `signals` (SigIgn, SigBlk, ...)."""
    return sum(1 << (s - 1) for s in signals)


def ignored(pid):
    """The signals pid ignores, as a mask."""
    return int(proc_status(pid)["SigIgn"], 16)


def handed_on_ignored():
    """The signals a program this process starts through subprocess finds ignored at its
    exec: those ignored here (a shell's background job starts with SIGINT and SIGQUIT
    ignored, say), but SIGPIPE and SIGXFSZ, which Python ignores for itself and subprocess
    puts back."""
    return ignored("self") & ~sigmask(signal.SIGPIPE, signal.SIGXFSZ)


def ignored_by_the_daemon(handed=None):
    """What a detached daemon ignores when its caller handed it `handed` (by default what
    this process hands on): that, with SIGTERM and SIGINT. (SIGHUP, which it ignores until
    it leads a session of its own, is then put back as it was handed.)"""
    handed = handed_on_ignored() if handed is None else handed
    return handed | sigmask(signal.SIGINT, signal.SIGTERM)


def assert_detached(pid):
    """pid is a daemon that has left its caller: it leads a session and a process group of
    its own with no terminal, at "/", with no descriptor open."""
    stat = proc_stat(pid)
    assert stat["session"] == pid, f"leads a session of its own: {stat}"
    assert stat["pgrp"] == pid, f"leads its process group: {stat}"
    assert stat["tty_nr"] == 0, "no controlling terminal"
    assert os.readlink(f"/proc/{pid}/cwd") == "/"
    assert os.listdir(f"/proc/{pid}/fd") == []


def detached(pid):
    """Whether pid is a daemon that has left its caller: it leads a session of its own (and
    has not ended), as DAEMONS_SH tells a daemon inside a system."""
    with contextlib.suppress(OSError):
        stat = proc_stat(pid)
        return stat["session"] == pid and stat["state"] != "Z"
    return False


def alive(pid):
    """Whether pid is still a process, and not one that has ended and waits to be reaped."""
    with contextlib.suppress(OSError):
        return proc_stat(pid)["state"] != "Z"
    return False


def in_its_wait(pid):
    """Whether pid is blocked in a sleep: for a daemon, that start-up is over and its
    first wait has begun, so every setting it makes on the way is in place."""
    sleeps = {str(n) for n in syscall_numbers(["nanosleep", "clock_nanosleep"])}
    with contextlib.suppress(OSError):
        return pathlib.Path(f"/proc/{pid}/syscall").read_text().split()[0] in sleeps
    return False


# --- starting and ending daemons ------------------------------------------------------

def become_subreaper():
    """Orphaned daemons started by this process are reparented to it, so it can find them
    and reap them instead of leaving them to init."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def kill_and_reap(pid):
    with contextlib.suppress(ProcessLookupError):
        os.kill(pid, signal.SIGKILL)
    with contextlib.suppress(ChildProcessError):
        os.waitpid(pid, 0)


def new_daemon(before, timeout=5.0, exclude=()):
    """The one daemon that appeared among our children since `before`: found by leading a
    session of its own, so that the parent about to exit is never taken for it."""
    def found():
        return [p for p in children() if p not in before and p not in exclude and detached(p)]
    pids = wait_for(found, timeout, disk=True)
    assert len(pids) == 1, f"expected one daemon, found {pids}"
    return pids[0]


@contextlib.contextmanager
def daemon(cmd, **kw):
    """Runs `cmd`, which starts one daemon (directly or under strace), and yields the
    daemon's pid. On the way out the daemon is killed and everything `cmd` started is
    waited for. Needs this process to be a subreaper (become_subreaper)."""
    before = set(children())
    kw.setdefault("env", clean_env())
    launcher = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, **kw)
    try:
        yield new_daemon(before, exclude=(launcher.pid,))
    finally:
        for pid in set(children()) - before:
            kill_and_reap(pid)
        launcher.kill()
        # A daemon killed inside a sync ends only once the sync returns.
        launcher.wait(timeout=remaining(None))
