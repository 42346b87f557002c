"""The flushing daemon as root on the real kernel: the intervals it actually waits, parsed
from its command line, before each sync or buffer-flush call; that a file on a real block
device is written once a sync of the daemon's own has returned; and that the effective
user, not the real one, decides who may start it. Every daemon, namespace and loop device
started here is gone when a test ends, whatever its outcome."""

import os
import pathlib
import subprocess
import time

import pytest

from conftest import needs_root, needs_strace
from harness import strace
from harness.messages import FLUSH_INTERVAL, INT_MAX, NOT_ROOT, SYNC_INTERVAL
from harness.namespace import private_dev, private_mounts
from harness.deadline import remaining
from harness.process import (NOBODY, children, clean_env, daemon, new_daemon, proc_stat, proc_status, run_to_end,
                             wait_for)
from harness.strace import of_process, traced

pytestmark = needs_root


def waits_and_flushes(trace):
    """The daemon's sleeps (their seconds), syncs and log connections, in order."""
    seen = []
    for call in strace.calls(strace.read(trace)):
        if strace.slept(call) is not None:
            seen.append(strace.slept(call))
        elif call.name == "sync":
            seen.append("sync")
        elif call.name == "connect" and "/dev/log" in call.args:
            seen.append("log")
    return seen


# (options, what the daemon does first: its waits in seconds, its syncs, its log connection)
INTERVALS = [
    ([], [FLUSH_INTERVAL, "log", SYNC_INTERVAL, "sync"]),
    (["-f", "7"], [7, "log", SYNC_INTERVAL, "sync"]),
    (["-s", "12", "-f", "2"], [2, "log", 12, "sync"]),
    (["-S"], [SYNC_INTERVAL, "sync", SYNC_INTERVAL, "sync"]),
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
    # been, and answers its syncs itself; /dev is an empty tmpfs of a private mount namespace, so the fall-back's message
    # goes nowhere. The namespace ends with its last process.
    trace = workdir / "trace"
    cmd = [*private_dev(), "strace", "-f", "-qq", "-o", str(trace), "-e", "trace=/nanosleep,sync,connect",
           "-e", "inject=/nanosleep:retval=0:when=1..2", *strace.ANSWER_SYNC, corvel, *args]
    with daemon(cmd) as pid:
        # Done once the third wait has begun (its call is then still under way).
        assert wait_for(lambda: len(waits_and_flushes(trace)) >= len(expected) and proc_stat(pid)["state"] == "S",
                        disk=True)
        assert waits_and_flushes(trace)[:len(expected)] == expected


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
    subprocess.run(["mkfs.ext4", "-q", "-F", str(image)], check=True, timeout=remaining(None))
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
        subprocess.run(inside + ["sync", "-f", str(mnt)], check=True, timeout=remaining(None))
        yield loop, inside, mnt
    finally:
        holder.kill()
        holder.wait()


def write_unsynced(inside, path):
    subprocess.run(inside + ["dd", "if=/dev/urandom", f"of={path}", "bs=1M", f"count={FILE_MB}",
                             "status=none"], check=True, timeout=remaining(None))


def finished_syncs(out, pid):
    """The wall-clock times at which the daemon's syncs began, for those that have returned
    (strace -ttt)."""
    return [call.time for call in strace.calls(of_process(out, pid), "sync") if call.result == "0"]


@needs_strace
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
        assert wait_for(lambda: [t for t in finished_syncs(out, pid) if t > written], timeout=15, disk=True), \
            "the daemon made no sync after the write"
        assert sectors_written(loop) - base >= file_sectors


# --- who may start it -----------------------------------------------------------------------

@pytest.mark.parametrize("real,effective,starts", [(0, NOBODY, False), (NOBODY, 0, True)],
                         ids=["real-root-effective-nobody", "real-nobody-effective-root"])
def test_the_effective_user_decides(corvel, reaper, real, effective, starts):
    before = set(children())
    # The refused one syncs first.
    result = run_to_end([corvel, "-S", "-s", "3600"], 20, env=clean_env(), stdin=subprocess.DEVNULL,
                        preexec_fn=lambda: os.setresuid(real, effective, effective))
    if starts:
        assert (result.returncode, result.stderr) == (0, b"")
        pid = new_daemon(before)
        assert proc_status(pid)["Uid"].split()[:2] == [str(real), str(effective)]
    else:
        assert (result.returncode, result.stderr) == (1, NOT_ROOT.format(corvel).encode())
