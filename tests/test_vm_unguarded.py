"""What the daemon's guard prevents (the `unguarded` rows of tests/vm/boots): a build whose
guard is deceived into making the buffer-flush call on a kernel that ends the caller."""

from vm_boots import HAS_THE_CALL, booted
from harness import guest

unguarded_boot = booted("unguarded")


def test_unguarded_build_vanishes_at_its_first_flush_and_nothing_is_written(unguarded_boot):
    kernel, boot, after, token, disk = unguarded_boot
    assert HAS_THE_CALL[kernel.name], f"{kernel.name} has no buffer-flush call for the unguarded build to make"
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
