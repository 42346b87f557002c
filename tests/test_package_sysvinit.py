"""The Debian package on a fresh bookworm root booted under sysvinit (sysvinit-core):
its init script starts, restarts and stops it, and shutdown does not wait for it; a stop
waits for a daemon that is slow to die, a chroot's package leaves the system's daemon
alone, and an options file that would be misread is refused at start and at start only;
a restart refused for its options leaves the running daemon; starts and stops at once
are taken in turn; a start returns when the daemon's fork fails, and fails at once when the
daemon refuses; beside a stalled disk a restart starts a flusher at once and only root's
live daemon counts; an ended daemon nobody reaps is not running."""

import contextlib
import os
import secrets
import signal
import subprocess
import time

import pytest

from conftest import needs, needs_real_root, needs_root
from harness import deadline
from harness.container import (DEBS, FREEZER, base_root, booted, cgroup_dirs, remove_cgroups, remove_stale_cgroups,
                               unreaping)
from harness.messages import NOT_ROOT
from harness.process import proc_stat, wait_for
from harness.stall import stallable_disk, sync_is_held
from service_checks import (APART_OPTIONS, BAD_OPTIONS, DAEMON, DETACHES_LATE, GOOD_OPTIONS, NOTED_OPTIONS, OPTIONS,
                            SECCOMP_BIND, START_WITH, UNPARSABLE, an_ordinary_users_corvel, daemons, in_sync,
                            installed_for_a_shutdown, needs_freezer, pid_file, proc_state, refused,
                            restart_outlasts_a_slow_death, set_options, shutdown_stops_it_before_sendsigs,
                            sigkill_pending, start_through, start_when_fork_fails, stop_syncs, stop_wait, the_daemon,
                            timed, write_file)

pytestmark = [needs_real_root, needs_root, needs("systemd-nspawn", "nsenter", "debootstrap", "dpkg-buildpackage")]


def with_package(deb, workdir, **kw):
    return booted("sysvinit", workdir, debs=[deb], **kw)


def test_init_script_runs_it_with_its_options_and_stops_it_with_a_sync(debian_deb, workdir):
    with with_package(debian_deb, workdir) as container:
        sh = container.sh
        container.install(debian_deb)
        assert the_daemon(container)[1] == ["-S", "-s", "5"], "started on install, with /etc/default/corvel's options"
        status = sh("service corvel status")
        assert status.returncode == 0 and "is running" in status.stdout, status

        set_options(container, OPTIONS, "-S -s 7")
        old, _ = the_daemon(container)
        assert sh("service corvel restart").returncode == 0
        new, options = the_daemon(container)
        assert new != old and options == ["-S", "-s", "7"]
        # Started again while it runs: still one.
        assert sh("service corvel start").returncode == 0
        assert the_daemon(container) == (new, options)

        stop_syncs(container, "service corvel stop")
        assert sh("service corvel status").returncode == 3, "LSB: not running"
        assert sh("service corvel stop").returncode == 0, "stopping a stopped service is no error"

        # A daemon that died (nothing restarts it under sysvinit) is told from a stopped one.
        assert sh("service corvel start").returncode == 0
        assert sh(f"kill -KILL {the_daemon(container)[0]}").returncode == 0
        assert wait_for(lambda: daemons(container) == {}, timeout=10, disk=True)
        status = sh("service corvel status")
        assert status.returncode == 1 and "its daemon has died" in status.stdout, status

        # Remove stops it; purge leaves nothing under /etc, the rc links included.
        assert sh("service corvel start").returncode == 0 and the_daemon(container)
        assert sh("apt-get -y -q remove corvel").returncode == 0
        assert daemons(container) == {}
        assert sh("test -e /run/corvel.lock").returncode == 0, "the actions' lock"
        assert sh("apt-get -y -q purge corvel").returncode == 0
        assert sh("find /etc -name '*corvel*'").stdout == ""
        assert sh("ls /run/corvel.lock /run/corvel.pid").returncode != 0, "the lock file and the pid file gone"


