"""The unmodified daemon against the real kernel, as root: the system log, the calls it
makes, data reaching a real block device, a long life, a fork that fails, descriptors
above those closed one by one, and the first process of a PID namespace (running without
capabilities is among tests/test_restrictions.py's restrictions). Host state is never
changed: /dev is replaced only inside private mount namespaces, the test file system is
mounted only inside one, and every daemon, namespace and loop device is gone when a test
ends, whatever its outcome."""

import contextlib
import os
import pathlib
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

from harness import strace
from harness.build import corvel_build
from harness.messages import LOG_MESSAGE
from harness.namespace import private_dev, private_mounts
from harness.process import (alive, children, clean_env, daemon, descendants, in_its_wait, is_root, proc_stat,
                             proc_status, wait_for)
from harness.scratch import scratch_dir
from harness.strace import names, of_process, traced

pytestmark = [
    pytest.mark.skipif(not is_root, reason="system tests need root: run the suite as root"),
    pytest.mark.skipif(shutil.which("strace") is None, reason="system tests need strace"),
]

LIVE = "RSDt"  # running, asleep, inside sync, or stopped by a tracer
# musl ends the datagram with a newline, glibc does not.
SYSLOG_LINE = re.compile(r"<30>[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d " + re.escape(LOG_MESSAGE) + "\n?")


def sleeps(calls):
    return [int(re.search(r"tv_sec=(\d+)", call.args).group(1)) for call in strace.calls(calls)
            if call.name.endswith("nanosleep")]


def count(out, pid, name):
    """How many calls of `name` process `pid` has made (or begun) in the trace at `out`."""
    return names(of_process(out, pid)).count(name)


# --- the system log -----------------------------------------------------------------------

@pytest.fixture(params=["glibc", "static"])
def any_build(request, corvel):
    """The default build, and the static one (against musl where it is installed): each C
    library has its own syslog."""
    if request.param == "glibc":
        return corvel
    return str(request.getfixturevalue("static_build")[0])


def test_one_message_reaches_the_system_log(any_build, workdir, reaper):
    log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    log.bind(str(workdir / "log"))
    with log:
        started = time.monotonic()
        with daemon(private_dev(f"ln -s {workdir}/log /dev/log &&") + [any_build, "-f", "1", "-s", "1"]) as pid:
            log.settimeout(10)
            first = log.recv(4096)
            after = time.monotonic() - started
            assert SYSLOG_LINE.fullmatch(first.decode()), first
            assert after >= 0.9, "the message follows the first wait, not start-up"
            log.settimeout(4)
            with pytest.raises(socket.timeout):
                extra = log.recv(4096)
                pytest.fail(f"a second message arrived: {extra!r}")
            assert proc_stat(pid)["state"] in LIVE
            assert os.listdir(f"/proc/{pid}/fd") == [], "the log is closed again"
            status = proc_status(pid)
            assert (status["SigCgt"], status["SigIgn"]) == ("0000000000000000", "0000000000004002"), \
                "no handler left behind: only SIGINT and SIGTERM ignored"


ALARM_BIT = 1 << (signal.SIGALRM - 1)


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
    path = str(workdir / "log")
    log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    log.bind(path)
    filler = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    filler.connect(path)
    filler.setblocking(False)
    with log, filler:
        with contextlib.suppress(BlockingIOError):
            while True:
                filler.send(b"<30>filler")
        out = workdir / "trace"
        cmd = private_dev(f"ln -s {path} /dev/log &&") + (BLOCKING_ALARM if blocked else []) + traced(
            "-ttt", "-e", "trace=sync,sendto,sendmsg,connect,clock_nanosleep,nanosleep", any_build,
            "-f", "1", "-s", "1", out=out)
        with daemon(cmd) as pid:
            assert wait_for(lambda: count(out, pid, "sync") >= 4 or not alive(pid), timeout=30), of_process(out, pid)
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
            assert proc_stat(pid)["state"] in LIVE
            assert os.listdir(f"/proc/{pid}/fd") == []
            status = proc_status(pid)
            assert (status["SigCgt"], status["SigIgn"]) == ("0000000000000000", "0000000000004002")
            assert int(status["SigBlk"], 16) == (ALARM_BIT if blocked else 0), "the mask is put back"


