"""The daemon on kernels that still have the buffer-flush call, booted under qemu with
software emulation: Debian 11's 5.10 for i386 and for armhf (where bdflush function 1 ends
a caller with CAP_SYS_ADMIN), and Debian 12's 6.1 for i386 (no call at all). Each guest runs
a static corvel built for its architecture and reports what it sees on its console; its
page cache is its own, so nothing on the host can write its data for it, and the host
reads the guest's disk only after cutting its power."""

import errno
import os
import pathlib
import secrets
import shutil
import sys

import pytest

from harness.scratch import scratch_dir

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "vm"))
import guest  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
MESSAGE = "daemon.info corvel: Switching to sync(2) instead of bdflush(2)"
BOOT_TIMEOUT = 300  # seconds: software emulation on a loaded two-core machine
CONTRAST_BYTES = 65536


def missing_tools(kernel):
    tools = [kernel.qemu[0], "cpio", "mkfs.ext4", "e2fsck", "debugfs", "apt-get", "dpkg-deb", "cmake"]
    missing = [t for t in tools if shutil.which(t) is None]
    if kernel.arch == "armhf":
        if shutil.which("clang++") is None:
            missing.append("clang++")
        if not pathlib.Path("/usr/arm-linux-gnueabihf/include/c++").is_dir():
            missing.append("libstdc++-12-dev-armhf-cross")
    return missing


