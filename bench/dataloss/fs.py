"""The data-loss benchmark's file systems: how each is made, mounted, tuned, repaired at the
next boot and checked, each as a user gets it from Debian. The guest's generic machinery
(harness/guest.py) mounts whatever it is given; what is said here is the benchmark's."""

import collections
import dataclasses
import re
import subprocess

from harness import guest


@dataclasses.dataclass(frozen=True)
class FileSystem:
    """A file system made by its Debian tool with that tool's defaults, mounted with the
    kernel's, and repaired at the next boot the way Debian's boot repairs it (`fsck -a`
    from fstab's pass; xfs and btrfs have no such repair, their mount replays their log)."""
    name: str          # the kernel's name for it, as `mount -t` takes it
    modules: tuple     # the kernel's modules it needs (their dependencies are read from them)
    mkfs: tuple        # the command that makes it, the image's path after it
    repair: tuple      # what the next boot runs on it before mounting, () for nothing
    repair_ok: tuple   # the repair's exit statuses after which it mounts as it is
    check: tuple       # a read-only check of its consistency, for after the next boot
    knob: str          # its own setting that makes it commit sooner, as the tables name it
    knob_settings: dict  # what guest.sh (or the init, SYSCTL) sets for it
    knob_label: str    # the same in the README's words
    fstype: str = ""   # `mount -t`'s name where `name` is a disk profile's (below)
    drive: tuple = ()  # qemu's options for the disk: its throttling, for a slow disk

    @property
    def kind(self):
        return self.fstype or self.name


# Each file system's own knob is what a user would set, with the kernel's expiry at 1 s, to
# make it commit sooner. ext4 and btrfs commit their journal or transaction every commit=
# seconds (5 and 30 by default); xfs forces its log every fs.xfs.xfssyncd_centisecs (3000,
# at least 100: set before the mount, as its log worker takes the interval then); f2fs
# writes a checkpoint, without which a new file does not survive, every cp_interval
# seconds (60); vfat has no journal, and its `flush` writes a file's data as it is closed.
FILE_SYSTEMS = {fs.name: fs for fs in (
    FileSystem("ext4", guest.EXT4_MODULES, guest.EXT4_MKFS, guest.EXT4_REPAIR, guest.EXT4_REPAIR_OK,
               ("e2fsck", "-fn"), "commit=1", {"MOUNT_OPTIONS": "commit=1"}, "`commit=1`"),
    # xfsprogs 6.1 makes nothing under 300 MiB.
    FileSystem("xfs", ("xfs",), ("mkfs.xfs", "-q", "-f"), (), (0,), ("xfs_repair", "-n"),
               "xfssyncd_centisecs=100", {"SYSCTL": "fs.xfs.xfssyncd_centisecs=100"},
               "`fs.xfs.xfssyncd_centisecs=100`"),
    FileSystem("btrfs", ("btrfs",), ("mkfs.btrfs", "-q", "-f"), (), (0,), ("btrfs", "check", "--readonly"),
               "commit=1", {"MOUNT_OPTIONS": "commit=1"}, "`commit=1`"),
    FileSystem("f2fs", ("f2fs",), ("mkfs.f2fs", "-q", "-f"), ("fsck.f2fs", "-a"), (0,), ("fsck.f2fs", "--dry-run"),
               "cp_interval=1", {"FS_SYSFS": "/sys/fs/f2fs/vda/cp_interval=1"}, "`cp_interval=1` (sysfs)"),
    # Debian's kernel mounts vfat with codepage 437 and the ascii character set (utf8 on).
    FileSystem("vfat", ("vfat", "nls_cp437", "nls_ascii"), ("mkfs.vfat",), ("fsck.vfat", "-a"), (0, 1),
               ("fsck.vfat", "-n"), "flush", {"MOUNT_OPTIONS": "flush"}, "`flush`"),
)}
NAMES = tuple(FILE_SYSTEMS)

