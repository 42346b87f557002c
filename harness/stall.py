"""A disk that stalls on demand, as a failing or overloaded one does: ext4 on a loop device
over a file on a FUSE file system (bindfs). While bindfs is stopped (SIGSTOP) the loop
device's writes wait for it, and with dirty data on the ext4 so does every sync(2) on the
machine: sync is global, so a daemon inside a container, or the host's, is held in it
exactly as on a stalled disk, SIGKILL pending and all, until the stall ends.

Each stall is short and always ends: resumed (SIGCONT) when its time is up or its block
ends, whichever comes first. Should the run be killed meanwhile, bindfs goes with the
entry's PID namespace (tests/contained) and its end aborts the FUSE connection, which
fails the waiting writes and ends every sync; the mounts go with the entry's mount
namespace, the loop device (autoclear) with its mount."""

import contextlib
import os
import pathlib
import shutil
import signal
import subprocess
import threading

from harness.process import run, wait_for


class Disk:
    def __init__(self, fuse, mount):
        self.fuse, self.mount = fuse, mount
        self.lock = threading.Lock()

    def resume(self):
        with self.lock, contextlib.suppress(ProcessLookupError):
            os.kill(self.fuse.pid, signal.SIGCONT)

    @contextlib.contextmanager
    def stalled(self, seconds):
        """The disk stalled for `seconds` (from now, or until the block ends if that is
        sooner), with data of its own dirty: every sync(2) begun meanwhile waits for it."""
        with open(self.mount / "dirty", "wb") as f:
            f.write(os.urandom(1 << 20))
        os.kill(self.fuse.pid, signal.SIGSTOP)
        timer = threading.Timer(seconds, self.resume)
        timer.start()
        try:
            yield self
        finally:
            timer.cancel()
            self.resume()


def sync_is_held():
    """Whether a sync(2) begun now would wait: run in a thread, given a second."""
    done = threading.Event()
    threading.Thread(target=lambda: (os.sync(), done.set()), daemon=True).start()
    return not done.wait(1)


@contextlib.contextmanager
def stallable_disk(workdir):
    """A Disk in `workdir` (made there and gone on the way out); skips where FUSE or loop
    devices cannot be had."""
    import pytest
    if not shutil.which("bindfs") or not os.path.exists("/dev/fuse"):
        pytest.skip("needs bindfs and /dev/fuse for a disk that stalls")
    top = pathlib.Path(workdir) / "stallable"
    lower, upper, mount = top / "lower", top / "fuse", top / "ext4"
    for d in (lower, upper, mount):
        d.mkdir(parents=True)
    fuse = subprocess.Popen(["bindfs", "-f", str(lower), str(upper)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    mounted = False
    try:
        assert wait_for(lambda: os.path.ismount(upper) or fuse.poll() is not None, timeout=30) and \
            fuse.poll() is None, "bindfs did not mount"
        image = upper / "disk.img"
        with open(image, "wb") as f:
            f.truncate(64 << 20)
        result = run("mkfs.ext4", "-q", "-F", str(image), timeout=120)
        assert result.returncode == 0, result.stderr
        result = run("mount", "-o", "loop", str(image), str(mount), timeout=60)
        if result.returncode != 0:
            pytest.skip(f"no loop device to be had: {result.stderr}")
        mounted = True
        yield Disk(fuse, mount)
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.kill(fuse.pid, signal.SIGCONT)
        if mounted:
            run("umount", str(mount), timeout=120)
        if fuse.poll() is None:
            run("umount", str(upper), timeout=60)
        with contextlib.suppress(subprocess.TimeoutExpired):
            fuse.wait(timeout=30)
        if fuse.poll() is None:
            fuse.kill()
            fuse.wait()
        shutil.rmtree(top, ignore_errors=True)
