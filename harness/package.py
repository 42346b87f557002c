"""The Debian package, made as a user makes it: dpkg-buildpackage in a copy of the source
tree, which it writes its results beside; and Debian's checker, lintian, on it."""

import re
import subprocess
import tempfile

from harness.mirror import arch
from harness.paths import PATH
from harness.process import run
from harness.source import PACKAGE_VERSION, changelog_fields, copy_source, signature


def add_changelog_entry(tree, version):
    """A newer entry on top of debian/changelog, as a rebuild for `version` would add; its
    maintainer and date are the previous newest entry's, so that the timestamps stay the
    same."""
    maintainer, date = changelog_fields(tree, "Maintainer", "Date")
    changelog = tree / "debian" / "changelog"
    changelog.write_text(f"corvel ({version}) unstable; urgency=medium\n\n"
                         f"  * Rebuilt as {version}.\n\n{signature(maintainer, date)}\n\n{changelog.read_text()}")


def debian_package(out, *args, version=None):
    """Builds the package from a copy of the source under `out` with dpkg-buildpackage and
    the given arguments (-b: the binary packages only; none: the source package too), with
    a newer changelog entry for `version` if given. Returns the directory holding the
    results and the build's output."""
    tree = copy_source(out / "corvel")
    if version:
        add_changelog_entry(tree, version)
    env = {"PATH": PATH, "LC_ALL": "C.UTF-8", "HOME": str(out)}
    result = subprocess.run(["dpkg-buildpackage", "-us", "-uc", *args], cwd=tree, env=env,
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    return out, result.stdout + result.stderr


def deb(results, version=PACKAGE_VERSION, package="corvel", target=None):
    """The binary package `package` of `version` for the Debian architecture `target`
    (None: the machine's own) among a build's results."""
    path = results / f"{package}_{version.split(':')[-1]}_{target or arch()}.deb"
    assert path.is_file(), sorted(p.name for p in results.iterdir())
    return path


def lintian(changes):
    """Debian's checker on the packages a .changes file lists: (its status with
    --fail-on error,warning, its error and warning lines, all it printed)."""
    # lintian leaves cache files in its TMPDIR: give it one of its own.
    with tempfile.TemporaryDirectory(prefix="corvel-lintian-") as tmp:
        result = run("lintian", "--fail-on", "error,warning", str(changes), env={"LC_ALL": "C.UTF-8", "TMPDIR": tmp})
    findings = [line for line in result.stdout.splitlines() if re.match(r"[EW]: ", line)]
    return result.returncode, findings, result.stdout + result.stderr
