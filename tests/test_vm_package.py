"""The package built on this machine for another architecture, on a Debian 12 system of that
architecture booted under qemu's software emulation with systemd as its first process (one
ctest entry an architecture, CORVEL_VM_PACKAGE_ARCH; every one without it). The guest
(tests/vm_package/check.sh, run by a unit of its own) installs the package with apt from a
local file, sees the service run and sync, changes its options, and cuts its own power a
sync interval after writing a file without fsync; the second boot of the same disk sees
the service again, removes and purges the package, and cuts the power after the same time
with another file written and no flusher. The host reads both files off the disk."""

import dataclasses
import os
import pathlib
import secrets
import shutil
import subprocess

import pytest

from harness import debroot, guest, release, rootbuild, source, strace
from harness.process import DAEMONS_SH, is_root
from harness.scratch import scratch_dir
import vm_boots
from vm_boots import CONTRAST_BYTES, contrast_bytes

HERE = pathlib.Path(__file__).resolve().parent
# Each architecture's guest boots Debian 12's kernel.
KERNELS = {arch: vm_boots.KERNELS[f"{arch}-6.1"] for arch in ("arm64", "armhf")}
MACHINES = {"arm64": "aarch64", "armhf": "armv7l"}
REPOSITORY_ARCH = "arm64"  # the guest that also installs and upgrades from release repositories
# The guest's root: systemd as init, and strace for the closer look at the daemon.
ROOT_PACKAGES = ("systemd", "systemd-sysv", "strace")
DAEMON = "/usr/sbin/corvel"
CHANGED, INTERVAL = "-S -s 3", 3
# The kernel's own writeback put off by an hour (centiseconds) before each file is written.
PUT_OFF = 360000
MEMORY = 1024  # MiB: apt and systemd
BOOT_TIMEOUT = 600  # seconds a boot (80 s measured): software emulation on a loaded two-core machine

SELECTED = [a for a in KERNELS if os.environ.get("CORVEL_VM_PACKAGE_ARCH") in (None, a)]
assert SELECTED, f"no guest for {os.environ.get('CORVEL_VM_PACKAGE_ARCH')}"


@dataclasses.dataclass
class Life:
    arch: str
    deb: pathlib.Path
    boots: list        # the two boots of the disk
    disks: list        # the disk after each boot's power cut, its journal replayed
    tokens: dict       # {file: what it holds}

    def one(self, boot, key, **match):
        found = [f for f in self.boots[boot].report(key) if all(f.get(k) == v for k, v in match.items())]
        assert len(found) == 1, f"boot {boot + 1}: expected one '{key}' {match}, got {found}\n" + self.boots[boot].tail()
        return found[0]

    def trace(self, boot, when):
        """The daemon's calls under strace, as the guest saw them at `when`."""
        lines = [f["_"].split(" ", 1)[1] for f in self.boots[boot].report("trace") if f["_"].startswith(when + " ")]
        return strace.calls(strace.parse(lines))


def missing_tools(kernel):
    tools = [kernel.qemu[0], "debootstrap", "cpio", "mkfs.ext4", "e2fsck", "debugfs", "apt-get", "dpkg-deb",
             "unshare"]
    return [t for t in tools if shutil.which(t) is None]


def release_repositories(kernel, deb, work):
    """For arm64's guest alone (emulation is slow): copies of two releases' repositories,
    1.3.0's and this package's, and the README's lines that set a board up from one, as
    guest.put_files takes them; the check sets itself up from the first and upgrades to
    the second."""
    if kernel.arch != REPOSITORY_ARCH:
        return [], []
    dirs, files = [], []
    for repo in release.guest_repositories(deb, kernel.arch, release.OLD_COMMIT, work / "release"):
        more_dirs, more_files = release.on_disk(repo, f"/root/check/{repo.name}")
        dirs, files = dirs + more_dirs, files + more_files
    (work / "readme-board").write_text("\n".join(release.BOARD_LINES) + "\n")
    return dirs, [*files, ("/root/check/readme-board", work / "readme-board")]