def test_restart_waits_for_a_daemon_that_is_slow_to_die(debian_deb, workdir):
    needs_freezer()
    with with_package(debian_deb, workdir) as container:
        container.install(debian_deb)
        # 15 s, as a daemon inside sync(2) on a slow disk took to end after SIGKILL.
        restart_outlasts_a_slow_death(container, "service corvel restart", seconds=15)

        # One that outlives the stop's bound (shortened here): the restart says so and
        # fails, and still leaves a new daemon running, the only one once the old has died.
        old, _ = the_daemon(container)
        stop_wait(container, 2)
        with container.frozen(old, 60):
            result, took = timed(container, "/etc/init.d/corvel restart")
            assert result.returncode == 1, (result.stdout, result.stderr)
            assert f"pid {old} still running 2 s after SIGKILL" in result.stderr, result.stderr
            assert 2 <= took < 30, took
            assert old in daemons(container) and len(daemons(container)) == 2
        new, _ = the_daemon(container)
        assert new != old and pid_file(container) == new


def test_a_daemon_left_dying_by_a_stop_is_not_taken_by_any_later_run(debian_deb, workdir):
    # A stop that gave up on a daemon held in a stalled sync(2): in every later run, and in
    # dpkg's rollback of a failed removal, that daemon is not running, and a start starts a
    # new one and records it.
    needs_freezer()
    with with_package(debian_deb, workdir) as container:
        sh = container.sh
        container.install(debian_deb)
        old, options = the_daemon(container)
        stop_wait(container, 2)
        with container.frozen(old, 240):
            result = sh("/etc/init.d/corvel stop")
            assert result.returncode == 1 and f"pid {old} still running 2 s after SIGKILL" in result.stderr, result
            assert sh(sigkill_pending(container, old)).returncode == 0, "dying"
            assert sh("service corvel status").returncode == 3, "the dying daemon is not running"
            assert sh("service corvel start").returncode == 0
            (new,) = wait_for(lambda: set(daemons(container)) - {old}, timeout=30, disk=True)
            assert pid_file(container) == new and daemons(container)[new][1:] == options
            status = sh("service corvel status")
            assert status.returncode == 0 and "is running" in status.stdout, status

            # dpkg -r during a stall: its stop in prerm fails, and dpkg's postinst
            # abort-remove starts a new daemon, not the dying one.
            with container.frozen(new, 240):
                result = sh("dpkg -r corvel")
                assert result.returncode != 0, result
                # Installed again (the selection stays "remove"), with a flusher.
                assert sh("dpkg-query -W -f='${db:Status-Abbrev}' corvel").stdout[1] == "i"
                (third,) = wait_for(lambda: set(daemons(container)) - {old, new}, timeout=30, disk=True)
                assert pid_file(container) == third
                assert sh("service corvel status").returncode == 0
        # Once the stall ends the dying daemons end: the new one is left.
        assert the_daemon(container)[0] == third


def ended(process):
    """What `container.background` started, once it has ended (within what the entry has left)."""
    out, err = process.communicate(timeout=deadline.remaining(300))
    return subprocess.CompletedProcess(process.args, process.returncode, out, err)


def test_a_restart_starts_the_options_it_checked_however_the_file_changes_during_its_stop(debian_deb, workdir):
    needs_freezer()
    with with_package(debian_deb, workdir) as container:
        sh = container.sh
        container.install(debian_deb)
        set_options(container, OPTIONS, "-S -s 7")
        old, _ = the_daemon(container)
        bad = BAD_OPTIONS["a zero interval"][0].decode()
        with container.frozen(old, 5):
            restart = container.background("/etc/init.d/corvel restart")
            assert wait_for(lambda: sh(sigkill_pending(container, old)).returncode == 0, timeout=30, disk=True)
            write_file(container, OPTIONS, bad)
            result = ended(restart)
        assert result.returncode == 0, result
        new, options = the_daemon(container)
        assert new != old and options == ["-S", "-s", "7"], options


def test_a_daemon_is_this_systems_only_if_it_leads_its_session(debian_deb, workdir):
    # An ordinary user's corvel held in the sync it makes before it refuses, and a daemon's
    # parent that returns before its child leads its session: neither is the daemon.
    with with_package(debian_deb, workdir) as container:
        sh = container.sh
        container.install(debian_deb)
        assert sh("service corvel stop").returncode == 0
        with an_ordinary_users_corvel(container) as held:
            assert sh("service corvel status").returncode == 3
            assert sh("service corvel start").returncode == 0
            (pid,) = wait_for(lambda: set(daemons(container)) - {held}, timeout=30, disk=True)
            assert pid_file(container) == pid
            status = sh("service corvel status")
            assert status.returncode == 0 and "is running" in status.stdout, status
            assert sh("service corvel stop").returncode == 0
            assert list(daemons(container)) == [held]
        pid = start_through(container, DETACHES_LATE, f"CORVEL_START_WITH={START_WITH} /etc/init.d/corvel start")
        status = sh("service corvel status")
        assert status.returncode == 0 and "is running" in status.stdout and pid_file(container) == pid, status
        assert sh("service corvel stop").returncode == 0 and daemons(container) == {}


