"""What the vm tests share: the kernels they boot (KERNELS, below, which says which of them
have the buffer-flush call), the boot list (tests/vm/boots, which CMake makes its entries
of), and a boot of a scenario with everything the guest runs, under qemu with software
emulation. Each guest runs a static corvel built for its architecture (the daemon's boots:
the one a board is handed, built by tools/static-builds) and reports what it sees
on its console; its page cache is its own, so nothing on the host can write its data for
it, and the host reads the guest's disk only after cutting its power."""

import os
import pathlib
import secrets
import shutil
import subprocess

import pytest

from harness.deadline import remaining
from harness.messages import LOG_MESSAGE
from harness.paths import PATH
from harness.scratch import scratch_dir
from harness.source import SOURCE
from harness import build, guest, static
from harness.guest import pc, virt_arm64, virt_armhf

HERE = pathlib.Path(__file__).resolve().parent
MESSAGE = "daemon.info " + LOG_MESSAGE  # as BusyBox's syslogd writes it
BOOT_TIMEOUT = 300  # seconds: software emulation on a loaded two-core machine
CONTRAST_BYTES = 65536
# The kernel's own writeback waits an hour: only a flusher writes dirty data.
SYSCTL = "vm.dirty_expire_centisecs=360000 vm.dirty_writeback_centisecs=360000"

# The kernels, each with whether it has the buffer-flush call: Debian 11's 5.10 has it
# (bdflush function 1 ends a caller with CAP_SYS_ADMIN and refuses anyone else), Debian
# 12's 6.1 has none. This table is theirs alone: the boot list names its kernels, the tests
# expect what each kernel does from here, and the vm_package guests boot Debian 12's. Each
# name starts with the kernel's architecture, which CMake reads from the boot list for the
# root its entry's board build needs.
KERNEL_TABLE = (
    (pc("i386-5.10", "bullseye", "i386", r"linux-image-5\.10\.0-[0-9]+-686", "qemu-system-i386"), True),
    (virt_armhf("armhf-5.10", "bullseye", r"linux-image-5\.10\.0-[0-9]+-armmp"), True),
    (pc("i386-6.1", "bookworm", "i386", r"linux-image-6\.1\.0-[0-9]+-686", "qemu-system-i386"), False),
    (virt_arm64("arm64-6.1", "bookworm", r"linux-image-6\.1\.0-[0-9]+-arm64"), False),
    (virt_armhf("armhf-6.1", "bookworm", r"linux-image-6\.1\.0-[0-9]+-armmp"), False),
)
KERNELS = {kernel.name: kernel for kernel, _ in KERNEL_TABLE}
HAS_THE_CALL = {kernel.name: has for kernel, has in KERNEL_TABLE}
assert all(name.startswith(kernel.arch + "-") for name, kernel in KERNELS.items())


def read_boots(path=HERE / "vm" / "boots"):
    """{boot: (kernel, scenario)} from the boot list, the rows CMake makes its entries of."""
    rows = (line.split() for line in path.read_text().splitlines() if line.strip() and not line.startswith("#"))
    return {name: (KERNELS[kernel], scenario) for name, kernel, scenario in rows}


BOOTS = read_boots()
# The boot a ctest entry runs (CORVEL_VM_BOOT); every boot of the file's scenario when it
# is not set.
SELECTED = [b for b in BOOTS if os.environ.get("CORVEL_VM_BOOT") in (None, b)]
assert SELECTED, f"no boot {os.environ.get('CORVEL_VM_BOOT')} in tests/vm/boots"


def missing_tools(kernel, scenario):
    """What this machine lacks to boot `kernel` with `scenario`: tools by name, and why
    what the guest runs cannot be built here: the board build's want (the daemon's
    boots), or the compiler's complaint (the others, built by this machine's compilers)."""
    tools = [kernel.qemu[0], "cpio", "mkfs.ext4", "e2fsck", "debugfs", "apt-get", "dpkg-deb", "file"]
    absent = [t for t in tools + ([] if scenario == "daemon" else ["cmake"]) if shutil.which(t) is None]
    missing = [f"{', '.join(absent)} (see .ci/packages)"] if absent else []
    if scenario == "daemon":
        lacking = static.cannot_build()
        if lacking:
            missing.append(f"{lacking} for the board build")
    else:
        unbuildable = build.cannot_build_for(kernel.arch)
        if unbuildable:
            missing.append(f"a static build for {kernel.arch} ({unbuildable})")
    return missing


