"""The unit as installed by `cmake --install`, under a real systemd booted in a container:
its restrictions, its restarts and its stop; refused options that leave the daemon that
runs; reloads in a row; a flusher whose fork failed kept as the service; a stop and a
restart beside a stalled disk, after which systemd still knows its daemon."""

import contextlib
import re
import time

from conftest import needs, needs_real_root, needs_root
from harness.build import staged_install
from harness.container import booted
from harness.messages import LOG_MESSAGE, NOT_POSITIVE, reads_as
from harness.deadline import remaining
from harness.process import run, wait_for
from harness.stall import stallable_disk
from harness.syscalls import seccomp_exec
from service_checks import SECCOMP_BIND, SECCOMP_EXEC, in_sync, write_file

FALLBACK = LOG_MESSAGE.split(": ", 1)[1]
DAEMON = "/usr/local/sbin/corvel"
DROP_IN = "/etc/systemd/system/corvel.service.d/test.conf"

pytestmark = [needs_real_root, needs_root, needs("systemd-nspawn", "nsenter", "debootstrap")]


def staged(workdir):
    """The install tree bound where the unit names it, and the options file it reads."""
    root = staged_install(workdir / "stage", "/usr/local")
    unit = (root / "lib/systemd/system/corvel.service").read_text()
    options = re.search(r"^EnvironmentFile=-(.*)$", unit, re.M).group(1)
    binds = [(root / "sbin", "/usr/local/sbin"), (root / "lib/corvel", "/usr/local/lib/corvel"),
             (root / "lib/systemd/system/corvel.service", "/etc/systemd/system/corvel.service"), SECCOMP_BIND]
    return binds, options, unit


class Unit:
    def __init__(self, container):
        self.container = container

    def systemctl(self, *args, timeout=None):
        # A stop ends in a sync, which waits behind every other writer of the disk.
        return run(*self.container.inside, "systemctl", *args, timeout=timeout or remaining(120))

    def show(self, *props):
        out = self.systemctl("show", "--property=" + ",".join(props), "corvel").stdout
        return dict(line.split("=", 1) for line in out.splitlines())

    def daemons(self):
        return sorted(self.container.processes(DAEMON))

    def the_daemon(self, other_than=()):
        """The one daemon, once there is exactly one and it is not one of `other_than`."""
        found = wait_for(lambda: len(self.daemons()) == 1 and self.daemons()[0] not in other_than and
                         self.daemons()[0], timeout=30, interval=0.1, disk=True)
        assert found, (self.daemons(), self.show("ActiveState", "Result", "NRestarts"))
        return found

    def journal(self):
        return run(*self.container.inside, "journalctl", "--unit=corvel", "--output=cat", "--no-pager").stdout


def test_service_starts_logs_and_stops_cleanly_under_systemd(workdir):
    binds, _, _ = staged(workdir)
    with booted("systemd", workdir, binds) as container:
        unit = Unit(container)
        # Enabled, as the package has it: a unit nothing refers to is unloaded as soon as it
        # stops, and what its stop left (the main process's end, the final sync's status)
        # goes with it.
        assert unit.systemctl("enable", "corvel").returncode == 0
        assert unit.systemctl("start", "corvel").returncode == 0
        assert unit.show("ActiveState", "SubState") == {"ActiveState": "active", "SubState": "running"}
        pid = unit.the_daemon()
        status = run(*container.inside, "cat", f"/proc/{pid}/status").stdout
        fields = dict(line.split(":\t", 1) for line in status.splitlines() if ":\t" in line)
        assert fields["Name"] == "corvel" and fields["Uid"].split()[1] == "0"
        assert int(fields["CapEff"], 16) == 0 and fields["NoNewPrivs"] == "1" and fields["Seccomp"] == "2"
        # The service lives as long as its detached daemon: its parent is gone.
        assert unit.show("ActiveState")["ActiveState"] == "active"

        # Under all its restrictions it still reaches the journal, once.
        assert wait_for(lambda: FALLBACK in unit.journal(), timeout=20, disk=True), unit.journal()

        # Any end but a stop is a fault, SIGHUP, an outside SIGKILL (the OOM killer's) and a
        # crash included: systemd starts it again.
        for daemons, sig in enumerate(("HUP", "KILL", "SEGV"), start=2):
            old = pid
            assert container.sh(f"kill -{sig} {old}").returncode == 0  # the shell's own kill
            pid = unit.the_daemon(other_than=[old])
            assert wait_for(lambda: unit.show("ActiveState")["ActiveState"] == "active", timeout=30, disk=True)
            # The new daemon is a whole new start: it falls back and says so again.
            assert wait_for(lambda: unit.journal().count(FALLBACK) == daemons, timeout=20, disk=True), unit.journal()
        assert unit.show("NRestarts") == {"NRestarts": "3"}

        assert unit.systemctl("stop", "corvel").returncode == 0
        # Ended by its SIGKILL, not by a timeout's (TimeoutStopSec is 90 s): systemd says
        # when a stop state timed out.
        assert "timed out" not in unit.journal() and "still around" not in unit.journal(), unit.journal()
        after = unit.show("ActiveState", "Result")
        assert after == {"ActiveState": "inactive", "Result": "success"}, after
        assert "status=0" in unit.show("ExecStopPost")["ExecStopPost"], "the final sync ran and succeeded"
        assert unit.daemons() == []
        assert unit.journal().count(FALLBACK) == 4