def test_starts_and_stops_at_once_are_taken_in_turn(debian_deb, workdir):
    needs_freezer()
    with with_package(debian_deb, workdir) as container:
        sh = container.sh
        container.install(debian_deb)
        assert sh("service corvel stop").returncode == 0
        # Two starts at once: one daemon.
        for attempt in range(5):
            result = sh("/etc/init.d/corvel start & a=$!; /etc/init.d/corvel start; b=$?; wait $a && [ $b = 0 ]")
            assert result.returncode == 0, (attempt, result)
            assert len(daemons(container)) == 1, (attempt, daemons(container))
            assert sh("service corvel stop").returncode == 0 and daemons(container) == {}, attempt
        # A start while a stop waits for a daemon that is slow to die: it waits its turn, and
        # then starts a new one.
        assert sh("service corvel start").returncode == 0
        old, _ = the_daemon(container)
        with container.frozen(old, 10):
            stop = container.background("/etc/init.d/corvel stop")
            assert wait_for(lambda: sh(sigkill_pending(container, old)).returncode == 0, timeout=30, disk=True)
            start = sh("/etc/init.d/corvel start")
            assert (ended(stop).returncode, start.returncode) == (0, 0), (stop, start)
        new, _ = the_daemon(container)
        assert new != old


def test_start_returns_when_the_daemons_fork_fails(debian_deb, workdir):
    with with_package(debian_deb, workdir, binds=[SECCOMP_BIND]) as container:
        container.install(debian_deb)
        assert container.sh("service corvel stop").returncode == 0
        pid = start_when_fork_fails(container, f"CORVEL_START_WITH={START_WITH} /etc/init.d/corvel start")
        status = container.sh("service corvel status")
        assert status.returncode == 0 and "is running" in status.stdout and pid_file(container) == pid, status
        assert container.sh("service corvel stop").returncode == 0
        assert daemons(container) == {}


def test_lsb_actions_and_codes(debian_deb, workdir):
    with with_package(debian_deb, workdir) as container:
        sh = container.sh
        container.install(debian_deb)
        # LSB: a start of a running service succeeds, whatever its file now holds.
        running, _ = the_daemon(container)
        write_file(container, OPTIONS, BAD_OPTIONS["a zero interval"][0])
        assert sh("service corvel start").returncode == 0 and list(daemons(container)) == [running]
        write_file(container, OPTIONS, 'CORVEL_ARGS="-S -s 5"\n')
        assert sh("service corvel stop").returncode == 0
        # A start the daemon itself refuses (here run as an ordinary user) fails at once,
        # in the daemon's words, not once a wait for it is up.
        write_file(container, START_WITH, '#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 --clear-groups "$@"\n')
        assert sh(f"chmod 755 {START_WITH}").returncode == 0
        result = sh(f"CORVEL_START_WITH={START_WITH} /etc/init.d/corvel start")
        assert result.returncode == 1 and NOT_ROOT.format(DAEMON) in result.stderr, result
        assert "within" not in result.stderr and daemons(container) == {}, result
        # A daemon with signal 64 pending (blocked, the top bit of the pending set), which
        # 64-bit arithmetic in dash would read as SIGKILL's: still this system's daemon.
        write_file(container, START_WITH, "#!/bin/sh\nexec perl -MPOSIX -e "
                   "'sigprocmask(SIG_BLOCK, POSIX::SigSet->new(64)); exec @ARGV or die' \"$@\"\n")
        assert sh(f"CORVEL_START_WITH={START_WITH} /etc/init.d/corvel start").returncode == 0
        pid, _ = the_daemon(container)
        assert sh(f"kill -64 {pid} && grep -x 'ShdPnd:.8000000000000000' /proc/{pid}/status").returncode == 0
        status = sh("/etc/init.d/corvel status")
        assert status.returncode == 0 and "is running" in status.stdout, status
        assert sh("/etc/init.d/corvel start").returncode == 0 and list(daemons(container)) == [pid]
        assert sh("/etc/init.d/corvel stop").returncode == 0 and daemons(container) == {}
        # force-reload acts only on a running daemon.
        assert sh("/etc/init.d/corvel force-reload").returncode == 0 and daemons(container) == {}
        assert sh("/etc/init.d/corvel reload").returncode == 2, "an action it does not know"
        assert sh("service corvel start").returncode == 0
        old, _ = the_daemon(container)
        assert sh("/etc/init.d/corvel force-reload").returncode == 0
        assert the_daemon(container)[0] != old