def test_an_alarm_while_the_deadline_is_being_disarmed_finds_the_handler(any_build, workdir, reaper):
    # The log deadline puts the timer back before SIGALRM's disposition: a timer expiry
    # between the two must still find the handler, not the default action that ends the
    # daemon. strace holds the disarming call (the daemon's second setitimer) for longer
    # than the timer's first expiry, so that the expiry falls inside that call.
    log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    log.bind(str(workdir / "log"))
    out = workdir / "trace"
    cmd = private_dev(f"ln -s {workdir}/log /dev/log &&") + traced(
        "-e", "trace=setitimer,sync", "-e", "signal=SIGALRM", "-e", "inject=setitimer:delay_enter=1500000:when=2",
        any_build, "-f", "1", "-s", "1", out=out)
    with log, daemon(cmd) as pid:
        assert wait_for(lambda: count(out, pid, "sync") >= 2 or not alive(pid), timeout=30)
        events = of_process(out, pid)
        assert alive(pid), f"the daemon died: {events}"
        disarm = next(i for i, e in enumerate(events)
                      if e.name == "setitimer" and "it_value={tv_sec=0, tv_usec=0}" in e.args)
        assert any(e.kind == "signal" and e.name == "SIGALRM" for e in events[disarm:]), \
            f"no expiry in the window: {events}"
        assert proc_stat(pid)["state"] in LIVE
        status = proc_status(pid)
        assert (status["SigCgt"], status["SigIgn"]) == ("0000000000000000", "0000000000004002")


def test_without_a_logger_it_uses_the_console_and_keeps_syncing(corvel, workdir, reaper):
    # No /dev/log: with LOG_CONS the C library writes the message to the console instead,
    # here a file of the test's standing in for /dev/console.
    console = workdir / "console"
    console.touch()
    out = workdir / "trace"
    cmd = private_dev(f"ln -s {console} /dev/console &&") + traced(
        "-e", "trace=sync,connect", corvel, "-f", "1", "-s", "1", out=out)
    with daemon(cmd) as pid:
        assert wait_for(lambda: count(out, pid, "sync") >= 3, timeout=15)
        connects = strace.calls(of_process(out, pid), "connect")
        assert len(connects) == 1 and "/dev/log" in connects[0].args and "ENOENT" in connects[0].result
        assert console.read_bytes() == LOG_MESSAGE.encode() + b"\r\n"


# --- the calls, as the kernel sees them ---------------------------------------------------

def parent_and_child(out, pid):
    """The calls of the traced launcher's corvel process (the parent) and of the daemon it
    forked."""
    parents = [p for p in strace.traced_pids(out) if p != pid and "execve" in names(of_process(out, p))]
    assert len(parents) == 1, parents
    return strace.calls(of_process(out, parents[0])), strace.calls(of_process(out, pid))


@pytest.mark.parametrize("args,mode", [(["-S", "-s", "1"], "sync"), (["-f", "1", "-s", "1"], "fall-back")])
def test_calls_in_order(corvel, workdir, reaper, args, mode):
    out = workdir / "trace"
    with daemon(private_dev() + traced(corvel, *args, out=out)) as pid:
        assert wait_for(lambda: count(out, pid, "sync") >= 2, timeout=15)
        parent, child = parent_and_child(out, pid)

    ignored = strace.calls(parent, "rt_sigaction")
    assert len(ignored) == 3
    assert ignored[0].args.startswith("SIGTERM, {sa_handler=SIG_IGN")
    assert ignored[1].args.startswith("SIGINT, {sa_handler=SIG_IGN")
    assert ignored[2].args.startswith("SIGHUP, {sa_handler=SIG_IGN")
    tail = names(parent)[names(parent).index("rt_sigaction"):]
    assert tail == ["rt_sigaction", "rt_sigaction", "rt_sigaction", "clone", "exit_group"]
    assert parent[-1].args == "0"

    # The C library's fork resets the child's robust-futex list; that is not the daemon's.
    calls = [c for c in child if c.name != "set_robust_list"]
    # SIGHUP goes back to its default once the child has a session of its own.
    assert names(calls[:3]) == ["setsid", "rt_sigaction", "chdir"]
    assert calls[1].args.startswith("SIGHUP, {sa_handler=SIG_DFL")
    assert calls[2].args == '"/"'
    closes = calls[3:259]
    assert [(c.name, c.args) for c in closes] == [("close", str(fd)) for fd in range(256)]
    assert (calls[259].name, calls[259].args, calls[259].result) == ("close_range", "256, 4294967295, 0", "0")

    life = calls[260:]
    first_wait = names(life).index("sync") - 1
    if mode == "sync":
        assert names(life[:4]) == ["clock_nanosleep", "sync", "clock_nanosleep", "sync"]
        assert sleeps(life[:4]) == [1, 1]
    else:
        # The first wait, then the C library's log traffic and no sync; then sync mode.
        before_sync = life[:first_wait]
        assert names(before_sync)[0] == "clock_nanosleep"
        assert "sync" not in names(before_sync)
        assert {"socket", "connect"} <= set(names(before_sync))
        assert sum(n == "clock_nanosleep" for n in names(before_sync)) == 1
        rest = life[first_wait:first_wait + 4]
        assert names(rest) == ["clock_nanosleep", "sync", "clock_nanosleep", "sync"]
        assert sleeps(life[:1] + rest) == [1, 1, 1]


