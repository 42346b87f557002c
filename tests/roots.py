"""Makes (or finds made) one of the cached roots that several ctest entries share: run by
the set-up entry of that root (tests/CMakeLists.txt, a CTest fixture), before any entry
that needs it, so that making it (minutes of debootstrap, or of software emulation for a
foreign root) has a limit of its own and no entry's own limit is spent on it. The entries
still make what they need themselves when run alone, through the same calls.

    python3 tests/roots.py NAME

NAME is one of ROOTS; it exits with SKIPPED where its entries would skip (not root, a
tool missing)."""

import os
import pathlib
import shutil
import sys
import tempfile
import time

from harness import container, debroot, rootbuild

SKIPPED = 77  # the set-up entries' SKIP_RETURN_CODE


def vm_package_root(arch):
    from test_vm_package import KERNELS, ROOT_PACKAGES, missing_tools

    kernel = KERNELS[arch]
    return missing_tools(kernel), lambda: debroot.foreign_root(kernel, include=ROOT_PACKAGES)


def cross_package(arch):
    def make():
        with tempfile.TemporaryDirectory(prefix=f"corvel-root-{arch}-") as out:
            return rootbuild.cross_deb(arch, pathlib.Path(out))

    return [t for t in ("debootstrap",) if shutil.which(t) is None], make


def host_root(make):
    return [t for t in ("debootstrap",) if shutil.which(t) is None], make


# name: (what is missing for it, what makes it)
ROOTS = {
    # piuparts', autopkgtest's and build_deps' minimal root, with its tarball.
    "minbase": lambda: host_root(debroot.tarball),
    **{init: (lambda init=init: host_root(lambda: container.base_root(init)))
       for init in ("systemd", "sysvinit", "openrc")},
    # The cross root of each architecture, and the package built in it (cross_deb's and
    # vm_package's).
    **{f"cross-{arch}": (lambda arch=arch: cross_package(arch)) for arch in ("arm64", "armhf", "i386")},
    # The Debian system a vm_package guest boots, its second stage run under emulation.
    **{f"guest-{arch}": (lambda arch=arch: vm_package_root(arch)) for arch in ("arm64", "armhf")},
}


def main(name):
    if os.geteuid() != 0:
        print(f"{name}: not made, needs root (debootstrap, chroot)")
        return SKIPPED
    missing, make = ROOTS[name]()
    if missing:
        print(f"{name}: not made, needs {', '.join(missing)} (see .ci/packages)")
        return SKIPPED
    started = time.monotonic()
    made = make()
    print(f"{name}: {made} ({time.monotonic() - started:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