@pytest.mark.parametrize("removal", ["a run's own", "a killed run's, found stale"])
def test_a_process_left_frozen_is_thawed_and_ended_with_its_cgroups(removal):
    # As when a run is killed while a container's daemon is frozen: nothing else would ever
    # thaw it, and it would hold its SIGKILL for ever.
    needs_freezer()
    top = next(d for d in cgroup_dirs(f"corvel-test-{secrets.token_hex(4)}") if FREEZER in d.parents)
    group = top / "frozen-1"
    group.mkdir(parents=True)
    sleeper = subprocess.Popen(["sleep", "600"])
    try:
        (group / "cgroup.procs").write_text(str(sleeper.pid))
        (group / "freezer.state").write_text("FROZEN")
        assert wait_for(lambda: (group / "freezer.state").read_text().strip() == "FROZEN", timeout=10)
        os.kill(sleeper.pid, signal.SIGKILL)
        assert proc_stat(sleeper.pid)["state"] != "Z", "held frozen"
        if removal == "a run's own":
            remove_cgroups([top])
        else:
            stale = time.time() - 3600
            os.utime(top, (stale, stale))
            remove_stale_cgroups([top.parent / "corvel-test-new"])
        assert sleeper.wait(timeout=10) == -signal.SIGKILL
        assert not top.exists()
    finally:
        with contextlib.suppress(OSError):
            (group / "freezer.state").write_text("THAWED")
        sleeper.kill()
        sleeper.wait()
        for d in (group, top):
            with contextlib.suppress(OSError):
                d.rmdir()


# A chroot beside the system, as one is used to build or rescue: /proc (the system's) is
# bound into it, and the package is installed and purged there.
CHROOT = "/srv/chroot"
MAKE_CHROOT = (f"mkdir -p {CHROOT} && mount -t tmpfs chroot {CHROOT} && mkdir {CHROOT}/upper {CHROOT}/work "
               f"{CHROOT}/root && mount -t overlay overlay -o lowerdir=/run/corvel-chroot,upperdir={CHROOT}/upper,"
               f"workdir={CHROOT}/work {CHROOT}/root && mount --bind /proc {CHROOT}/root/proc && "
               f"mkdir -p {CHROOT}/root{DEBS} && mount --bind {DEBS} {CHROOT}/root{DEBS}")


def test_a_chroots_package_leaves_the_systems_daemon_alone(debian_deb, workdir):
    binds = [(base_root("sysvinit"), "/run/corvel-chroot")]
    with with_package(debian_deb, workdir, binds=binds) as container:
        sh = container.sh
        container.install(debian_deb)
        system, _ = the_daemon(container)
        assert sh(MAKE_CHROOT).returncode == 0

        def in_chroot(command):
            return sh(f"chroot {CHROOT}/root sh -c '{command}'")

        def chroots():
            """The chroot's daemons: the system sees their executable under the chroot."""
            return list(container.processes(f"{CHROOT}/root{DAEMON}"))
        result = in_chroot(f"apt-get -y -q install {DEBS}/{debian_deb.name}")
        assert result.returncode == 0, result.stdout + result.stderr
        # The chroot's start is not refused for the system's daemon: it runs one of its own.
        assert in_chroot("/etc/init.d/corvel start").returncode == 0
        (chroot_daemon,) = wait_for(chroots, timeout=10, disk=True)
        assert set(daemons(container)) == {system}
        status = in_chroot("/etc/init.d/corvel status")
        assert status.returncode == 0 and "is running" in status.stdout, status
        assert in_chroot("cat /run/corvel.pid").stdout.strip() == str(chroot_daemon)

        # Nor is the system's start refused for the chroot's.
        assert sh("service corvel stop").returncode == 0
        assert daemons(container) == {} and chroots() == [chroot_daemon]
        assert sh("service corvel status").returncode == 3
        assert sh("service corvel start").returncode == 0
        system, _ = the_daemon(container)

        # Purging the chroot's package ends the chroot's daemon alone.
        result = in_chroot("apt-get -y -q purge corvel")
        assert result.returncode == 0, result.stdout + result.stderr
        assert list(daemons(container)) == [system], "the system's daemon still runs"
        assert chroots() == []

        # A daemon in a PID namespace of its own, as a container's, here even on the same
        # root: neither taken for the system's at start nor stopped with it.
        assert sh("service corvel stop").returncode == 0
        assert sh(f"setsid unshare --pid --fork sh -c '{DAEMON} -S -s 5; exec sleep 600' "
                  ">/dev/null 2>&1 </dev/null &").returncode == 0
        (other,) = wait_for(lambda: list(daemons(container)), timeout=10, disk=True)
        assert sh("service corvel status").returncode == 3
        assert sh("service corvel start").returncode == 0
        (system,) = wait_for(lambda: set(daemons(container)) - {other}, timeout=10, disk=True)
        assert sh("service corvel stop").returncode == 0
        assert list(daemons(container)) == [other]


