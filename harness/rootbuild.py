"""Builds in fresh copies of the cached Debian roots (harness.debroot), so that nothing is
added to the machine's dpkg or apt: the package for another architecture as tools/deb
builds it, and whatever else a caller runs there (the release's builds)."""

import pathlib
import shlex
import shutil
import subprocess
import tempfile

from harness import debroot
from harness.namespace import private_mounts
from harness.paths import PATH
from harness.source import PACKAGE_VERSION, SOURCE, not_source, source_state

# The script that builds the package, as users run it (tools/deb), and what it reads to set
# a machine up for the build: the roots it has set up are named by these.
DEB_SCRIPT = "tools/deb"
DEB_SETUP_READS = ("debian/control", DEB_SCRIPT)


def cross_root(target, then=None):
    """The cached root for `target` in which `tools/deb --tools TARGET` has installed all
    the build needs (then the shell commands `then`, if given), so that `tools/deb TARGET`
    run there again only builds. For the machine's own architecture too."""
    setup = f"sh {DEB_SCRIPT} --tools {shlex.quote(target)}" + (f" && {then}" if then else "")
    return debroot.cross_root(target, setup, {path: (SOURCE / path).read_text() for path in DEB_SETUP_READS})


def in_fresh_root(lower, work, script, trees=None, network=False):
    """The shell `script` run as root in a fresh overlay over the cached root `lower`, made
    in the new directory `work`, with a copy of each source tree of `trees` ({place under
    /build: tree}); with `network`, the machine's resolv.conf for it. The one runner of the
    overlay roots: (the root's /build as the host keeps it once the copy is gone, the
    subprocess result)."""
    top = work / "root"
    top.mkdir(parents=True)
    build = work / "root.upper" / "build"
    build.mkdir(parents=True, exist_ok=True)
    for place, tree in (trees or {}).items():
        shutil.copytree(tree, build / place, ignore=not_source(tree), symlinks=True)
    if network:
        (build.parent / "etc").mkdir(exist_ok=True)
        shutil.copy("/etc/resolv.conf", build.parent / "etc" / "resolv.conf")
    env = {"PATH": PATH, "LC_ALL": "C.UTF-8", "HOME": "/root", "DEBIAN_FRONTEND": "noninteractive"}
    result = subprocess.run([*debroot.entered(top, private_mounts(), lower=lower), "chroot", str(top),
                             "sh", "-c", script], capture_output=True, text=True, env=env)
    return build, result


def cross_build(target, work, elsewhere=None):
    """`tools/deb TARGET`, run as a user runs it, in a fresh copy of the cached root for
    `target` (made in `work`) at the top of a copy of the source, /build/corvel. With
    `elsewhere`, a directory such as /build/somewhere/else, a second copy of the source
    there is then built in the same root, the source package too (`dpkg-buildpackage -a
    TARGET -us -uc`). Returns the root's /build as it stays on the host once the copy is
    gone, and the subprocess result."""
    trees = {"corvel": SOURCE}
    script = f"cd /build/corvel && {DEB_SCRIPT} {shlex.quote(target)}"
    if elsewhere:
        trees[elsewhere.removeprefix("/build/")] = SOURCE
        script += f" && cd {shlex.quote(elsewhere)} && dpkg-buildpackage -a {shlex.quote(target)} -us -uc"
    return in_fresh_root(cross_root(target), work, script, trees, network=True)


def cross_deb(target, out):
    """The package for the Debian architecture `target` as tools/deb builds it on this
    machine, copied into the directory `out`: its path. Built in a fresh copy of the
    cached root for `target` and kept beside the roots for this state of the source (and
    of that root), so that only a change makes it again."""
    made = cross_root(target)
    name = f"corvel_{PACKAGE_VERSION.split(':')[-1]}_{target}.deb"
    kept = debroot.CACHE / "debs" / f"{target}-{source_state()}-{made.name}" / name
    with debroot.locked(f"deb-{target}"):
        if not kept.is_file():
            with tempfile.TemporaryDirectory(prefix=f"corvel-cross-{target}-") as work:
                results, result = cross_build(target, pathlib.Path(work))
                if result.returncode != 0 or not (results / name).is_file():
                    raise RuntimeError(f"building for {target}: {(result.stdout + result.stderr)[-3000:]}")
                for old in kept.parent.parent.glob(f"{target}-*"):
                    shutil.rmtree(old)
                kept.parent.mkdir(parents=True)
                shutil.copy2(results / name, kept.with_suffix(".partial"))
                kept.with_suffix(".partial").rename(kept)
    out.mkdir(parents=True, exist_ok=True)
    shutil.copy2(kept, out / name)
    return out / name
