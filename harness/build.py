"""The project as its users get it: the staged install of a build, and the Debian package
made by Debian's own tools from a copy of the source tree."""

import os
import pathlib
import re
import shutil

from harness.container import run

SOURCE = pathlib.Path(os.environ.get("CORVEL_SOURCE") or pathlib.Path(__file__).resolve().parent.parent)
BUILD = pathlib.Path(os.environ.get("CORVEL_BUILD") or SOURCE / "build")


def staged_install(dest, prefix, build=BUILD):
    result = run("cmake", "--install", str(build), "--prefix", prefix, env={"DESTDIR": str(dest)})
    assert result.returncode == 0, result.stderr
    return dest / prefix.lstrip("/")


def debian_package(out):
    """The binary package, built by `dpkg-buildpackage -b` in a copy of the source (the
    build leaves its files beside the tree it builds)."""
    out = pathlib.Path(out)
    tree = out / "corvel"
    shutil.copytree(SOURCE, tree, ignore=shutil.ignore_patterns("build*", ".git", "__pycache__", ".pytest_cache"))
    result = run("dpkg-buildpackage", "-b", "-us", "-uc", cwd=tree, timeout=600)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    debs = sorted(out.glob("corvel_*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


def rebuilt_package(deb, out, suffix="+rebuilt1"):
    """The same package as a later release would be: the same files, a higher version."""
    out = pathlib.Path(out)
    tree = out / "tree"
    assert run("dpkg-deb", "--raw-extract", str(deb), str(tree)).returncode == 0
    control = tree / "DEBIAN" / "control"
    version = re.search(r"^Version: (.*)$", control.read_text(), re.M).group(1)
    control.write_text(re.sub(r"^Version: .*$", f"Version: {version}{suffix}", control.read_text(), flags=re.M))
    again = out / f"corvel_{version}{suffix}.deb"
    result = run("dpkg-deb", "--root-owner-group", "--build", str(tree), str(again))
    assert result.returncode == 0, result.stderr
    shutil.rmtree(tree)
    return again
