"""Debian kernels booted under qemu's software emulation (TCG) with a small initramfs:
BusyBox as init and logger, the programs under test, and a virtio disk made on the host.
The guest's init (guest_init beside this file) boots and runs the scenario its caller
supplies; or the disk holds a Debian root, to whose own init guest_root_init hands the
machine (systemd then runs what the caller put on the disk). The guest reports on its
serial console; the host reads those reports, and ends a boot by killing qemu, which is a
power cut: nothing the guest had not written reaches the disk. Each caller (the `vm`
tests, the `vm_package` tests, the data-loss benchmark) names its own kernels."""

import dataclasses
import functools
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from harness import debian
from harness.paths import PATH

HERE = pathlib.Path(__file__).resolve().parent
MARK = "CORVEL-VM"
# What the guests' scripts report with (mark, fail, ...), at /functions in every initramfs.
FUNCTIONS = HERE / "guest_functions.sh"


@dataclasses.dataclass(frozen=True)
class Kernel:
    name: str
    suite: str
    arch: str          # Debian's architecture
    package: str       # a regular expression: the ABI number in the name drifts
    qemu: tuple        # the machine, before -kernel
    console: str
    modules: tuple     # what the disk needs, the file system's aside; modprobe adds
                       # their dependencies

    def disk(self, image, cache="writethrough", drive_options=()):
        # drive_options: qemu's own, such as its I/O throttling ("throttling.iops-write=500").
        drive = ",".join([f"file={image},format=raw,cache={cache}", *drive_options])
        if "virtio_mmio" in self.modules:
            return ["-drive", f"{drive},if=none,id=disk", "-device", "virtio-blk-device,drive=disk"]
        return ["-drive", f"{drive},if=virtio"]


DISK_MODULES = ("virtio_blk",)


# The disk of the guests that are not the data-loss benchmark's (which has its file
# systems' catalogue in bench/): ext4 with 4 KiB blocks as on any disk of today's sizes
# (mke2fs would take 1 KiB for a small one), without the features that 5.10 lacks
# (e2fsprogs 1.47 adds some), checked at the next boot as Debian's boot checks it.
EXT4_MODULES = ("ext4",)
EXT4_MKFS = ("mkfs.ext4", "-q", "-F", "-b", "4096", "-O", "^orphan_file,^metadata_csum_seed")
EXT4_REPAIR = ("e2fsck", "-fy")
EXT4_REPAIR_OK = (0, 1)  # 1: it mended something, and the file system mounts as it is


def pc(name, suite, arch, package, qemu):
    """A kernel for qemu's PC machine: serial console on ttyS0, the disk on virtio-pci."""
    return Kernel(name, suite, arch, package, (qemu, "-M", "pc", "-cpu", "max"), "ttyS0",
                  ("virtio_pci",) + DISK_MODULES)


def virt_arm64(name, suite, package):
    """A kernel for qemu's 64-bit ARM virt board: as virt_armhf's, on a Cortex-A57 (qemu's
    `max` CPU signs pointers, which is slow to emulate)."""
    return Kernel(name, suite, "arm64", package, ("qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57"),
                  "ttyAMA0", ("virtio_mmio",) + DISK_MODULES)


def virt_armhf(name, suite, package):
    """A kernel for qemu's ARM virt board: console on the PL011 UART, the disk on
    virtio-mmio. The armmp kernel has no LPAE, so nothing of the board may sit above 4 GiB."""
    return Kernel(name, suite, "armhf", package, ("qemu-system-arm", "-M", "virt,highmem=off", "-cpu", "cortex-a15"),
                  "ttyAMA0", ("virtio_mmio",) + DISK_MODULES)


# --- what goes into the guest ---------------------------------------------------------------

@functools.lru_cache(maxsize=None)
def kernel_tree(kernel):
    """The unpacked kernel package: (vmlinuz, the modules' directory)."""
    tree = debian.fetch(kernel.suite, kernel.arch, "^" + kernel.package + "$")
    vmlinuz = next((tree / "boot").glob("vmlinuz-*"))
    return vmlinuz, next((tree / "lib" / "modules").iterdir())


