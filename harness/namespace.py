"""Mounts where no one else sees them: what a root lacks for that, and the command prefixes
that make them. For the tests: where the machine cannot, the test skips (pytest takes
unittest.SkipTest as a skip) and says why."""

import contextlib
import functools
import os
import pathlib
import shutil
import socket
import subprocess
import unittest

NOT_A_MOUNT = "/ is not a mount point"


@functools.cache
def plain_chroot_limits():
    """What this root lacks that a real one has, as a plain chroot does: '/' as a mount
    point, and user namespaces. Empty on a machine, a VM or a container."""
    lacks = []
    with contextlib.suppress(OSError):
        mounts = pathlib.Path("/proc/self/mountinfo").read_text().splitlines()
        if not any(line.split()[4] == "/" for line in mounts):
            lacks.append(NOT_A_MOUNT)
    if shutil.which("unshare") and subprocess.run(["unshare", "--user", "true"], capture_output=True).returncode:
        lacks.append("no user namespaces")
    return lacks


def private_mounts():
    """`unshare --mount` and its options, for a test that mounts things where no one else
    sees them. unshare makes every mount private first, which needs "/" to be a mount
    point; in a plain chroot the test skips and says why."""
    if NOT_A_MOUNT in plain_chroot_limits():
        raise unittest.SkipTest("needs a real root file system, not a plain chroot (/ is not a mount point, so "
                                "mounts cannot be made private): run the suite on a machine, a VM or a container")
    return ["unshare", "--mount"]


def private_dev(setup=""):
    """A command prefix: the rest runs in a new mount namespace whose /dev is an empty
    tmpfs, after the shell commands `setup` (each ending in &&) have run there."""
    script = f'mount -t tmpfs -o mode=755 corvel-test /dev && {setup} exec "$@"'
    return [*private_mounts(), "--", "sh", "-c", script, "sh"]


@contextlib.contextmanager
def private_log(path, setup=""):
    """A datagram socket bound at `path` that stands in for the system logger, and a command
    prefix (private_dev) under which the rest finds it at /dev/log; yields (socket, prefix).
    The socket is closed on the way out. A socket's path holds at most 107 bytes, which a
    deep TMPDIR outgrows: it is bound through its directory's descriptor (a short path to
    the same place), and the daemon reaches it through /dev/log, whose link may be long."""
    path = pathlib.Path(path)
    log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    directory = os.open(path.parent, os.O_PATH | os.O_DIRECTORY)
    try:
        with log:
            log.bind(f"/proc/self/fd/{directory}/{path.name}")
            yield log, private_dev(f"ln -s {path} /dev/log && {setup}")
    finally:
        os.close(directory)