def prepared_disk(kernel, deb, work, tokens):
    """A copy of the cached root's image with the package, the check and its unit put on
    it, the unit enabled, and no login prompt on the console the check writes to."""
    disk = work / "disk.img"
    subprocess.run(["cp", "--sparse=always", str(debroot.foreign_root(kernel, include=ROOT_PACKAGES)), str(disk)],
                   check=True)
    settings = work / "settings"
    settings.write_text(f"CHANGED='{CHANGED}'\nINTERVAL={INTERVAL}\nPUT_OFF={PUT_OFF}\nBYTES={CONTRAST_BYTES}\n"
                        f"TOKEN_WITH={tokens['with-corvel']}\nTOKEN_WITHOUT={tokens['without-corvel']}\n")
    unit = "/etc/systemd/system/package-check.service"
    repo_dirs, repo_files = release_repositories(kernel, deb, work)
    guest.put_files(disk, dirs=["/root/check", "/etc/systemd/system/multi-user.target.wants", *repo_dirs],
                    files=[*repo_files, ("/root/check/check.sh", HERE / "vm_package" / "check.sh"),
                           ("/root/check/functions", guest.FUNCTIONS), ("/root/check/daemons", DAEMONS_SH),
                           ("/root/check/settings", settings), (f"/root/check/{deb.name}", deb),
                           (unit, HERE / "vm_package" / "package-check.service")],
                    links=[("/etc/systemd/system/multi-user.target.wants/package-check.service", unit),
                           (f"/etc/systemd/system/serial-getty@{kernel.console}.service", "/dev/null")])
    return disk


@pytest.fixture(scope="module", params=SELECTED)
def life(request):
    """The package's life in the guest of an architecture: two boots of one disk."""
    arch = request.param
    kernel = KERNELS[arch]
    if not is_root:
        pytest.skip("needs root: debootstrap, and the package built in a root of its own")
    missing = missing_tools(kernel)
    if missing:
        pytest.skip(f"the vm_package tests need {', '.join(missing)} (see .ci/packages)")
    tokens = {name: f"corvel-{name}-{secrets.token_hex(16)}" for name in ("with-corvel", "without-corvel")}
    with scratch_dir("corvel-vm-package-") as work:
        deb = rootbuild.cross_deb(arch, work / "deb")
        disk = prepared_disk(kernel, deb, work, tokens)
        initrd = guest.root_initramfs(kernel, work, "boot")
        boots, disks = [], []
        for n in (1, 2):
            boot = guest.boot(kernel, initrd, disk, timeout=BOOT_TIMEOUT, memory=MEMORY)
            assert not boot.report("fail"), boot.tail()
            boots.append(boot)
            after = guest.recovered_copy(disk, work / f"after-{n}.img")
            # Only the files are wanted: the image's 2 GiB would stay to the end.
            disks.append({name: guest.read_file(after, f"root/check/{name}") for name in tokens})
            after.unlink()
        yield Life(arch, deb, boots, disks, tokens)


def test_each_boot_is_a_system_of_the_architecture_under_systemd(life):
    for n, boot in enumerate(life.boots):
        booted = life.one(n, "booted")
        assert booted["boot"] == str(n + 1), "the second boot follows the first on the same disk"
        assert booted["init"] == "systemd"
        assert (booted["machine"], booted["arch"]) == (MACHINES[life.arch], life.arch)
    assert life.deb.name.endswith(f"_{life.arch}.deb")


def check_syncs(calls, seconds, syncs=3):
    """The daemon asked to sleep `seconds` before each sync, and its syncs (at least
    `syncs`) came no sooner than that apart; how late a sync may come is not checked.
    Returns the gaps."""
    sleeps = [c for c in calls if c.name.endswith("nanosleep")]
    assert sleeps and all(f"{{tv_sec={seconds}, tv_nsec=0}}" in c.args for c in sleeps), sleeps
    times = [c.time for c in calls if c.name == "sync" and c.result == "0"]
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert len(times) >= syncs and min(gaps) >= seconds - 0.01, gaps
    return gaps