@functools.lru_cache(maxsize=None)
def busybox(arch):
    return debian.fetch("bookworm", arch, "^busybox-static$") / "bin" / "busybox"


def merged_softdeps(text):
    """modules.softdep as depmod wrote it, with each module's lines made one: depmod
    writes a line for each soft dependency a module names, and kmod 30 (Debian 12's)
    reads only a module's first line (btrfs names four)."""
    merged = {}
    for line in text.splitlines():
        words = line.split()
        if words[:1] == ["softdep"] and len(words) > 2:
            merged.setdefault(words[1], []).extend(words[2:])
    return "".join(f"softdep {name} {' '.join(deps)}\n" for name, deps in merged.items())


def generic_aliases(text):
    """modprobe's configuration that names, for each alias of modules.alias that a
    generic implementation has (crc32c, which ext4 asks for), that one alone: modprobe
    would load every module of the alias, and the CPU-specific ones refuse to load on a
    CPU that lacks what they need."""
    generic = {}
    for line in text.splitlines():
        words = line.split()
        if words[:1] == ["alias"] and len(words) == 3 and words[2].endswith("_generic"):
            generic.setdefault(words[1], words[2])
    return "".join(f"alias {alias} {name}\n" for alias, name in generic.items())


@functools.lru_cache(maxsize=None)
def modules_in_load_order(modules_dir, wanted):
    """The module files the guest loads, each after everything it depends on, as
    `modprobe --show-depends` lists them for the kernel's tree `modules_dir`
    (lib/modules/VERSION): hard dependencies and the soft "pre:" ones. depmod indexes the
    tree in a private copy made of links, which leaves the cached tree as it was
    unpacked, and neither reads the machine's own configuration."""
    with tempfile.TemporaryDirectory(prefix="corvel-modules-") as tmp:
        base = pathlib.Path(tmp) / "root"
        copy = base / "lib" / "modules" / modules_dir.name
        copy.mkdir(parents=True)
        for path in modules_dir.iterdir():
            if path.name in ("kernel", "modules.builtin", "modules.builtin.modinfo", "modules.order"):
                (copy / path.name).symlink_to(path)
        config = pathlib.Path(tmp) / "modprobe.d"
        config.mkdir()
        subprocess.run(["depmod", "-C", str(config), "-b", str(base), modules_dir.name], check=True,
                       capture_output=True, env={"PATH": PATH})
        softdep = copy / "modules.softdep"
        softdep.write_text(merged_softdeps(softdep.read_text(errors="replace")))
        (config / "generic.conf").write_text(generic_aliases((copy / "modules.alias").read_text(errors="replace")))
        listed = subprocess.run(["modprobe", "-C", str(config), "-d", str(base), "-S", modules_dir.name,
                                 "--show-depends", "-a", *wanted], check=True, capture_output=True, text=True,
                                env={"PATH": PATH}).stdout
        order = []
        for line in listed.splitlines():
            words = line.split()
            if words[:1] == ["insmod"]:
                path = pathlib.Path(words[1]).resolve()
                if path not in order:
                    order.append(path)
        return order


def cpio(tree, out):
    """A newc cpio archive of `tree`, owned by root, for the kernel to unpack as its root."""
    names = sorted(str(p.relative_to(tree)) for p in tree.rglob("*"))
    subprocess.run(["cpio", "--quiet", "-o", "-H", "newc", "-R", "0:0", "-O", str(out)],
                   input="\n".join(names) + "\n", text=True, cwd=tree, check=True)


