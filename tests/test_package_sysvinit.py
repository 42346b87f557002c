"""The Debian package on a fresh bookworm root booted under sysvinit (sysvinit-core):
its init script starts, restarts and stops it, and shutdown does not wait for it; a stop
waits for a daemon that is slow to die, a chroot's package leaves the system's daemon
alone, and an options file that would be misread is refused at start and at start only."""

from conftest import needs, needs_real_root, needs_root
from harness.container import DEBS, base_root, booted
from harness.process import wait_for
from service_checks import (BAD_OPTIONS, DAEMON, OPTIONS, daemons, needs_freezer, restart_outlasts_a_slow_death,
                            set_options, stop_syncs, the_daemon, timed, write_file)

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
        assert wait_for(lambda: daemons(container) == {}, timeout=10)
        status = sh("service corvel status")
        assert status.returncode == 1 and "its daemon has died" in status.stdout, status

        # Remove stops it; purge leaves nothing under /etc, the rc links included.
        assert sh("service corvel start").returncode == 0 and the_daemon(container)
        assert sh("apt-get -y -q remove corvel").returncode == 0
        assert daemons(container) == {}
        assert sh("apt-get -y -q purge corvel").returncode == 0
        assert sh("find /etc -name '*corvel*'").stdout == ""


def test_restart_waits_for_a_daemon_that_is_slow_to_die(debian_deb, workdir):
    needs_freezer()
    with with_package(debian_deb, workdir) as container:
        container.install(debian_deb)
        # 15 s, as a daemon inside sync(2) on a slow disk took to end after SIGKILL.
        restart_outlasts_a_slow_death(container, "service corvel restart", seconds=15)

        # One that outlives the stop's bound (shortened here): the restart says so and
        # fails, and still leaves a new daemon running, the only one once the old has died.
        assert container.sh("sed -i 's/^STOP_WAIT=.*/STOP_WAIT=2/' /etc/init.d/corvel").returncode == 0
        old, _ = the_daemon(container)
        with container.frozen(old, 60):
            result, took = timed(container, "service corvel restart")
            assert result.returncode == 1, (result.stdout, result.stderr)
            assert (f"corvel: a new daemon runs, but the old one did not end: pid {old} still running 2 s after "
                    "SIGKILL") in result.stderr, result.stderr
            assert 2 <= took < 60, took
            assert old in daemons(container) and len(daemons(container)) == 2
        new, _ = the_daemon(container)
        assert new != old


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
        (chroot_daemon,) = wait_for(chroots, timeout=10)
        assert set(daemons(container)) == {system}
        status = in_chroot("/etc/init.d/corvel status")
        assert status.returncode == 0 and f"(pid {chroot_daemon})" in status.stdout, status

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
        (other,) = wait_for(lambda: list(daemons(container)), timeout=10)
        assert sh("service corvel status").returncode == 3
        assert sh("service corvel start").returncode == 0
        (system,) = wait_for(lambda: set(daemons(container)) - {other}, timeout=10)
        assert sh("service corvel stop").returncode == 0
        assert list(daemons(container)) == [other]


def test_a_misread_options_file_is_refused_at_start_and_breaks_nothing_else(debian_deb, workdir):
    with with_package(debian_deb, workdir) as container:
        sh = container.sh
        container.install(debian_deb)
        the_daemon(container)
        for name, (text, refusal) in BAD_OPTIONS.items():
            write_file(container, OPTIONS, text)
            for action in ("restart", "start"):
                result = sh(f"service corvel {action}")
                assert result.returncode == 1 and f"{refusal}\n" in result.stderr, (name, action, result)
                assert daemons(container) == {}, (name, action)
            status = sh("service corvel status")
            assert status.returncode == 3, (name, status)
            assert sh("service corvel stop").returncode == 0, name
            # Mended, it starts again at once.
            write_file(container, OPTIONS, 'CORVEL_ARGS="-S -s 5"\n')
            assert sh("service corvel start").returncode == 0 and the_daemon(container), name

        # Removal stops it whatever the file holds.
        write_file(container, OPTIONS, BAD_OPTIONS["unterminated quote"][0])
        result = sh("apt-get -y -q remove corvel")
        assert result.returncode == 0, result.stdout + result.stderr
        assert daemons(container) == {}
        assert sh("apt-get -y -q purge corvel").returncode == 0


# In sendsigs, before anything else: which corvel daemons are still alive when it starts
# (sendsigs would wait out its grace period for one, since it ignores SIGTERM).
WITNESS = ('for p in /proc/[0-9]*; do [ "$(readlink $p/exe)" = /usr/sbin/corvel ] && echo "${p#/proc/}"; done '
           '> /run/witness/at-sendsigs; true')


def test_shutdown_stops_it_before_sendsigs_whatever_the_options_file_holds(debian_deb, workdir):
    witness = workdir / "witness"
    witness.mkdir()
    with with_package(debian_deb, workdir, writable_binds=[(witness, "/run/witness")]) as container:
        sh = container.sh
        container.install(debian_deb)
        for runlevel in ("0", "6"):
            links = sh(f"ls /etc/rc{runlevel}.d").stdout.split()
            corvel = [link for link in links if link[3:] == "corvel"]
            sendsigs = [link for link in links if link[3:] == "sendsigs"]
            # rc runs the links of one sequence number side by side: corvel's must be lower.
            assert corvel and sendsigs and corvel[0][0] == "K" and int(corvel[0][1:3]) < int(sendsigs[0][1:3]), links
        assert the_daemon(container)
        # Broken since the daemon started: the stop does not read it.
        write_file(container, OPTIONS, BAD_OPTIONS["unterminated quote"][0])
        assert sh(f"sed -i '1a {WITNESS}' /etc/init.d/sendsigs").returncode == 0
        assert sh("telinit 0").returncode == 0
        assert container.wait_gone(timeout=120), container.boot_log()
        assert (witness / "at-sendsigs").exists(), "sendsigs ran: " + container.boot_log()
        assert (witness / "at-sendsigs").read_text() == "", "corvel was gone before sendsigs ran"