def test_a_misread_options_file_is_refused_at_start_and_breaks_nothing_else(debian_deb, workdir):
    with with_package(debian_deb, workdir) as container:
        sh = container.sh
        container.install(debian_deb)
        the_daemon(container)
        for name, (text, _) in BAD_OPTIONS.items():
            running, _ = the_daemon(container)
            write_file(container, OPTIONS, text)
            # A restart refused before it stops anything: the running daemon runs on.
            result = sh("service corvel restart")
            assert result.returncode == 1 and refused(result.stderr, name), (name, result)
            assert list(daemons(container)) == [running], (name, "the running daemon runs on")
            assert sh("service corvel stop").returncode == 0 and daemons(container) == {}, name
            result = sh("service corvel start")
            assert result.returncode == 1 and refused(result.stderr, name), (name, result)
            assert daemons(container) == {}, name
            # Word for word what the daemon itself says to them (it refuses before it acts).
            itself = sh(f". {OPTIONS} && {DAEMON} $CORVEL_ARGS")
            assert itself.returncode == 1 and itself.stderr and itself.stderr in result.stderr, (name, itself)
            status = sh("service corvel status")
            assert status.returncode == 3, (name, status)
            assert sh("service corvel stop").returncode == 0, name
            # Mended, it starts again at once.
            write_file(container, OPTIONS, 'CORVEL_ARGS="-S -s 5"\n')
            assert sh("service corvel start").returncode == 0 and the_daemon(container), name

        # The forms every reader takes alike run their options.
        for name, (text, options) in GOOD_OPTIONS.items():
            write_file(container, OPTIONS, text)
            assert sh("service corvel restart").returncode == 0, name
            assert the_daemon(container)[1] == options, name
        # A file systemd would read apart runs sh's reading, which it checked.
        for name, (text, options, _) in APART_OPTIONS.items():
            write_file(container, OPTIONS, text)
            assert sh("service corvel restart").returncode == 0, name
            assert the_daemon(container)[1] == options.split(), name
        # Values that read other than written run as the daemon reads them, named once.
        for name, (text, options, note) in NOTED_OPTIONS.items():
            write_file(container, OPTIONS, text)
            result = sh("service corvel restart")
            assert result.returncode == 0 and result.stderr.count(note.format(DAEMON)) == 1, (name, result)
            assert the_daemon(container)[1] == options, name

        # A file sh cannot parse is refused at start, in sh's words, and stops still stop.
        write_file(container, OPTIONS, UNPARSABLE)
        result = sh("service corvel restart")
        assert result.returncode == 1 and "Syntax error" in result.stderr, result
        assert len(daemons(container)) == 1, "the running daemon runs on"
        assert sh("service corvel stop").returncode == 0 and daemons(container) == {}
        result = sh("service corvel start")
        assert result.returncode == 1 and "Syntax error" in result.stderr and daemons(container) == {}, result
        write_file(container, OPTIONS, 'CORVEL_ARGS="-S -s 5"\n')
        assert sh("service corvel start").returncode == 0 and the_daemon(container)

        # Removal stops it whatever the file holds.
        write_file(container, OPTIONS, UNPARSABLE)
        result = sh("apt-get -y -q remove corvel")
        assert result.returncode == 0, result.stdout + result.stderr
        assert daemons(container) == {}
        assert sh("apt-get -y -q purge corvel").returncode == 0