# --- a long life ------------------------------------------------------------------------

SOAK_CYCLES = 100000


def rss_kb(pid):
    return int(proc_status(pid)["VmRSS"].split()[0])


def test_a_long_life_holds_no_more_memory_nor_descriptors_and_logs_once(corvel, workdir, reaper):
    # The default mode, with a logger socket of the test's own; strace makes every wait and
    # every sync return at once without making it, so cycles follow each other as fast as
    # strace allows. What the daemon holds after its first few cycles (the message among
    # them) is compared with what it holds after SOAK_CYCLES.
    log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    log.bind(str(workdir / "log"))
    out = workdir / "trace"
    cmd = private_dev(f"ln -s {workdir}/log /dev/log &&") + [
        "strace", "-f", "-qq", "-o", str(out), "-e", "trace=clock_nanosleep,sync",
        "-e", "inject=clock_nanosleep:retval=0", "-e", "inject=sync:retval=0", corvel, "-f", "1", "-s", "3600"]

    def cycles():
        return len(strace.calls(strace.read(out), "sync"))

    with log, daemon(cmd) as pid:
        assert wait_for(lambda: cycles() >= 10 or not alive(pid), timeout=60), cycles()
        assert alive(pid), f"the daemon died after {cycles()} cycles"
        early = rss_kb(pid)
        # A daemon that has died is noticed at once, not after the whole time allowed.
        assert wait_for(lambda: cycles() >= SOAK_CYCLES or not alive(pid), timeout=600, interval=0.5), cycles()
        assert alive(pid), f"the daemon died after {cycles()} cycles"
        late = rss_kb(pid)
        assert os.listdir(f"/proc/{pid}/fd") == []
        log.settimeout(0)
        assert SYSLOG_LINE.fullmatch(log.recv(4096).decode())
        with pytest.raises(BlockingIOError):
            log.recv(4096)
    # A page either way for where the stack happens to fall; a leak of even a few bytes a
    # cycle would be hundreds of kB.
    assert late <= early + 8, (early, late)


# --- data reaches the disk ----------------------------------------------------------------

FILE_MB = 32


def sectors_written(loop):
    return int(pathlib.Path(f"/sys/block/{os.path.basename(loop)}/stat").read_text().split()[6])


