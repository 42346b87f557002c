"""The project as a distribution installs it: the staged install of a build."""

import os
import pathlib

from harness.container import run

SOURCE = pathlib.Path(os.environ.get("CORVEL_SOURCE") or pathlib.Path(__file__).resolve().parent.parent)
BUILD = pathlib.Path(os.environ.get("CORVEL_BUILD") or SOURCE / "build")


def staged_install(dest, prefix, build=BUILD):
    result = run("cmake", "--install", str(build), "--prefix", prefix, env={"DESTDIR": str(dest)})
    assert result.returncode == 0, result.stderr
    return dest / prefix.lstrip("/")
