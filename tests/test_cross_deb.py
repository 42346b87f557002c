"""The package for another architecture, built on this machine by the README's one line as
root at the top of the source tree, in a fresh root (the foreign architecture added there,
never on the machine): it is left above the source tree, Debian's checker finds nothing
wrong in it, a second build elsewhere gives the same bytes, and its daemon is built for
that architecture's processor and needs only the C library."""

import re
import shutil
import subprocess

import pytest

from harness.build import PACKAGE_VERSION as VERSION, cross_build, cross_deb, cross_line, deb, lintian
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
    """For one architecture: the root's /build after the README's line and a second build
    elsewhere, and the architecture."""
    target = request.param
    with scratch_dir(f"corvel-cross-{target}-") as work:
        results, result = cross_build(target, work, f"/build/{AGAIN}/corvel")
        assert result.returncode == 0, f"{cross_line(target)}\n{(result.stdout + result.stderr)[-5000:]}"
        yield results, target


def test_readme_line_leaves_the_package_above_the_source_tree(built):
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
