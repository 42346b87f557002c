"""A fresh Debian 12 root, as debootstrap makes it from the machine's own mirror, kept as
a tarball under the user's cache (never in the tree) for the tests that install the
package into a root of its own: piuparts, autopkgtest."""

import fcntl
import os
import pathlib
import shlex
import shutil
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "vm"))
from debian import KEYRING, machine_mirror  # noqa: E402

CACHE = pathlib.Path(os.environ.get("XDG_CACHE_HOME") or pathlib.Path.home() / ".cache") / "corvel-debroot"
SUITE = "bookworm"


def arch():
    return subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True,
                          text=True).stdout.strip()


def base_tarball():
    """The tarball of a minimal bookworm root for this machine's architecture, made once;
    runs that share the cache wait for each other. The root's apt sources name the mirror."""
    CACHE.mkdir(parents=True, exist_ok=True)
    tarball = CACHE / f"{SUITE}-{arch()}.tar.gz"
    with open(CACHE / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if tarball.exists():
            return tarball
        root = CACHE / f"{SUITE}-{arch()}.root"
        partial = tarball.with_name(tarball.name + ".partial")
        # debootstrap mounts /proc and /sys in the root while it works: in a mount
        # namespace of its own, they cannot be left behind.
        script = ('rm -rf --one-file-system "$1" && '
                  'debootstrap --variant=minbase --keyring="$2" "$3" "$1" "$4" && '
                  'tar --numeric-owner --exclude="./var/cache/apt/archives/*.deb" -C "$1" -czf "$5" .; status=$?; '
                  'rm -rf --one-file-system "$1"; exit $status')
        result = subprocess.run(["unshare", "--mount", "--", "sh", "-c", script, "sh", str(root), KEYRING, SUITE,
                                 machine_mirror(), str(partial)], capture_output=True, text=True)
        if result.returncode != 0:
            partial.unlink(missing_ok=True)
            raise RuntimeError("debootstrap failed: " + (result.stdout + result.stderr)[-3000:])
        partial.rename(tarball)
        return tarball


def unpack(root):
    """A fresh root at `root` (a new directory), able to reach the mirror."""
    root.mkdir()
    subprocess.run(["tar", "--numeric-owner", "-xzf", str(base_tarball()), "-C", str(root)], check=True)
    shutil.copy("/etc/resolv.conf", root / "etc/resolv.conf")
    return root


def entered(root, private_mounts, binds=()):
    """A command prefix that runs a command (on the host, as for autopkgtest's chroot
    server, or chrooted by the command itself) with the root's /dev, /proc and /sys
    mounted and each (host directory, directory in the root) of `binds` bound, in mount and
    PID namespaces of its own: the mounts and every process started there go with it.
    `private_mounts` is the unshare command for private mounts (conftest's)."""
    mounts = [f"mount --rbind /dev {shlex.quote(str(root / 'dev'))}",
              f"mount -t proc proc {shlex.quote(str(root / 'proc'))}",
              f"mount -t sysfs sysfs {shlex.quote(str(root / 'sys'))}"]
    mounts += [f"mount --bind {shlex.quote(str(host))} {shlex.quote(str(root / inside.lstrip('/')))}"
               for host, inside in binds]
    return [*private_mounts, "--pid", "--fork", "--kill-child", "--", "sh", "-c",
            " && ".join(mounts) + ' && exec "$@"', "sh"]
