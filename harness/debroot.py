"""Fresh Debian 12 roots, as debootstrap makes them from the machine's own mirror, for
everything that installs or boots the project in a root of its own: the containers, and
piuparts, autopkgtest, the build from the build dependencies and the builds for other
architectures.

Each root is made once and kept under ~/.cache/corvel-roots (never in the tree), named by
what goes into it, so that a change of its packages makes a new one; a tarball of a root
is made from it on first use. Runs that share the cache wait for each other. Every wait
here (debootstrap, the commands run in a new root, another run's lock) ends within what is
left of the ctest entry's time (harness/deadline.py), so that a slow mirror fails with a
word on what it was doing."""

import fcntl
import hashlib
import os
import pathlib
import shlex
import shutil
import subprocess
import tempfile
import time

from harness.deadline import remaining
from harness.mirror import KEYRING, arch, machine_mirror
from harness.process import run

SUITE = "bookworm"
CACHE = pathlib.Path(os.environ.get("CORVEL_ROOT_CACHE") or
                     pathlib.Path(os.environ.get("XDG_CACHE_HOME") or pathlib.Path.home() / ".cache") /
                     "corvel-roots")
# Seconds for a second stage under software emulation on a loaded two-core machine (five
# to six minutes measured on an idle one).
SECOND_STAGE_TIMEOUT = 2000
# A dpkg setting for while a root is being made only: no fsync of each file it unpacks.
# A root half made is thrown away whole, so what a crash would lose does not matter, and
# under emulation, or beside a saturated disk, each of those waits is the slow part.
UNSAFE_IO = "etc/dpkg/dpkg.cfg.d/corvel-unsafe-io"


def unsafe_io(root, on=True):
    """Puts dpkg's setting UNSAFE_IO into the root, or with `on` false takes it out."""
    path = pathlib.Path(root) / UNSAFE_IO
    if on:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("force-unsafe-io\n")
    else:
        path.unlink(missing_ok=True)


def _in_root(root, cmd):
    """Runs cmd chrooted in root, with a /proc of its own, in a PID and mount namespace
    that take everything it started with them."""
    result = run("unshare", "--mount", "--pid", "--fork", "--kill-child", f"--mount-proc={root}/proc", "--",
                 "chroot", str(root), *cmd, env={"DEBIAN_FRONTEND": "noninteractive"}, timeout=remaining(1200))
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed in {root}: {result.stdout[-2000:]}{result.stderr[-2000:]}")


def locked(name):
    """The lock of the cached things called `name`, held until the file is closed; waited
    for while another run holds it (making the root), as long as this test may wait."""
    CACHE.mkdir(parents=True, exist_ok=True)
    lock = open(CACHE / f"{name}.lock", "w")
    deadline = time.monotonic() + remaining(float("inf"))
    while True:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return lock
        except BlockingIOError:
            if time.monotonic() > deadline:
                lock.close()
                raise TimeoutError(f"another run still holds {CACHE / name}.lock") from None
            time.sleep(0.5)


def _debootstrap(tree, include, *options):
    """debootstrap's minimal base of SUITE made in `tree` from the machine's mirror, with the
    packages `include` and its `options`. It mounts /proc and /sys in the new root while it
    works: in a mount namespace of its own, they cannot be left behind. A failure says what
    debootstrap said, on either output (its "E:" lines go to standard output), and the end of
    its log (a download's own error is only there)."""
    shutil.rmtree(tree, ignore_errors=True)
    result = run("unshare", "--mount", "--", "debootstrap", *options, "--variant=minbase", f"--keyring={KEYRING}",
                 *(["--include=" + ",".join(include)] if include else []), SUITE, str(tree),
                 machine_mirror(), timeout=remaining(1800))
    if result.returncode != 0:
        log = tree / "debootstrap" / "debootstrap.log"
        raise RuntimeError(f"{' '.join(('debootstrap', *options))} failed with status {result.returncode}:\n"
                           + (result.stdout + result.stderr)[-2000:]
                           + (log.read_text()[-2000:] if log.exists() else ""))


def root(name="minbase", include=(), then=()):
    """The cached root called `name`: debootstrap's minimal base with the packages
    `include`, then the commands `then` run in it, made on first use (a few minutes).
    Only the newest root of a name is kept."""
    key = hashlib.sha256(repr((SUITE, arch(), list(include), list(then))).encode()).hexdigest()[:12]
    path = CACHE / f"{SUITE}-{name}-{key}"
    with locked(name):
        if path.is_dir():
            return path
        partial = path.with_name(path.name + ".partial")
        _debootstrap(partial, include)
        unsafe_io(partial)
        for cmd in [*then, ["apt-get", "clean"]]:
            _in_root(partial, cmd)
        unsafe_io(partial, on=False)
        partial.rename(path)
        # Roots made for an older package list are no longer used, nor their tarballs.
        for old in CACHE.glob(f"{SUITE}-{name}-*"):
            if old.is_dir() and old != path:
                shutil.rmtree(old, ignore_errors=True)
            elif old.is_file():
                old.unlink()
        return path


