"""The project as a distribution installs it: the staged install of a build, and the Debian
package, made as a user makes it (dpkg-buildpackage in a copy of the source tree, which it
writes its results beside)."""

import os
import pathlib
import re
import shutil
import subprocess

from harness.mirror import arch
from harness.process import run

SOURCE = pathlib.Path(os.environ.get("CORVEL_SOURCE") or pathlib.Path(__file__).resolve().parent.parent)
BUILD = pathlib.Path(os.environ.get("CORVEL_BUILD") or SOURCE / "build")
BINARY = pathlib.Path(os.environ.get("CORVEL") or BUILD / "corvel")  # the daemon under test
# What is not source: build directories, caches, version control (as debian/source/options).
NOT_SOURCE = shutil.ignore_patterns(".git", "build*", "obj-*", "__pycache__", ".pytest_cache")
# The package's version: the newest changelog entry's.
PACKAGE_VERSION = re.match(r"corvel \(([^)]+)\)", (SOURCE / "debian" / "changelog").read_text()).group(1)


def staged_install(dest, prefix, build=BUILD):
    result = run("cmake", "--install", str(build), "--prefix", prefix, env={"DESTDIR": str(dest)})
    assert result.returncode == 0, result.stderr
    return dest / prefix.lstrip("/")


def copy_source(dest):
    """A copy of the source tree at `dest` (which must not exist yet)."""
    shutil.copytree(SOURCE, dest, ignore=NOT_SOURCE, symlinks=True)
    return dest


def add_changelog_entry(tree, version):
    """A newer entry on top of debian/changelog, as a rebuild for `version` would add; its
    date is the previous newest entry's, so that the timestamps stay the same."""
    changelog = tree / "debian" / "changelog"
    text = changelog.read_text()
    signature = re.search(r"^ -- .*$", text, re.M).group(0)
    changelog.write_text(f"corvel ({version}) unstable; urgency=medium\n\n"
                         f"  * Rebuilt as {version}.\n\n{signature}\n\n{text}")


def debian_package(out, *args, version=None):
    """Builds the package from a copy of the source under `out` with dpkg-buildpackage and
    the given arguments (-b: the binary packages only; none: the source package too), with
    a newer changelog entry for `version` if given. Returns the directory holding the
    results and the build's output."""
    tree = copy_source(out / "corvel")
    if version:
        add_changelog_entry(tree, version)
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C.UTF-8", "HOME": str(out)}
    result = subprocess.run(["dpkg-buildpackage", "-us", "-uc", *args], cwd=tree, env=env,
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    return out, result.stdout + result.stderr


def deb(results, version=PACKAGE_VERSION, package="corvel"):
    """The binary package `package` of `version` among a build's results."""
    path = results / f"{package}_{version.split(':')[-1]}_{arch()}.deb"
    assert path.is_file(), sorted(p.name for p in results.iterdir())
    return path