def initramfs(kernel, workdir, programs, scenario, settings, fs="ext4", fs_modules=EXT4_MODULES,
              init=HERE / "guest_init"):
    """The guest's root: BusyBox, the init, `programs` ({name in /: host path}), the
    modules of the disk and of its file system `fs` (`fs_modules`; the init mounts it as
    `mount -t FS`), the caller's
    `scenario` (a shell script, as /scenario.sh; None: none) and its `settings` ({name:
    value}, as shell assignments in /settings)."""
    root = workdir / "initramfs"
    shutil.rmtree(root, ignore_errors=True)
    (root / "bin").mkdir(parents=True)
    (root / "lib" / "modules").mkdir(parents=True)
    shutil.copy(busybox(kernel.arch), root / "bin" / "busybox")
    shutil.copy(init, root / "init")
    shutil.copy(FUNCTIONS, root / "functions")
    if scenario:
        shutil.copy(scenario, root / "scenario.sh")
    for name, path in programs.items():
        shutil.copy(path, root / name)
    _, modules_dir = kernel_tree(kernel)
    order = modules_in_load_order(modules_dir, kernel.modules + tuple(fs_modules))
    for path in order:
        shutil.copy(path, root / "lib" / "modules" / path.name)
    (root / "modules").write_text("".join(p.stem + "\n" for p in order))
    (root / "settings").write_text("".join(f"{k}='{v}'\n" for k, v in {"FSTYPE": fs, **settings}.items()))
    (root / "etc").mkdir()
    (root / "etc" / "passwd").write_text("root:x:0:0::/:/bin/sh\nnobody:x:65534:65534::/:/bin/false\n")
    for p in root.rglob("*"):
        if p.is_file():
            p.chmod(0o644)
    for name in ["init", "bin/busybox", *programs]:
        (root / name).chmod(0o755)
    out = workdir / "initramfs.cpio"
    cpio(root, out)
    shutil.rmtree(root)
    return out


def make_disk(path, size_mb=64, mkfs=EXT4_MKFS):
    """A fresh image, sparse, of `size_mb` MiB made by `mkfs` (the image's path after it):
    ext4 unless the caller says."""
    with open(path, "wb") as f:
        f.truncate(size_mb * 2**20)
    subprocess.run([*mkfs, str(path)], check=True, capture_output=True)


# --- a boot ---------------------------------------------------------------------------------

@dataclasses.dataclass
class Boot:
    console: list      # every line the guest printed
    reports: list      # (key, {field: value}) for each CORVEL-VM line, in order
    cut_at: float      # host monotonic time of the power cut
    exit: object       # qemu's status: None when it was killed at the cut

    def report(self, key):
        found = [fields for k, fields in self.reports if k == key]
        return found

    def one(self, key):
        found = self.report(key)
        assert len(found) == 1, f"expected one '{key}' report, got {found}\n" + self.tail()
        return found[0]

    def tail(self, n=60):
        return "\n".join(self.console[-n:])


def parse_report(line):
    """("key", {field: value}) from 'CORVEL-VM key a=1 b="x y" free text'."""
    rest = line.split(MARK, 1)[1].strip()
    key, _, rest = rest.partition(" ")
    fields = dict(re.findall(r'(\w+)=("[^"]*"|\S*)', rest))
    fields = {k: v.strip('"') for k, v in fields.items()}
    fields["_"] = rest  # the whole text after the key
    return key, fields