def test_refused_options_fail_the_start_once_and_a_reload_leaves_the_daemon_that_runs(workdir):
    binds, options, _ = staged(workdir)
    with booted("systemd", workdir, binds) as container:
        unit = Unit(container)
        assert container.sh(f"mkdir -p {options.rsplit('/', 1)[0]}").returncode == 0
        write_file(container, options, 'CORVEL_ARGS="-S -s 5"\n')
        assert unit.systemctl("start", "corvel").returncode == 0
        running = unit.the_daemon()
        # The way to apply a change that checks first: a refused file leaves the daemon.
        write_file(container, options, 'CORVEL_ARGS="-S -s 0"\n')
        result = unit.systemctl("reload", "corvel")
        assert result.returncode != 0, result
        # In the daemon's own words.
        assert NOT_POSITIVE.format(DAEMON) in unit.journal(), unit.journal()
        assert unit.daemons() == [running] and unit.show("ActiveState")["ActiveState"] == "active"
        # A start of a refused file fails, once, and is not retried.
        assert unit.systemctl("stop", "corvel").returncode == 0
        result = unit.systemctl("start", "corvel")
        assert result.returncode != 0, result
        # A restart, were one queued, would show as "activating", "auto-restart" until it came.
        assert unit.show("ActiveState", "SubState", "NRestarts") == {"ActiveState": "failed", "SubState": "failed",
                                                                      "NRestarts": "0"}
        assert unit.daemons() == []
        # Mended, a reload restarts it with the new options.
        unit.systemctl("reset-failed", "corvel")
        write_file(container, options, 'CORVEL_ARGS="-S -s 5"\n')
        assert unit.systemctl("start", "corvel").returncode == 0
        running = unit.the_daemon()
        write_file(container, options, 'CORVEL_ARGS="-S -s 7"\n')
        assert unit.systemctl("reload", "corvel").returncode == 0
        new = unit.the_daemon(other_than=[running])
        words = container.processes(DAEMON)[new][1]
        assert words[1:] == ["-S", "-s", "7"], words
        # A value that reads other than written is run as the daemon reads it, and named.
        write_file(container, options, 'CORVEL_ARGS="-S -s 1O"\n')
        assert unit.systemctl("reload", "corvel").returncode == 0
        unit.the_daemon(other_than=[new])
        assert reads_as(DAEMON, "s", "1O", 1, ignored="O").rstrip("\n") in unit.journal(), unit.journal()
        assert unit.systemctl("stop", "corvel").returncode == 0


def test_reloads_in_a_row_keep_a_flusher(workdir):
    # Each reload queues a restart: a start limit would end the seventh with none.
    binds, _, _ = staged(workdir)
    with booted("systemd", workdir, binds) as container:
        unit = Unit(container)
        assert unit.systemctl("start", "corvel").returncode == 0
        pid = unit.the_daemon()
        result = container.sh("for i in 1 2 3 4 5 6 7; do systemctl reload corvel || exit $i; sleep 0.7; done")
        assert result.returncode == 0, (result, unit.journal())
        unit.the_daemon(other_than=[pid])
        assert unit.show("ActiveState")["ActiveState"] == "active", unit.journal()
        assert unit.systemctl("stop", "corvel").returncode == 0


def test_a_flusher_whose_fork_failed_is_kept_as_the_service(workdir):
    binds, _, _ = staged(workdir)
    prefix = " ".join(seccomp_exec(SECCOMP_EXEC, "--eagain", ["clone", "clone3", "fork", "vfork"]))
    with booted("systemd", workdir, binds) as container:
        unit = Unit(container)
        assert container.sh(f"mkdir -p {DROP_IN.rsplit('/', 1)[0]}").returncode == 0
        # own-daemon, which starts it, reads the program to start it through.
        write_file(container, "/run/corvel-fork-fails", f'#!/bin/sh\nexec {prefix} "$@"\n')
        assert container.sh("chmod 755 /run/corvel-fork-fails").returncode == 0
        write_file(container, DROP_IN, "[Service]\nEnvironment=CORVEL_START_WITH=/run/corvel-fork-fails\n")
        assert unit.systemctl("daemon-reload").returncode == 0
        started = time.monotonic()
        result = unit.systemctl("start", "corvel", timeout=60)
        took = time.monotonic() - started
        assert result.returncode == 0 and took < 30, (result, took)
        pid = unit.the_daemon()
        # Kept as the flusher, and as the service's main process: not killed and started
        # again.
        assert unit.show("MainPID", "ActiveState", "NRestarts") == {"MainPID": str(pid), "ActiveState": "active",
                                                                    "NRestarts": "0"}
        assert unit.systemctl("stop", "corvel").returncode == 0
        assert unit.daemons() == [] and unit.show("Result") == {"Result": "success"}


