"""The package for another architecture, built on this machine by `tools/deb ARCH` as root,
in a fresh root (the foreign architecture added there,
never on the machine): it is left above the source tree, Debian's checker finds nothing
wrong in it, a second build elsewhere gives the same bytes, and its daemon is built for
that architecture's processor and needs only the C library. `tools/deb --undo ARCH`, which
undoes what the build added, takes the architecture and its cross compilers off again, and
nothing of the base system with them; given the machine's own architecture, it refuses in
one line and removes nothing."""

import re
import shlex
import shutil
import subprocess

import pytest

from harness import debroot
from harness.package import deb, lintian
from harness.rootbuild import DEB_SCRIPT, cross_build, cross_deb, cross_root, in_fresh_root
from harness.source import PACKAGE_VERSION as VERSION, SOURCE
from harness.mirror import arch
from harness.process import is_root
from harness.scratch import scratch_dir

TOOLS = ("debootstrap", "lintian", "readelf")

pytestmark = [
    pytest.mark.skipif(not is_root, reason="needs root (a chroot): run the suite as root"),
    pytest.mark.skipif(any(shutil.which(t) is None for t in TOOLS),
                       reason=f"needs {', '.join(TOOLS)} (see .ci/packages)"),
]

# (Debian architecture, the machine readelf -h names, what the daemon may need at run time:
# the C library and, where the stack protector's guard lives there, its dynamic loader)
TARGETS = {
    "arm64": ("AArch64", ["ld-linux-aarch64.so.1", "libc.so.6"]),
    "armhf": ("ARM", ["ld-linux-armhf.so.3", "libc.so.6"]),
    "i386": ("Intel 80386", ["libc.so.6"]),
}
AGAIN = "somewhere/else"  # under /build: the second build's, at a path of another length


def run(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True, check=True).stdout


@pytest.fixture(scope="module", params=sorted(TARGETS))
def built(request):
    """For one architecture: the root's /build after tools/deb and a second build
    elsewhere, and the architecture."""
    target = request.param
    with scratch_dir(f"corvel-cross-{target}-") as work:
        results, result = cross_build(target, work, f"/build/{AGAIN}/corvel")
        assert result.returncode == 0, f"{DEB_SCRIPT} {target}\n{(result.stdout + result.stderr)[-5000:]}"
        yield results, target


def test_build_leaves_the_package_above_the_source_tree(built):
    results, target = built
    package = deb(results, target=target)
    fields = {k: run("dpkg-deb", "--field", str(package), k).strip() for k in ("Package", "Version", "Architecture")}
    assert fields == {"Package": "corvel", "Version": VERSION, "Architecture": target}
    assert re.fullmatch(r"libc6 \(>= [0-9.]+\)", run("dpkg-deb", "--field", str(package), "Depends").strip())


def test_lintian_finds_no_error_or_warning_in_source_or_binary(built):
    results, target = built
    changes = results / AGAIN / f"corvel_{VERSION}_{target}.changes"
    assert f"corvel_{VERSION}.dsc" in changes.read_text(), "the source package is checked too"
    status, findings, said = lintian(changes)
    assert (status, findings) == (0, []), said


def test_packages_are_the_same_bytes_from_any_build_path(built, workdir):
    results, target = built
    again = results / AGAIN
    products = [deb(results, target=target).name, deb(results, package="corvel-dbgsym", target=target).name]
    assert [name for name in products if (results / name).read_bytes() != (again / name).read_bytes()] == []
    # The harness's package for the guests is the same build.
    assert cross_deb(target, workdir).read_bytes() == (results / products[0]).read_bytes()


def test_daemon_is_for_the_architecture_and_needs_only_the_c_library(built, workdir):
    results, target = built
    machine, needed = TARGETS[target]
    run("dpkg-deb", "--extract", str(deb(results, target=target)), str(workdir))
    daemon = str(workdir / "usr/sbin/corvel")
    assert re.search(r"^\s*Machine:\s+(.*)$", run("readelf", "-h", daemon), re.M).group(1) == machine
    dynamic = run("readelf", "-d", daemon)
    assert sorted(re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dynamic)) == needed


def installed(admin=None):
    """The command that lists the packages installed, one a line: in the root whose dpkg
    database is `admin`, or where it runs."""
    return ["dpkg-query", *([f"--admindir={admin}"] if admin else []), "-W", "-f", "${binary:Package}\\n"]


def undo_in_cross_root(target, arch, workdir):
    """`tools/deb --undo ARCH`, run where the build for `target` has run (a fresh copy of the cached root it set up): (its status, the line and what it
    said, the architecture's triplet, the foreign architectures left, the packages left)."""
    undo = f"cd /build/corvel && {DEB_SCRIPT} --undo {shlex.quote(arch)}"
    script = (f"triplet=$(dpkg-architecture -a{target} -qDEB_HOST_GNU_TYPE 2>/dev/null) && "
              f"{{ {undo}; }} >&2; echo $?; "
              f"echo $triplet; echo $(dpkg --print-foreign-architectures); {' '.join(map(shlex.quote, installed()))}")
    _, result = in_fresh_root(cross_root(target), workdir, script, {"corvel": SOURCE})
    assert result.returncode == 0, f"{undo}\n{(result.stdout + result.stderr)[-5000:]}"
    status, triplet, foreign, *left = result.stdout.splitlines()
    return int(status), (undo, result.stderr[-5000:]), triplet, foreign, left


def test_undo_leaves_the_machines_own_architecture_alone(workdir):
    status, said, _, foreign, left = undo_in_cross_root("i386", arch(), workdir)
    # Refused before apt is asked, in one line: its resolver may not always save the system.
    assert status != 0 and said[1] == f"tools/deb: {arch()} is this machine's own architecture: nothing to undo\n", said
    assert foreign == "i386" and "crossbuild-essential-i386" in left, said
    before = run(*installed(cross_root("i386") / "var" / "lib" / "dpkg")).split()
    assert sorted(set(before) - set(left)) == [], said


@pytest.mark.parametrize("target", sorted(TARGETS))
def test_undo_takes_the_architecture_and_its_cross_compilers_off(target, workdir):
    status, said, triplet, foreign, left = undo_in_cross_root(target, target, workdir)
    assert status == 0, said
    assert triplet and foreign == "", f"the architectures dpkg still has besides its own: {foreign}"
    cross = [p for p in left if p.endswith((f":{target}", "-cross")) or triplet in p or p.startswith("crossbuild-")]
    assert cross == [], "left of the cross build"
    base = run(*installed(debroot.root() / "var" / "lib" / "dpkg")).split()
    assert sorted(set(base) - set(left)) == [], "packages of the base system that the line removed"