def board_build(target, workdir):
    """corvel for `target` as tools/static-builds builds a board's, run for that one
    architecture: the program's path."""
    out = workdir / "board"
    # Its own waits are bounded by the subprocess's, from what the entry has left.
    env = {k: v for k, v in os.environ.items() if k != "CORVEL_TIMEOUT"}
    result = subprocess.run(["tools/static-builds", str(out), target], cwd=SOURCE,
                            env={**env, "PATH": PATH}, capture_output=True, text=True,
                            timeout=remaining(1800))
    assert result.returncode == 0, result.stdout + result.stderr
    check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=out, capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr
    built, = out.glob(f"corvel-*-{target}")
    # A board's copy is never debugged: stripped, as the release's.
    kind = subprocess.run(["file", "-b", str(built)], capture_output=True, text=True).stdout
    assert "statically linked" in kind and ", stripped" in kind, kind
    return built


def contrast_bytes(token):
    """What the guest's `yes TOKEN | head -c 65536` writes."""
    line = (token + "\n").encode()
    return (line * (CONTRAST_BYTES // len(line) + 1))[:CONTRAST_BYTES]


def run_guest(kernel, scenario, workdir):
    """Builds what the guest runs, boots it, and returns (the boot, the disk after e2fsck
    has replayed its journal, the token of the file it wrote without fsync, the disk as the
    cut left it)."""
    missing = missing_tools(kernel, scenario)
    if missing:
        pytest.skip(f"the vm tests' {scenario} boot on {kernel.name} needs {'; '.join(missing)}")
    probe = HERE / "vm" / "bdflush_probe.cpp"
    if scenario == "daemon":
        # The binary a board is handed, and the probe built by the same root's compiler.
        programs = {"probe": static.program(kernel.arch, probe, workdir / "probe", workdir / "probe-root"),
                    "corvel": board_build(kernel.arch, workdir)}
    else:
        # The guard against the kernels that end the caller, deceived for this test alone: a
        # uname() reporting a 2.4 release stands in for the C library's.
        programs = {"probe": build.static_program(probe, workdir / "probe", target=kernel.arch)}
        programs["corvel-unguarded"], _ = build.static_corvel(
            workdir / "build-unguarded", target=kernel.arch, link_first=HERE / "vm" / "release_2_4.cpp")
    token = "corvel-" + secrets.token_hex(16)
    initrd = guest.initramfs(kernel, workdir, programs, HERE / "vm" / "scenario.sh",
                             {"SCENARIO": scenario, "TOKEN": token, "SYSCTL": SYSCTL, "MESSAGE": MESSAGE})
    disk = workdir / "disk.img"
    guest.make_disk(disk)
    # Within what is left of the entry's time, when fetching the kernel took most of it.
    result = guest.boot(kernel, initrd, disk, timeout=min(BOOT_TIMEOUT, remaining(BOOT_TIMEOUT)))
    assert not result.report("fail"), result.tail()
    after = guest.recovered_copy(disk, workdir / "after-cut.img")
    return result, after, token, disk


def booted(scenario):
    """A module fixture: each selected boot of `scenario`, booted once, as (the kernel, the
    boot, the disk after e2fsck, the token of the file written without fsync, the disk)."""
    @pytest.fixture(scope="module", params=[b for b in SELECTED if BOOTS[b][1] == scenario])
    def boot(request):
        kernel, _ = BOOTS[request.param]
        with scratch_dir("corvel-vm-") as workdir:
            yield (kernel,) + run_guest(kernel, scenario, workdir)

    return boot