def cross_root(arch, setup, files):
    """The cached root for building packages for the Debian architecture `arch` on this
    machine: the minimal base in which the shell commands `setup` have run at the top of a
    directory holding `files` ({path: text}: the parts of a source tree that `setup`
    reads, such as debian/control). The foreign architecture is added inside the root by
    `setup`, never on the machine. Named by all three, so that a change of any makes a new
    root."""
    write = [f"mkdir -p /tmp/src/{shlex.quote(os.path.dirname(path) or '.')} && "
             f"printf %s {shlex.quote(text)} > /tmp/src/{shlex.quote(path)}" for path, text in sorted(files.items())]
    script = " && ".join([*write, f"cd /tmp/src && {setup}", "cd / && rm -rf /tmp/src"])
    return root(f"build-{arch}", then=[["sh", "-c", script]])


def tarball(name="minbase"):
    """A tarball of the cached root `name` (for piuparts, which starts from one), made
    from it on first use."""
    made = root(name)
    path = made.with_name(made.name + ".tar.gz")
    with locked(name):
        if not path.exists():
            partial = path.with_name(path.name + ".partial")
            subprocess.run(["tar", "--numeric-owner", "-C", str(made), "-czf", str(partial), "."], check=True)
            partial.rename(path)
    return path


def unpack(dest, name="minbase"):
    """A fresh copy of the cached root `name` at `dest` (a new directory), able to reach
    the mirror, to be thrown away after one use: its dpkg does not sync (UNSAFE_IO)."""
    dest.mkdir()
    subprocess.run(["tar", "--numeric-owner", "-xzf", str(tarball(name)), "-C", str(dest)], check=True)
    shutil.copy("/etc/resolv.conf", dest / "etc/resolv.conf")
    unsafe_io(dest)
    return dest


def entered(root_dir, private_mounts, binds=(), lower=None):
    """A command prefix that runs a command (on the host, as for autopkgtest's chroot
    server, or chrooted by the command itself) with the root's /dev, /proc and /sys
    mounted and each (host directory, directory in the root) of `binds` bound, in mount and
    PID namespaces of its own: the mounts and every process started there go with it.
    `private_mounts` is the unshare command for private mounts (conftest's). With `lower`,
    a cached root, `root_dir` (an empty directory) becomes a fresh copy of it: an overlay
    whose changes go to `root_dir`.upper (what is put there beforehand is in the copy too)
    and stay there when the copy is gone."""
    mounts = []
    if lower:
        upper, work = root_dir.with_name(root_dir.name + ".upper"), root_dir.with_name(root_dir.name + ".work")
        upper.mkdir(exist_ok=True)
        work.mkdir(exist_ok=True)
        layers = f"lowerdir={lower},upperdir={upper},workdir={work}"
        mounts.append(f"mount -t overlay overlay -o {shlex.quote(layers)} {shlex.quote(str(root_dir))}")
    mounts += [f"mount --rbind /dev {shlex.quote(str(root_dir / 'dev'))}",
              f"mount -t proc proc {shlex.quote(str(root_dir / 'proc'))}",
              f"mount -t sysfs sysfs {shlex.quote(str(root_dir / 'sys'))}"]
    mounts += [f"mount --bind {shlex.quote(str(host))} {shlex.quote(str(root_dir / inside.lstrip('/')))}"
               for host, inside in binds]
    return [*private_mounts, "--pid", "--fork", "--kill-child", "--", "sh", "-c",
            " && ".join(mounts) + ' && exec "$@"', "sh"]


def foreign_root(kernel, name="systemd", include=(), size_mb=2048):
    """A Debian root of another architecture, `kernel.arch`, as the ext4 disk image of a
    guest: debootstrap's first stage on this machine (it only unpacks the packages, in a
    mount namespace of its own), the image made from that directory, and the second stage,
    which runs the root's own programs, inside a guest of that architecture booted with
    `kernel` under qemu, since the machine itself runs none of them. The image is kept as
    the second stage left it (copying the root out again would lose its set-user-ID bits
    and hard links), made on first use (minutes of emulation) and named by what goes into
    it; use a copy of it."""
    from harness import guest

    key = hashlib.sha256(repr((SUITE, kernel.arch, kernel.package, list(include))).encode()).hexdigest()[:12]
    stem = f"{SUITE}-{kernel.arch}-{name}"
    path = CACHE / f"{stem}-{key}.img"
    with locked(f"{kernel.arch}-{name}"):
        if path.is_file():
            return path
        tree = path.with_name(path.name + ".first-stage")
        partial = path.with_name(path.name + ".partial")
        _debootstrap(tree, include, "--foreign", f"--arch={kernel.arch}")
        unsafe_io(tree)
        try:
            guest.disk_from_tree(tree, partial, size_mb)
        finally:
            shutil.rmtree(tree, ignore_errors=True)
        with tempfile.TemporaryDirectory(prefix="corvel-stage2-") as work:
            # The guest unmounts the disk before its power is cut: no write of its own
            # needs to wait for the host's disk.
            boot = guest.boot(kernel, guest.root_initramfs(kernel, pathlib.Path(work), "second-stage"),
                              partial, timeout=remaining(SECOND_STAGE_TIMEOUT), memory=1024, cache="unsafe")
        if boot.report("fail") or [f["status"] for f in boot.report("stage2")] != ["0"]:
            raise RuntimeError(f"debootstrap's second stage failed in the {kernel.arch} guest:\n" + boot.tail())
        # The root is used as a system: its dpkg syncs again.
        guest.put_files(partial, removed=[f"/{UNSAFE_IO}"])
        partial.rename(path)
        for old in CACHE.glob(f"{stem}-*"):
            if old.is_dir():
                shutil.rmtree(old, ignore_errors=True)
            elif old != path and not old.name.endswith(".lock"):
                old.unlink()
        return path