def test_shutdown_stops_it_before_sendsigs_whatever_the_options_file_holds(debian_deb, workdir):
    with installed_for_a_shutdown(with_package, debian_deb, workdir) as container:
        sh = container.sh
        for runlevel in ("0", "6"):
            links = sh(f"ls /etc/rc{runlevel}.d").stdout.split()
            corvel = [link for link in links if link[3:] == "corvel"]
            sendsigs = [link for link in links if link[3:] == "sendsigs"]
            # rc runs the links of one sequence number side by side: corvel's must be lower.
            assert corvel and sendsigs and corvel[0][0] == "K" and int(corvel[0][1:3]) < int(sendsigs[0][1:3]), links
        # Broken since the daemon started: the stop does not need it.
        write_file(container, OPTIONS, UNPARSABLE)
        shutdown_stops_it_before_sendsigs(container, workdir)


def test_beside_a_stalled_disk_a_flusher_runs_and_only_roots_live_one_counts(debian_deb, workdir):
    with stallable_disk(workdir) as disk, with_package(debian_deb, workdir) as container:
        sh = container.sh
        container.install(debian_deb)
        set_options(container, OPTIONS, "-S -s 1")
        stop_wait(container, 2)
        assert sh("service corvel restart").returncode == 0
        old, _ = the_daemon(container)
        with disk.stalled(60):
            assert wait_for(lambda: in_sync(container, old), timeout=10)
            result, took = timed(container, "/etc/init.d/corvel stop")
            assert result.returncode == 1 and f"pid {old} still running 2 s after SIGKILL" in result.stderr, result
            print(f"stop beside a stalled sync: {took:.1f} s with CORVEL_STOP_WAIT=2")
            # The restart that follows waits for no disk: a new flusher runs, the stall on.
            result, took = timed(container, "/etc/init.d/corvel restart")
            assert result.returncode == 0, result
            (new,) = set(daemons(container)) - {old}
            assert pid_file(container) == new and sync_is_held(), "started while the disk still stalls"
            print(f"restart after it, the disk still stalled: {took:.1f} s")
        # Once the disk resumes the old one ends by its SIGKILL.
        assert wait_for(lambda: list(daemons(container)) == [new], timeout=30, disk=True), daemons(container)
        assert sh("/etc/init.d/corvel stop").returncode == 0

        # An ordinary user's corvel in a session of its own, held in the sync it makes
        # before it refuses: not the system's daemon, which a start starts.
        assert sh("rm -f /run/corvel.pid").returncode == 0
        with disk.stalled(60):
            assert sh(f"setpriv --reuid=65534 --regid=65534 --clear-groups setsid {DAEMON} -S -s 5 "
                      ">/dev/null 2>&1 </dev/null &").returncode == 0
            (user,) = wait_for(lambda: list(daemons(container)), timeout=10)
            assert wait_for(lambda: in_sync(container, user), timeout=10)
            assert sh("/etc/init.d/corvel status").returncode == 3
            assert sh("/etc/init.d/corvel start").returncode == 0
            (own,) = set(daemons(container)) - {user}
            assert pid_file(container) == own
        assert wait_for(lambda: list(daemons(container)) == [own], timeout=30, disk=True), daemons(container)
        assert sh("/etc/init.d/corvel status").returncode == 0
        assert sh("/etc/init.d/corvel stop").returncode == 0 and daemons(container) == {}


def test_a_daemon_that_ended_unreaped_is_not_running(debian_deb, workdir):
    # A container whose first process never reaps: an ended daemon stays a zombie.
    with unreaping("sysvinit", workdir, debs=[debian_deb]) as container:
        sh = container.sh
        result = sh(f"dpkg -i {DEBS}/{debian_deb.name}")
        assert sh("dpkg-query -W -f='${db:Status-Abbrev}' corvel").stdout.strip() == "ii", result
        stop_wait(container, 2)
        assert sh("/etc/init.d/corvel start").returncode == 0
        ended, _ = the_daemon(container)
        assert sh(f"kill -KILL {ended}").returncode == 0
        assert wait_for(lambda: proc_state(container, ended) == "Z", timeout=10)
        status = sh("/etc/init.d/corvel status")
        assert status.returncode == 1 and "not running" in status.stdout, status
        assert sh("/etc/init.d/corvel start").returncode == 0
        (new,) = wait_for(lambda: [p for p in daemons(container) if proc_state(container, p) != "Z"], timeout=10)
        assert new != ended and pid_file(container) == new
        assert sh("/etc/init.d/corvel stop").returncode == 0 and proc_state(container, new) == "Z"
        assert sh("/etc/init.d/corvel status").returncode == 3
        # With nothing but zombies, a stop has nothing to wait for: it returns before its
        # bound would be up.
        stop_wait(container, 30)
        result, took = timed(container, "/etc/init.d/corvel stop")
        assert result.returncode == 0 and took < 30, (result, took)