def test_installed_from_a_local_file_the_service_runs_one_daemon_syncing_every_5_seconds(life):
    installed = life.one(0, "service", when="installed")
    assert (installed["active"], installed["enabled"]) == ("active", "enabled"), installed
    assert installed["count"] == "1", installed
    assert installed["daemons"].split(":", 1)[1] == f"{DAEMON} -S -s 5"
    check_syncs(life.trace(0, "installed"), 5)


def test_changed_options_and_a_restart_give_the_new_interval(life):
    assert life.one(0, "options")["CORVEL_ARGS"] == CHANGED
    before = life.one(0, "service", when="installed")["daemons"].split(":")[0]
    restarted = life.one(0, "service", when="restarted")
    assert (restarted["active"], restarted["count"]) == ("active", "1"), restarted
    pid, command = restarted["daemons"].split(":", 1)
    assert pid != before and command == f"{DAEMON} {CHANGED}"
    check_syncs(life.trace(0, "restarted"), INTERVAL)


def test_after_the_power_cut_the_next_boot_runs_it_again(life):
    rebooted = life.one(1, "service", when="rebooted")
    assert (rebooted["active"], rebooted["count"]) == ("active", "1"), rebooted
    assert rebooted["daemons"].split(":", 1)[1] == f"{DAEMON} {CHANGED}"
    check_syncs(life.trace(1, "rebooted"), INTERVAL)


def test_remove_and_purge_leave_no_daemon_and_purge_no_file(life):
    for when in ("removed", "purged"):
        seen = life.one(1, "service", when=when)
        assert (seen["active"], seen["count"]) == ("inactive", "0"), seen
    # Removing keeps the conffiles (the administrator's options among them) and what dpkg
    # and debhelper keep until the purge (the enablement links, dpkg's record); not the
    # program or its unit.
    removed = life.one(1, "files", when="removed")
    assert removed["status"] == "config-files", removed
    left = removed["left"].split()
    assert "/etc/default/corvel" in left and not [p for p in left if p.startswith(("/usr/", "/lib/"))], left
    purged = life.one(1, "files", when="purged")
    assert (purged["status"], purged["left"]) == ("", ""), purged


def test_from_a_release_repository_as_the_readme_says_installed_then_upgraded_keeping_the_options(life):
    if life.arch != REPOSITORY_ARCH:
        pytest.skip(f"only {REPOSITORY_ARCH}'s guest is handed the repositories")
    assert life.one(1, "repository", when="installed")["version"] == release.OLD_VERSION
    installed = life.one(1, "service", when="repository")
    assert (installed["active"], installed["count"]) == ("active", "1"), installed
    assert installed["daemons"].split(":", 1)[1] == f"{DAEMON} -S -s 5"
    edited = life.one(1, "service", when="edited")
    upgraded = life.one(1, "repository", when="upgraded")
    assert (upgraded["version"], upgraded["deleted"]) == (source.PACKAGE_VERSION, "0"), upgraded
    assert life.one(1, "kept")["CORVEL_ARGS"] == CHANGED
    after = life.one(1, "service", when="upgraded")
    assert (after["active"], after["count"]) == ("active", "1"), after
    pid, command = after["daemons"].split(":", 1)
    assert pid != edited["daemons"].split(":")[0] and command == f"{DAEMON} {CHANGED}"


def test_a_file_written_without_fsync_is_on_the_disk_one_interval_later_only_with_the_daemon(life):
    with_daemon = life.one(0, "contrast", file="with-corvel")
    without = life.one(1, "contrast", file="without-corvel")
    for seen in (with_daemon, without):
        assert seen["expire"] == seen["writeback"] == str(PUT_OFF), "the kernel's own writeback put off"
        assert float(seen["cut"]) - float(seen["written"]) < INTERVAL + 4, seen
    assert life.disks[0]["with-corvel"] == contrast_bytes(life.tokens["with-corvel"])
    assert life.disks[1]["without-corvel"] in (None, b""), "with no flusher nothing wrote it"
    assert int(without["dirty_kb"]) >= CONTRAST_BYTES // 1024, without