@pytest.fixture
def scratch_fs(workdir):
    """A fresh ext4 file system on a loop device, mounted in a private mount namespace held
    open by a sleeping process; yields (loop device, a command prefix that runs inside, the
    mount point). `mount -o loop` marks the device to be detached as soon as it is unmounted,
    so it goes with the namespace, even when the runner is killed outright."""
    unshare = private_mounts()
    image = workdir / "fs.img"
    with open(image, "wb") as f:
        f.truncate(256 * 2**20)
    subprocess.run(["mkfs.ext4", "-q", "-F", str(image)], check=True)
    mnt = workdir / "mnt"
    mnt.mkdir()
    holder = subprocess.Popen([*unshare, "--", "sh", "-c",
                               f'mount -o loop {image} {mnt} && echo ready && exec sleep 600'],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "ready\n"
        loop = subprocess.run(["losetup", "--noheadings", "--output", "NAME", "--associated", str(image)],
                              check=True, capture_output=True, text=True).stdout.split()[0]
        inside = ["nsenter", f"--mount=/proc/{holder.pid}/ns/mnt", "--"]
        # Whatever mounting itself wrote is on the device before the test measures.
        subprocess.run(inside + ["sync", "-f", str(mnt)], check=True)
        yield loop, inside, mnt
    finally:
        holder.kill()
        holder.wait()


def write_unsynced(inside, path):
    subprocess.run(inside + ["dd", "if=/dev/urandom", f"of={path}", "bs=1M", f"count={FILE_MB}",
                             "status=none"], check=True)


def finished_syncs(out, pid):
    """The wall-clock times at which the daemon's syncs began, for those that have returned
    (strace -ttt)."""
    return [call.time for call in strace.calls(of_process(out, pid), "sync") if call.result == "0"]


def test_after_the_daemons_own_sync_the_data_is_on_the_device(corvel, scratch_fs, workdir, reaper):
    # Anyone's sync may write the file before the daemon's does; but once a sync of the
    # daemon's own, begun after the write, has returned, the file must be on the device.
    # A daemon that never syncs fails this whatever the rest of the machine does. (That the
    # data would otherwise stay unwritten is shown in the vm tests, where no neighbour's
    # sync can reach the page cache.)
    loop, inside, mnt = scratch_fs
    file_sectors = FILE_MB * 2**20 // 512
    out = workdir / "trace"
    with daemon(traced("-ttt", "-e", "trace=sync", corvel, "-S", "-s", "1", out=out)) as pid:
        base = sectors_written(loop)
        write_unsynced(inside, mnt / "with-daemon")
        written = time.time()
        assert wait_for(lambda: [t for t in finished_syncs(out, pid) if t > written], timeout=15), \
            "the daemon made no sync after the write"
        assert sectors_written(loop) - base >= file_sectors


# --- a flusher that does not fork -------------------------------------------------------

def detached_with_its_caller_waiting(pid, launcher, why):
    """A flusher that did not fork has detached all the same (a session of its own, no
    terminal, at /, nothing open), while its caller still waits for it."""
    stat = proc_stat(pid)
    assert stat["session"] == pid and stat["tty_nr"] == 0
    assert os.readlink(f"/proc/{pid}/cwd") == "/"
    assert os.listdir(f"/proc/{pid}/fd") == []
    assert launcher.poll() is None, why


# --- fork failure -------------------------------------------------------------------------

def test_when_fork_fails_the_caller_becomes_the_flusher(corvel, seccomp_exec, workdir, reaper):
    out = workdir / "trace"
    no_fork = seccomp_exec("--eagain", ["clone", "clone3", "fork", "vfork"])
    cmd = traced(*no_fork, corvel, "-S", "-s", "1", out=out)
    launcher = subprocess.Popen(cmd, env=clean_env(), stdin=subprocess.DEVNULL, cwd=workdir)
    try:
        pid = wait_for(lambda: list(children(launcher.pid)), timeout=10)
        assert pid, "corvel did not start"
        pid = pid[0]
        assert wait_for(lambda: count(out, pid, "sync") >= 2, timeout=15)
        calls = of_process(out, pid)
        clone = strace.calls(calls, "clone")
        assert len(clone) == 1 and "EAGAIN" in clone[0].result
        assert "exit_group" not in names(calls), "it must not return to its caller"
        detached_with_its_caller_waiting(pid, launcher, "the caller must not get control back")
    finally:
        for p in children(launcher.pid):
            with contextlib.suppress(ProcessLookupError):
                os.kill(p, signal.SIGKILL)
        launcher.wait(timeout=10)


# --- descriptors above 255, without close_range -------------------------------------------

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


# {case: (whether /proc is readable, the launcher's soft limit, None for the hard one)},
# close_range refused in each. With /proc the daemon closes what is listed; without it,
# every descriptor up to the larger limit, the highest one the launcher could open among them.
WITHOUT_CLOSE_RANGE = {
    "listed": (True, 1024),
    "no-proc-soft-limit-low": (False, 1024),
    "no-proc-soft-limit-high": (False, None),
}


@pytest.mark.parametrize("proc,soft", WITHOUT_CLOSE_RANGE.values(), ids=WITHOUT_CLOSE_RANGE.keys())
def test_without_close_range_every_inherited_descriptor_is_closed(any_build, seccomp_exec, workdir, reaper, proc,
                                                                  soft):
    # The loop without /proc makes one call a descriptor, which strace slows: a limit of
    # 65536 is far enough above the 256 for a fault to show.
    hard = highest_limit() if proc else min(highest_limit(), 65536)
    soft = soft or hard
    inherited = [300, hard // 2, hard - 1]
    out = workdir / "trace"
    # A /proc of the daemon's own that lists nothing: an empty tmpfs over it, in a private
    # mount namespace.
    hide = "" if proc else "mount -t tmpfs corvel-test /proc &&"
    refused = seccomp_exec("--eagain", ["close_range"])
    cmd = [*private_mounts(), "--", "sh", "-c", f'{hide} exec "$@"', "sh", *traced(
        "-e", "trace=close_range,close,clock_nanosleep,nanosleep", *refused, any_build, "-S", "-s", "3600", out=out)]
    with daemon(cmd, preexec_fn=handing_on(soft, hard, inherited), close_fds=False) as pid:
        assert wait_for(lambda: in_its_wait(pid), timeout=120), "the daemon never began its first wait"
        assert os.listdir(f"/proc/{pid}/fd") == []
        calls = of_process(out, pid)
        refusal = strace.calls(calls, "close_range")[0]
        assert refusal.result == "-1 EAGAIN (Resource temporarily unavailable)", refusal
        closes = strace.calls(calls, "close")[256:]
        if proc:
            # What was open, and the listing itself: nothing like one call a descriptor
            # the limit allows.
            assert len(closes) < 16, (f"{len(closes)} closes above 255 for {len(inherited)} open "
                                      f"descriptors (hard limit {hard})")


# --- the first process of a PID namespace -------------------------------------------------

def test_as_the_first_process_of_a_pid_namespace_it_flushes_itself(corvel, workdir, reaper):
    # As a container's entry point: it is PID 1 of its namespace, where its exit would end
    # every process, so it does not fork; it detaches all the same and syncs at its interval,
    # and its caller (here unshare, as a container runtime) sees it run, not end.
    out = workdir / "trace"
    launcher = subprocess.Popen(traced("-e", "trace=clone,clone3,fork,vfork,clock_nanosleep,sync,exit_group",
                                       "unshare", "--pid", "--fork", corvel, "-S", "-s", "1", out=out),
                                env=clean_env(), stdin=subprocess.DEVNULL)

    def first_of_namespace():
        for pid in descendants(launcher.pid):
            with contextlib.suppress(OSError):
                status = proc_status(pid)
                if status["Name"] == "corvel" and status["NSpid"].split()[-1] == "1":
                    return pid
        return None
    try:
        pid = wait_for(first_of_namespace)
        assert pid, f"no corvel is left as the first process of the namespace (launcher: {launcher.poll()})"
        assert wait_for(lambda: count(out, pid, "sync") >= 3 or not alive(pid), timeout=15), of_process(out, pid)
        assert alive(pid), f"the flusher ended: {of_process(out, pid)}"
        calls = of_process(out, pid)
        assert not {"clone", "clone3", "fork", "vfork", "exit_group"} & set(names(calls)), calls
        assert sleeps(calls)[:3] == [1, 1, 1]
        detached_with_its_caller_waiting(pid, launcher, "its caller must see it run on")
    finally:
        # The namespace, unshare and strace end with their first process.
        for pid in descendants(launcher.pid):
            with contextlib.suppress(OSError):
                if proc_status(pid)["NSpid"].split()[-1] == "1":
                    os.kill(pid, signal.SIGKILL)
        launcher.kill()
        launcher.wait(timeout=10)


# --- a 32-bit build, where the buffer-flush call exists -----------------------------------

@pytest.fixture(scope="module")
def corvel32():
    if os.uname().machine != "x86_64":
        pytest.skip("the 32-bit build is tested on x86-64 hosts")
    with scratch_dir("corvel-build32-") as out:
        yield build32(out)


def build32(out):
    """The daemon built for 32-bit x86, where SYS_bdflush is defined and the kernel-release
    rule is compiled in."""
    cxx = os.environ.get("CXX") or "c++"
    probe = subprocess.run([cxx, "-m32", "-x", "c++", "-", "-o", str(out / "probe")],
                           input="#include <cstdio>\nint main() {}\n", text=True, capture_output=True)
    if probe.returncode != 0:
        pytest.skip("no 32-bit toolchain: apt-get install g++-multilib")
    binary, _ = corvel_build(out, f"-DCMAKE_CXX_COMPILER={cxx}", "-DCMAKE_CXX_FLAGS=-m32",
                             "-DCMAKE_EXE_LINKER_FLAGS=-m32")
    header = subprocess.run(["readelf", "-h", str(binary)], capture_output=True, text=True).stdout
    assert "ELF32" in header and "80386" in header
    return str(binary)


def test_32_bit_build_never_calls_bdflush_on_this_kernel(corvel32, workdir, reaper):
    log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    log.bind(str(workdir / "log"))
    out = workdir / "trace"
    cmd = private_dev(f"ln -s {workdir}/log /dev/log &&") + traced(corvel32, "-f", "1", "-s", "1", out=out)
    with log, daemon(cmd) as pid:
        log.settimeout(10)
        assert SYSLOG_LINE.fullmatch(log.recv(4096).decode())
        assert wait_for(lambda: count(out, pid, "sync") >= 2, timeout=15)
        log.settimeout(1)
        with pytest.raises(socket.timeout):
            log.recv(4096)
        calls = names(of_process(out, pid))
        # It asked which kernel this is, and then did not make the call.
        assert "uname" in calls
        assert "bdflush" not in calls
        assert proc_stat(pid)["state"] in LIVE