def contrast_bytes(token):
    """What the guest's `yes TOKEN | head -c 65536` writes."""
    line = (token + "\n").encode()
    return (line * (CONTRAST_BYTES // len(line) + 1))[:CONTRAST_BYTES]


def run_guest(kernel, scenario, workdir):
    """Builds what the guest runs, boots it, and returns (the boot, the disk after e2fsck
    has replayed its journal, the token of the file it wrote without fsync)."""
    missing = missing_tools(kernel)
    if missing:
        pytest.skip(f"the vm tests need {', '.join(missing)} (see .ci/packages)")
    programs = {"probe": guest.build_static_program(kernel.arch, HERE / "vm" / "bdflush_probe.cpp",
                                                   workdir / "probe")}
    if scenario == "daemon":
        programs["corvel"] = guest.build_static_corvel(kernel.arch, workdir / "build")
    else:
        # The guard against the kernels that end the caller, deceived for this test alone: a
        # uname() reporting a 2.4 release stands in for the C library's.
        programs["corvel-unguarded"] = guest.build_static_corvel(
            kernel.arch, workdir / "build-unguarded", link_first=HERE / "vm" / "release_2_4.cpp")
    token = "corvel-" + secrets.token_hex(16)
    initrd = guest.initramfs(kernel, workdir, programs, {"SCENARIO": scenario, "TOKEN": token})
    disk = workdir / "disk.img"
    guest.make_disk(disk)
    result = guest.boot(kernel, initrd, disk, timeout=BOOT_TIMEOUT)
    assert not result.report("fail"), result.tail()
    after = guest.recovered_copy(disk, workdir / "after-cut.img")
    return result, after, token, disk


BOOTS = {
    "i386_5_10": ("i386-5.10", "daemon"),
    "armhf_5_10": ("armhf-5.10", "daemon"),
    "i386_6_1": ("i386-6.1", "daemon"),
    "unguarded": ("i386-5.10", "unguarded"),
}


@pytest.fixture(scope="module", params=[b for b in BOOTS if BOOTS[b][1] == "daemon"])
def daemon_boot(request):
    kernel = guest.KERNELS[BOOTS[request.param][0]]
    with scratch_dir("corvel-vm-") as workdir:
        yield (kernel,) + run_guest(kernel, "daemon", workdir)


def has_the_call(kernel):
    return kernel.suite == "bullseye"


def test_the_kernel_answers_the_probe_as_expected(daemon_boot):
    kernel, boot, _, _, _ = daemon_boot
    assert boot.one("boot")["release"].startswith(kernel.name.split("-")[1])
    results = {fields["uid"]: fields for fields in boot.report("probe") if "result" in fields}
    ended = [f for f in boot.report("probe") if f["uid"] == "0" and "status" in f]
    assert results["65534"]["result"] == "-1"
    dmesg = " ".join(f["_"] for f in boot.report("dmesg"))
    if has_the_call(kernel):
        assert int(results["65534"]["errno"]) == errno.EPERM, "an ordinary user is refused"
        assert "0" not in results, "as root, the call ends the caller before it can print"
        assert [(f["uid"], f["status"]) for f in ended] == [("0", "0")]
        assert "process `probe' used the obsolete bdflush system call" in dmesg
    else:
        assert int(results["65534"]["errno"]) == int(results["0"]["errno"]) == errno.ENOSYS
        assert "obsolete bdflush" not in dmesg


def test_the_daemon_detaches_at_once_and_runs_on_alone(daemon_boot):
    _, boot, _, _, _ = daemon_boot
    started = boot.one("started")
    assert started["status"] == "0"
    assert float(started["took"]) < 1.0, "the caller has control back before the first flush"
    reports = boot.report("daemon")
    assert len(reports) == 2, boot.tail()
    for seen in reports:  # after its first cycles, and at the end
        assert seen["running"] == "yes", boot.tail()
        assert seen["session"] == seen["pgrp"] == seen["pid"], "it leads a session of its own"
        assert seen["tty"] == "0", "no controlling terminal"
        assert seen["fds"] == "0", "no descriptor"
        assert seen["cwd"] == "/"
        assert seen["state"] in "RSD"


def test_it_falls_back_once_logging_one_message_and_syncs_one_interval_later(daemon_boot):
    kernel, boot, _, _, _ = daemon_boot
    log = boot.one("log")
    assert (log["count"], log["lines"]) == ("1", "1"), boot.tail()
    assert [f["_"].endswith(MESSAGE) for f in boot.report("logline")] == [True]
    first = boot.one("first")
    started, logged, synced = (float(first[k]) for k in ("started", "logged", "synced"))
    # -f 1 -s 1: the refusal after one flush_interval, and the first sync a whole
    # sync_interval after that, not in the cycle that failed.
    assert 0.8 <= logged - started < 3.0, first
    assert synced - logged >= 0.8, first
    assert synced - started < 6.0, first
    # The guard kept the daemon from the call that would have ended it.
    dmesg = " ".join(f["_"] for f in boot.report("dmesg"))
    assert "`corvel'" not in dmesg


def test_data_written_without_fsync_reaches_the_disk(daemon_boot):
    _, boot, after, token, _ = daemon_boot
    assert boot.one("contrast")["file"] == "with-daemon"
    assert guest.read_file(after, "with-daemon") == contrast_bytes(token)


@pytest.fixture(scope="module")
def unguarded_boot():
    kernel = guest.KERNELS[BOOTS["unguarded"][0]]
    with scratch_dir("corvel-vm-") as workdir:
        yield run_guest(kernel, "unguarded", workdir)


def test_unguarded_build_vanishes_at_its_first_flush_and_nothing_is_written(unguarded_boot):
    boot, after, token, disk = unguarded_boot
    # No daemon ran while the file was written, and the unguarded one ended at its first
    # flush: status 0 to its caller, no message, no flush.
    assert boot.one("started")["status"] == "0"
    assert boot.one("daemon")["running"] == "no", boot.tail()
    assert boot.one("log")["lines"] == "0"
    dmesg = " ".join(f["_"] for f in boot.report("dmesg"))
    assert "process `corvel-unguarde' used the obsolete bdflush system call" in dmesg
    assert boot.one("contrast")["file"] == "without-daemon"
    assert guest.read_file(after, "without-daemon") in (None, b"")
    assert token.encode() not in disk.read_bytes(), "none of the data reached the disk"