# The stop's bound, shortened here: three phases of it on a stalled disk.
STOP_BOUND = 2


@contextlib.contextmanager
def started_beside_a_stallable_disk(workdir, args):
    """The unit started with the options `args`, TimeoutStopSec at STOP_BOUND, in a booted
    container beside a disk that can be stalled: (the disk, the unit, its daemon)."""
    binds, options, _ = staged(workdir)
    with stallable_disk(workdir) as disk, booted("systemd", workdir, binds) as container:
        unit = Unit(container)
        for path, text in ((DROP_IN, f"[Service]\nTimeoutStopSec={STOP_BOUND}\n"),
                           (options, f'CORVEL_ARGS="{args}"\n')):
            assert container.sh(f"mkdir -p {path.rsplit('/', 1)[0]}").returncode == 0
            write_file(container, path, text)
        assert unit.systemctl("daemon-reload").returncode == 0
        assert unit.systemctl("start", "corvel").returncode == 0
        yield disk, unit, unit.the_daemon()


def still_tracked(unit, dying):
    """After a stop or a restart that left `dying` in its stalled sync: systemd knows the new
    daemon as its main process, sees its death and starts another."""
    new = unit.the_daemon(other_than=[dying])
    assert unit.show("MainPID") == {"MainPID": str(new)}, unit.journal()
    assert unit.container.sh(f"kill -KILL {new}").returncode == 0
    again = unit.the_daemon(other_than=[dying, new])
    assert wait_for(lambda: unit.show("MainPID", "NRestarts") == {"MainPID": str(again), "NRestarts": "1"},
                    timeout=30), (unit.show("MainPID", "NRestarts"), unit.journal())


def test_a_stop_during_a_stalled_sync_gives_up_in_three_phases_and_the_next_daemon_is_tracked(workdir):
    # A sync each second: it is in one as soon as the disk stalls.
    with started_beside_a_stallable_disk(workdir, "-S -s 1") as (disk, unit, old):
        container = unit.container
        with disk.stalled(60):
            assert wait_for(lambda: in_sync(container, old), timeout=10)
            started = time.monotonic()
            unit.systemctl("stop", "corvel")
            took = time.monotonic() - started
            journal = unit.journal()
            # stop-sigterm, stop-post and final-sigterm, each TimeoutStopSec; no SIGKILL
            # phase after them, and no final sync left behind the dying daemon's.
            assert journal.count("timed out") == 3 and "sigkill' timed out" not in journal, journal
            assert unit.show("ActiveState", "Result") == {"ActiveState": "failed", "Result": "timeout"}
            assert container.sh("grep -lx sync /proc/[0-9]*/comm").stdout == "", "no final sync waits on the stall"
            print(f"stop beside a stalled sync: {took:.1f} s with TimeoutStopSec={STOP_BOUND}")
            # Started again while the old one still dies: the new one is the main process.
            assert unit.systemctl("start", "corvel").returncode == 0
            assert old in unit.daemons()
            new = wait_for(lambda: [p for p in unit.daemons() if p != old], timeout=30)
            assert unit.show("MainPID") == {"MainPID": str(new[0])}, unit.journal()
        still_tracked(unit, old)
        assert unit.systemctl("stop", "corvel").returncode == 0 and unit.daemons() == []


def test_a_restart_beside_a_stalled_disk_leaves_a_tracked_daemon(workdir):
    # The daemon sleeps (one sync a minute) and dies at once; the final sync then waits on
    # the stall.
    with started_beside_a_stallable_disk(workdir, "-S -s 60") as (disk, unit, old):
        with disk.stalled(30):
            result = unit.systemctl("restart", "corvel")
            assert result.returncode == 0, (result, unit.journal())
            new = unit.the_daemon(other_than=[old])
            assert unit.show("MainPID") == {"MainPID": str(new)}, unit.journal()
        still_tracked(unit, old)
        assert unit.systemctl("stop", "corvel").returncode == 0 and unit.daemons() == []
