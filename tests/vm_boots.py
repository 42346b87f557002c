"""What the vm tests share: the kernels they boot (KERNELS, below, which says which of them
have the buffer-flush call), the boot list (tests/vm/boots, which CMake makes its entries
of), and a boot of a scenario with everything the guest runs, under qemu with software
emulation. Each guest runs a static corvel built for its architecture and reports what it
sees on its console; its page cache is its own, so nothing on the host can write its data
for it, and the host reads the guest's disk only after cutting its power."""

import os
import pathlib
import secrets
import shutil

import pytest

from harness.deadline import remaining
from harness.messages import LOG_MESSAGE
from harness.scratch import scratch_dir
from harness import build, guest
from harness.guest import pc, virt_armhf

HERE = pathlib.Path(__file__).resolve().parent
MESSAGE = "daemon.info " + LOG_MESSAGE  # as BusyBox's syslogd writes it
BOOT_TIMEOUT = 300  # seconds: software emulation on a loaded two-core machine
CONTRAST_BYTES = 65536
# The kernel's own writeback waits an hour: only a flusher writes dirty data.
SYSCTL = "vm.dirty_expire_centisecs=360000 vm.dirty_writeback_centisecs=360000"

# The kernels, each with whether it has the buffer-flush call: Debian 11's 5.10 has it
# (bdflush function 1 ends a caller with CAP_SYS_ADMIN and refuses anyone else), Debian
# 12's 6.1 has none. The one table of them: the boot list names its kernels, and the tests
# expect what each kernel does from here.
KERNEL_TABLE = (
    (pc("i386-5.10", "bullseye", "i386", r"linux-image-5\.10\.0-[0-9]+-686", "qemu-system-i386"), True),
    (virt_armhf("armhf-5.10", "bullseye", r"linux-image-5\.10\.0-[0-9]+-armmp"), True),
    (pc("i386-6.1", "bookworm", "i386", r"linux-image-6\.1\.0-[0-9]+-686", "qemu-system-i386"), False),
)
KERNELS = {kernel.name: kernel for kernel, _ in KERNEL_TABLE}
HAS_THE_CALL = {kernel.name: has for kernel, has in KERNEL_TABLE}


def read_boots(path=HERE / "vm" / "boots"):
    """{boot: (kernel, scenario)} from the boot list, the rows CMake makes its entries of."""
    rows = (line.split() for line in path.read_text().splitlines() if line.strip() and not line.startswith("#"))
    return {name: (KERNELS[kernel], scenario) for name, kernel, scenario in rows}


BOOTS = read_boots()
# The boot a ctest entry runs (CORVEL_VM_BOOT); every boot of the file's scenario when it
# is not set.
SELECTED = [b for b in BOOTS if os.environ.get("CORVEL_VM_BOOT") in (None, b)]
assert SELECTED, f"no boot {os.environ.get('CORVEL_VM_BOOT')} in tests/vm/boots"


def missing_tools(kernel):
    """What this machine lacks to boot `kernel`: tools by name, and, where a static C++
    program cannot be built for the guest, the compiler's complaint."""
    tools = [kernel.qemu[0], "cpio", "mkfs.ext4", "e2fsck", "debugfs", "apt-get", "dpkg-deb", "cmake"]
    missing = [t for t in tools if shutil.which(t) is None]
    unbuildable = build.cannot_build_for(kernel.arch)
    if unbuildable:
        missing.append(f"a static build for {kernel.arch} ({unbuildable})")
    return missing


def contrast_bytes(token):
    """What the guest's `yes TOKEN | head -c 65536` writes."""
    line = (token + "\n").encode()
    return (line * (CONTRAST_BYTES // len(line) + 1))[:CONTRAST_BYTES]


def run_guest(kernel, scenario, workdir):
    """Builds what the guest runs, boots it, and returns (the boot, the disk after e2fsck
    has replayed its journal, the token of the file it wrote without fsync, the disk as the
    cut left it)."""
    missing = missing_tools(kernel)
    if missing:
        pytest.skip(f"the vm tests need {', '.join(missing)} (see .ci/packages)")
    programs = {"probe": build.static_program(HERE / "vm" / "bdflush_probe.cpp", workdir / "probe",
                                              target=kernel.arch)}
    if scenario == "daemon":
        programs["corvel"], _ = build.static_corvel(workdir / "build", target=kernel.arch)
    else:
        # The guard against the kernels that end the caller, deceived for this test alone: a
        # uname() reporting a 2.4 release stands in for the C library's.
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
