"""The source package's build dependencies are all a fresh bookworm root needs: there,
`tools/deb`, run as a user runs it (`apt-get build-dep ./ && dpkg-buildpackage -b -us -uc`),
makes the package, and `apt install` installs it."""

import fcntl
import subprocess

from conftest import needs, needs_root_for

from harness.namespace import private_mounts
from harness.scratch import scratch_dir
from harness import debroot
from harness.rootbuild import DEB_SCRIPT
from harness.source import PACKAGE_VERSION, copy_source
from harness.mirror import arch
from harness.paths import PATH

TOOLS = ("debootstrap",)

pytestmark = [
    needs_root_for("a chroot"),
    needs(*TOOLS),
]


def test_build_dependencies_suffice_in_a_fresh_root():
    namespace = private_mounts()
    # The packages apt downloads are kept between runs, beside the root's tarball.
    archives = debroot.CACHE / "archives"
    (archives / "partial").mkdir(parents=True, exist_ok=True)
    with scratch_dir("corvel-build-deps-") as work:
        root = debroot.unpack(work / "root")
        (root / "build").mkdir()
        copy_source(root / "build" / "corvel")
        build = f"cd /build/corvel && {DEB_SCRIPT} && apt install ../corvel_*_{arch()}.deb"
        # apt does not wait for the download directory another run's apt holds: the runs
        # that share it take turns.
        with open(debroot.CACHE / "archives.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            result = subprocess.run([*debroot.entered(root, namespace, [(archives, "/var/cache/apt/archives")]),
                                     "chroot", str(root), "sh", "-c", build], capture_output=True, text=True,
                                    env={"PATH": PATH, "LC_ALL": "C.UTF-8",
                                         "DEBIAN_FRONTEND": "noninteractive"})
        assert result.returncode == 0, (result.stdout + result.stderr)[-5000:]
        built = sorted(p.name for p in (root / "build").glob("*.deb"))
        assert built == sorted(f"{name}_{PACKAGE_VERSION}_{arch()}.deb" for name in ("corvel", "corvel-dbgsym"))
        installed = (root / "var/lib/dpkg/status").read_text()
        assert "Package: corvel\nStatus: install ok installed\n" in installed
        assert "Package: corvel-dbgsym\n" not in installed