# A slow disk, SD-card class, by qemu's own I/O throttling at the least that the SD
# Association's marks promise: the Application Performance Class A1's 1500 random reads
# and 500 random writes a second (4 KiB) and the 10 MB/s of sustained sequential writing
# that Speed Class 10 (and A1) guarantee, read as 10,000,000 bytes a second. A card that
# bears the marks is at least this fast; a cheap one without them is slower. qemu does
# not throttle cache flushes, and a write-through of the image in memory adds nothing:
# a real card's flush and its erase-block management are not in it.
SD_CARD = ("throttling.iops-read=1500", "throttling.iops-write=500",
           "throttling.bps-read=10000000", "throttling.bps-write=10000000")
SLOW_OF = {"ext4": "ext4 on SD", "vfat": "vfat on SD"}
for _fs, _slow in SLOW_OF.items():
    FILE_SYSTEMS[_slow] = dataclasses.replace(FILE_SYSTEMS[_fs], name=_slow, fstype=_fs, drive=SD_CARD)
SLOW = tuple(SLOW_OF.values())
ALL = NAMES + SLOW  # the disks in memory, then the slow ones
DISK_MB = 512  # sparse; xfs needs 300 MiB, and vfat is FAT32 from 512 MiB on, as on SD cards


def make_disk(path, fs):
    guest.make_disk(path, DISK_MB, FILE_SYSTEMS[fs].mkfs)


def repair(image, fs):
    """Runs on `image`, in place, what the next boot runs on file system `fs` before it
    mounts it: (its exit status, a short summary of what it said), or (None, "") where
    the boot runs nothing (the mount replays the log)."""
    return run_tool(FILE_SYSTEMS[fs].repair, image)


def check(image, fs):
    """A read-only check of `image`'s consistency: (exit status, a short summary)."""
    return run_tool(FILE_SYSTEMS[fs].check, image)


def repair_mounts(fs, status):
    """Whether the repair's exit status leaves the file system mounted at boot."""
    return status is None or status in FILE_SYSTEMS[fs].repair_ok


# What a repair or a check says besides what matters: banners, progress, the tools' own
# notes on their mode and on the image (fsck.fat's "differences" from the backup boot
# sector are the dirty flag that the mount set), the final counts.
CHATTER = re.compile("|".join([
    r"^Info:", r"^Phase \d", r"^- ", r"^Pass \d", r"^\*\*\*", r"^IMAGE: \*+", r"^Writing changes", r"^Auto-correcting",
    r"^Fix\? yes", r"^Not automatically fixing", r"^This is mostly harmless", r"^[0-9a-f]+:[0-9a-f]+/[0-9a-f]+$",
    r"^There are differences between boot sector and its backup", r"^Cannot get host filesystem geometry",
    r"^Repair may fail", r"^the image and the host", r"^No modify flag", r"^\S+ \d+(?:\.\d+)+ \(",
    r"^(?:from |to )?\"Linux version", r"^\[FSCK\].*\[Ok\.\.\]", r"^\[FSCK\] Max image size", r"^Done: ",
    r"^\[\d/\d\]", r"^Opening filesystem", r"^Checking filesystem on", r"^UUID:", r"^found \d+ bytes used",
    r"no error found", r"^total ", r"^btree space waste", r"^file data blocks", r"^referenced \d",
    r"\bfiles\b.*\b(?:blocks|clusters)$"]))


def run_tool(command, image, limit=400):
    """(exit status, what it said that matters, in one line) of `command` run on `image`;
    (None, "") for no command."""
    if not command:
        return None, ""
    result = subprocess.run([*command, str(image)], capture_output=True, text=True, errors="replace")
    lines = [" ".join(line.replace(str(image), "IMAGE").split()) for line in
             (result.stderr + result.stdout).splitlines()]
    # The same line for several files (fsck.fat's "Truncating file to 0 bytes.") once, counted.
    counted = collections.Counter(line for line in lines if line and not CHATTER.search(line))
    said = "; ".join(line if n == 1 else f"{line} ({n} times)" for line, n in counted.items())
    return result.returncode, said if len(said) <= limit else said[:limit - 3] + "..."

