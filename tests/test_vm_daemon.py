"""The daemon in the guests (the `daemon` rows of tests/vm/boots): the probe of the call,
detaching, the fall-back to sync with its one message, and data written without fsync on
the disk after the power cut."""

import errno

from vm_boots import HAS_THE_CALL, MESSAGE, booted, contrast_bytes
from harness import guest

daemon_boot = booted("daemon")


def test_the_kernel_answers_the_probe_as_expected(daemon_boot):
    kernel, boot, _, _, _ = daemon_boot
    assert boot.one("boot")["release"].startswith(kernel.name.split("-")[1])
    results = {fields["uid"]: fields for fields in boot.report("probe") if "result" in fields}
    ended = [f for f in boot.report("probe") if f["uid"] == "0" and "status" in f]
    assert results["65534"]["result"] == "-1"
    dmesg = " ".join(f["_"] for f in boot.report("dmesg"))
    if HAS_THE_CALL[kernel.name]:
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
