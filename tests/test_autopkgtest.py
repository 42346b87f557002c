"""The package's own as-installed test (debian/tests), run by autopkgtest in a fresh
bookworm root: the daemon runs after installation and syncs at the interval of
/etc/default/corvel."""

import contextlib
import os
import signal
import subprocess

from conftest import needs, needs_root_for

from harness.namespace import private_mounts
from harness.process import processes, wait_for
from harness.scratch import scratch_dir
from harness import debroot
from harness.deadline import remaining
from harness.package import deb, debian_package
from harness.source import PACKAGE_VERSION as VERSION, copy_source
from harness.paths import PATH
TOOLS = ("autopkgtest", "autopkgtest-virt-chroot", "debootstrap", "dpkg-buildpackage")

pytestmark = [
    needs_root_for("a chroot, and the daemon needs uid 0"),
    needs(*TOOLS),
]


def processes_rooted_in(root):
    return list(processes(lambda pid, stat: os.readlink(f"/proc/{pid}/root") == str(root)))


def test_autopkgtest_passes_in_a_fresh_root():
    # The chroot server on a throw-away root: it needs no set-up on the machine (schroot
    # and the unshare server do), and the root, its mounts (in a mount namespace of their
    # own) and every process started in it (in a PID namespace of their own) go at the end.
    namespace = private_mounts()
    with scratch_dir("corvel-autopkgtest-") as work:
        (work / "build").mkdir()
        package = deb(debian_package(work / "build", "-b")[0], VERSION)
        source = copy_source(work / "source")
        root = debroot.unpack(work / "root")
        out = work / "out"
        try:
            result = subprocess.run(
                [*debroot.entered(root, namespace),
                 # The package's test waits as long as its daemon makes progress: autopkgtest
                 # ends it within what the entry has left, and says so.
                 "autopkgtest", "--output-dir", str(out), "--setup-commands", "apt-get update",
                 f"--timeout-test={int(remaining(10000))}",
                 str(package), str(source), "--", "chroot", str(root)],
                capture_output=True, text=True, env={"PATH": PATH, "LC_ALL": "C.UTF-8"})
        finally:
            left = processes_rooted_in(root)
            for pid in left:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
            wait_for(lambda: not processes_rooted_in(root), timeout=10)
        assert result.returncode == 0, (result.stdout + result.stderr)[-5000:]
        summary = (out / "summary").read_text()
        assert summary.split() == ["daemon-syncs", "PASS"], summary
        log = (out / "log").read_text()
        assert 'daemon: pid' in log and 'CORVEL_ARGS="-S -s 5"' in log, log[-3000:]
        assert left == [], f"processes left in the root: {left}"
