"""piuparts, Debian's own installation tester, on the package: installed, removed and
purged in a fresh bookworm root with nothing left behind, and upgraded from the release
before it with the same result."""

import shutil
import subprocess

from conftest import needs, needs_root_for

from harness.namespace import private_mounts
from harness.scratch import scratch_dir
from harness import debroot
from harness.package import deb, debian_package
from harness.source import PACKAGE_VERSION as VERSION
from harness.mirror import KEYRING, machine_mirror
from harness.paths import PATH

TOOLS = ("piuparts", "debootstrap", "dpkg-buildpackage", "dpkg-scanpackages", "apt-ftparchive")

pytestmark = [
    needs_root_for("piuparts and debootstrap chroot"),
    needs(*TOOLS),
]


def test_piuparts_installs_upgrades_removes_and_purges_cleanly():
    namespace = private_mounts()  # piuparts' own mounts in its chroot go with the namespace
    with scratch_dir("corvel-piuparts-") as work:
        # The release before: the package as it is; the one under test: a rebuild above it.
        (work / "old").mkdir()
        (work / "new").mkdir()
        old = deb(debian_package(work / "old", "-b")[0], VERSION)
        newer = VERSION + "+rebuilt1"
        new = deb(debian_package(work / "new", "-b", version=newer)[0], newer)
        # The older one in a repository of its own, which piuparts installs from before
        # upgrading to the one under test.
        repo = work / "repo"
        repo.mkdir()
        shutil.copy(old, repo)
        with open(repo / "Packages", "w") as packages:
            subprocess.run(["dpkg-scanpackages", "."], cwd=repo, stdout=packages, stderr=subprocess.DEVNULL,
                           check=True)
        with open(repo / "Release", "w") as release:
            subprocess.run(["apt-ftparchive", "release", "."], cwd=repo, stdout=release, check=True)
        (work / "tmp").mkdir()
        log = work / "piuparts.log"
        result = subprocess.run(
            [*namespace, "--", "piuparts", "--distribution", debroot.SUITE, "--mirror", machine_mirror(),
             "--keyring", KEYRING, "--basetgz", str(debroot.tarball()), "--tmpdir", str(work / "tmp"),
             "--bindmount", str(repo), "--extra-repo", f"deb [trusted=yes] file://{repo} ./",
             "--log-file", str(log), str(new)],
            capture_output=True, text=True, env={"PATH": PATH, "LC_ALL": "C.UTF-8"})
        text = log.read_text() if log.exists() else result.stdout + result.stderr
        assert result.returncode == 0, text[-5000:]
        # Both of piuparts' tests ran, the upgrade from the older package included.
        for verdict in ("PASS: Installation and purging test.", "PASS: Installation, upgrade and purging tests.",
                        f"Unpacking corvel ({newer}) over ({VERSION})"):
            assert verdict in text, text[-5000:]