def boot(kernel, initrd, disk, timeout, memory=256, on_report=None, console_input=False,
         cache="writethrough", drive_options=()):
    """Boots, collects the guest's reports, and cuts the power at the guest's "cut" report,
    or when on_report(key, fields, qemu) returns True (it may wait a little first, and may
    write to the guest's console through qemu.stdin when console_input is set). A panic, an
    early exit of qemu or the timeout is an error that carries the console's last lines."""
    vmlinuz, _ = kernel_tree(kernel)
    cmd = [*kernel.qemu, "-m", str(memory), "-accel", "tcg", "-smp", "1", "-nodefaults", "-no-reboot",
           "-display", "none", "-monitor", "none", "-serial", "stdio", "-nic", "none",
           "-kernel", str(vmlinuz), "-initrd", str(initrd),
           "-append", f"console={kernel.console} panic=-1 quiet loglevel=3 rdinit=/init",
           *kernel.disk(disk, cache, drive_options)]
    # qemu dies with the test's process even when that is killed outright.
    qemu = subprocess.Popen(cmd, stdin=subprocess.PIPE if console_input else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
    console, reports = [], []
    done = threading.Event()
    cut = {"at": None}

    def read():
        # To the end: what the guest said before the cut may still be in the pipe after it.
        for raw in qemu.stdout:
            line = raw.decode(errors="replace").rstrip("\r\n")
            console.append(line)
            if MARK in line:
                key, fields = parse_report(line)
                fields["_host"] = time.monotonic()
                reports.append((key, fields))
                if cut["at"] is None and (key == "cut" or (on_report and on_report(key, fields, qemu))):
                    qemu.send_signal(signal.SIGKILL)
                    cut["at"] = time.monotonic()
        done.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    finished = done.wait(timeout)
    if not finished:
        qemu.kill()
    qemu.wait()
    reader.join(5)
    qemu.stdout.close()
    if qemu.stdin:
        qemu.stdin.close()
    result = Boot(console, reports, cut["at"], None if cut["at"] else qemu.returncode)
    if not finished:
        raise AssertionError(f"{kernel.name}: no power cut within {timeout} s\n" + result.tail())
    if cut["at"] is None:
        raise AssertionError(f"{kernel.name}: qemu ended (status {qemu.returncode}) before the cut\n"
                             + result.tail())
    return result


def die_with_parent():
    import ctypes
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


# --- reading the disk after the cut -----------------------------------------------------------

def recovered_copy(image, out):
    """A copy of the ext4 image after the next boot's repair (e2fsck replays its journal),
    which must leave it mountable."""
    subprocess.run(["cp", "--sparse=always", str(image), str(out)], check=True)
    result = subprocess.run([*EXT4_REPAIR, str(out)], capture_output=True, text=True, errors="replace")
    if result.returncode not in EXT4_REPAIR_OK:
        raise AssertionError(f"{' '.join(EXT4_REPAIR)} {result.returncode}: {result.stdout}{result.stderr}")
    return out


def read_file(image, name):
    """The bytes of /name in an ext4 image (read by debugfs, on the host), or None where it
    does not exist. Other file systems are read by mounting them in a guest."""
    result = subprocess.run(["debugfs", "-R", f"cat /{name}", str(image)], capture_output=True)
    if b"File not found" in result.stderr:
        return None
    return result.stdout


# --- a Debian root on the disk, booted with its own init -------------------------------------

def root_initramfs(kernel, workdir, stage):
    """The initramfs of a guest whose root is a Debian system on its disk (guest_root_init):
    it loads the disk's modules and mounts the disk, then for `stage` "boot" hands the
    machine to the root's own init, or for "second-stage" runs debootstrap's second stage
    in it and cuts the power once the disk is unmounted."""
    return initramfs(kernel, workdir, {}, None, {"STAGE": stage}, init=HERE / "guest_root_init")


def disk_from_tree(tree, image, size_mb):
    """An ext4 image of `size_mb` MiB (sparse) holding the directory `tree` as its root, with
    its owners, modes, links and device nodes, made without mounting anything."""
    with open(image, "wb") as f:
        f.truncate(size_mb * 2**20)
    subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "4096", "-d", str(tree), str(image)],
                   check=True, capture_output=True)


def put_files(image, dirs=(), files=(), links=(), removed=()):
    """Writes into the ext4 image, which must not be in use: the directories `dirs` (paths
    in the image), `files`, (path in the image, host file) pairs, each with the host file's
    mode and owner, and `links`, (path in the image, target) symbolic links, each
    replacing what is there; and removes the files `removed`."""
    commands = [f"mkdir {path}" for path in dirs] + [f"rm {path}" for path in removed]
    for path, host in files:
        where, _, name = path.rpartition("/")
        commands += [f"cd {where or '/'}", f"rm {name}", f"write {host} {name}"]
    for path, target in links:
        commands += [f"rm {path}", f"symlink {path} {target}"]
    result = subprocess.run(["debugfs", "-w", "-f", "-", str(image)], input="\n".join(commands) + "\n",
                            capture_output=True, text=True)
    # debugfs goes on after a failed command; "rm" of what is not there is no fault, nor
    # "mkdir" of what is.
    errors = [line for line in result.stderr.splitlines()
              if line and not line.startswith("debugfs ")
              and "File not found by ext2_lookup" not in line and "Ext2 directory already exists" not in line]
    if result.returncode != 0 or errors:
        raise AssertionError(f"debugfs on {image}: {result.stderr}")
