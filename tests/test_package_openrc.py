"""The Debian package on a fresh bookworm root booted under OpenRC (Debian's openrc, on
sysvinit's init): `rc-service` starts corvel with its options and stops it with a sync,
through the package's init script and through OpenRC's own script from dist/openrc; a
restart refused for its options leaves the running daemon, a daemon that died shows as
crashed, a stop that gave up on a dying daemon leaves it to no later start, a start
returns when the daemon's fork fails, only this system's daemon is taken, and a fresh
install is stopped at shutdown."""

import pytest

from conftest import needs, needs_real_root, needs_root
from harness.source import SOURCE
from harness.container import booted
from harness.messages import NOT_POSITIVE
from harness.process import wait_for
from service_checks import (shutdown_stops_it_before_sendsigs, UNPARSABLE, DAEMON, DETACHES_LATE, SECCOMP_BIND, START_WITH, an_ordinary_users_corvel,
                            daemons, needs_freezer, pid_file, restart_outlasts_a_slow_death,
                            session_leaders, set_options, sigkill_pending, start_through, start_when_fork_fails,
                            stop_syncs, the_daemon, write_file)
from service_checks import stop_wait as stop_wait_in_file

pytestmark = [needs_real_root, needs_root, needs("systemd-nspawn", "nsenter", "debootstrap", "dpkg-buildpackage")]

OPENRC = "/etc/conf.d/corvel"
# (how the script is put in place after the package is installed, where its options are)
SCRIPTS = {
    "the package's init script": ("true", "/etc/default/corvel"),
    "OpenRC's own script": ("install -m 755 /run/corvel-openrc/corvel /etc/init.d/corvel && "
                            f"install -D -m 644 /run/corvel-openrc/corvel.confd {OPENRC}", OPENRC),
}


def settings(container, config, stop_wait=None, start_with=None):
    """`rc-service corvel` with the stop's bound (seconds) and the program the daemon is
    started through set as the script reads them: OpenRC's own from its conf.d, the
    package's bound from /etc/default/corvel and the program from its environment
    (rc-service runs it as it is)."""
    if config == OPENRC:
        text = container.sh(f"sed '/^# test:/,$d' {OPENRC}").stdout + "# test:\n"
        text += f"retry=KILL/{stop_wait}\n" if stop_wait else ""
        text += f"export CORVEL_START_WITH={start_with}\n" if start_with else ""
        write_file(container, OPENRC, text)
        return "rc-service corvel"
    if stop_wait:
        stop_wait_in_file(container, stop_wait)
    return (f"CORVEL_START_WITH={start_with} " if start_with else "") + "rc-service corvel"


def gave_up(result, config, pid):
    """Whether a stop or a restart said it left `pid` dying: OpenRC's own script has then
    stopped this system's daemon (the dying one no longer counts), the LSB script fails."""
    said = f"{pid} still running" in result.stdout + result.stderr
    return said and (result.returncode == 0) == (config == OPENRC)


# The daemon's own refusal of "-S -s 0".
REFUSAL = NOT_POSITIVE.format(DAEMON)


def boot(debian_deb, workdir, **kw):
    binds = [(SOURCE / "dist" / "openrc", "/run/corvel-openrc"), SECCOMP_BIND]
    return booted("openrc", workdir, binds, debs=[debian_deb], **kw)


@pytest.mark.parametrize("script", SCRIPTS)
def test_rc_service_starts_it_with_its_options_and_stops_it(debian_deb, workdir, script):
    setup, config = SCRIPTS[script]
    with boot(debian_deb, workdir) as container:
        sh = container.sh
        container.install(debian_deb)
        assert sh("rc-service corvel stop").returncode == 0 and daemons(container) == {}

        assert sh(setup).returncode == 0
        assert sh(f"grep -x 'CORVEL_ARGS=\"-S -s 5\"' {config}").returncode == 0, "the shipped options"
        set_options(container, config, "-S -s 7")
        assert sh("rc-service corvel start").returncode == 0
        pid, options = the_daemon(container)
        assert options == ["-S", "-s", "7"] and pid_file(container) == pid
        # Started again while it runs: still the one.
        sh("rc-service corvel start")
        assert the_daemon(container) == (pid, options)

        # A restart with options the daemon refuses is refused before it stops anything.
        running, _ = the_daemon(container)
        set_options(container, config, "-S -s 0")
        result = sh("rc-service corvel restart")
        assert result.returncode != 0 and REFUSAL in result.stdout + result.stderr, result
        assert list(daemons(container)) == [running], "the running daemon runs on"
        assert sh("rc-service corvel status").returncode == 0
        set_options(container, config, "-S -s 7")

        # A restart waits for an old daemon that takes 15 s to die, as one inside sync(2) on
        # a slow disk did, and then starts the new one.
        restart_outlasts_a_slow_death(container, "rc-service corvel restart", seconds=15)
        # One that outlives the stop's bound (shortened here): the restart says so,
        # and a new daemon runs all the same, the only one once the old has died.
        rc_service = settings(container, config, stop_wait=2)
        old, _ = the_daemon(container)
        with container.frozen(old, 60):
            result = sh(f"{rc_service} restart")
            assert gave_up(result, config, old), result
            assert old in daemons(container) and len(daemons(container)) == 2, daemons(container)
        assert the_daemon(container)[0] != old

        # A daemon that died is not reported as running, and a restart starts a new one.
        pid, _ = the_daemon(container)
        assert sh(f"kill -KILL {pid}").returncode == 0
        assert wait_for(lambda: daemons(container) == {}, timeout=10, disk=True)
        status = sh("rc-service corvel status")
        assert status.returncode != 0, status
        if config == OPENRC:
            assert status.returncode == 32 and "crashed" in status.stdout + status.stderr, status
        assert sh("rc-service corvel restart").returncode == 0
        assert the_daemon(container)[1] == ["-S", "-s", "7"]
        assert sh("rc-service corvel status").returncode == 0

        stop_syncs(container, "rc-service corvel stop")

        # A start that leaves no daemon fails, and says why.
        set_options(container, config, "-S -s 0")
        result = sh("rc-service corvel start")
        assert result.returncode != 0 and REFUSAL in result.stdout + result.stderr, result
        assert daemons(container) == {}
        if config == "/etc/default/corvel":
            # The package's script refuses a file sh cannot parse, in sh's words.
            text = container.sh(f"cat {config}").stdout
            write_file(container, config, UNPARSABLE)
            result = sh("rc-service corvel start")
            assert result.returncode != 0 and "Syntax error" in result.stdout + result.stderr, result
            assert daemons(container) == {}
            write_file(container, config, text)
        set_options(container, config, "-S -s 7")

        # A start waits for a daemon that leads its session a while after its parent
        # returned, and returns when the daemon's fork fails.
        start_through(container, DETACHES_LATE, f"{settings(container, config, start_with=START_WITH)} start")
        stop_syncs(container, "rc-service corvel stop")
        start_when_fork_fails(container, f"{settings(container, config, start_with=START_WITH)} start")
        assert sh("rc-service corvel status").returncode == 0
        stop_syncs(container, "rc-service corvel stop")


@pytest.mark.parametrize("script", SCRIPTS)
def test_only_this_systems_live_daemon_is_taken(debian_deb, workdir, script):
    needs_freezer()
    setup, config = SCRIPTS[script]
    with boot(debian_deb, workdir) as container:
        sh = container.sh
        container.install(debian_deb)
        assert sh("rc-service corvel stop").returncode == 0 and sh(setup).returncode == 0

        # A daemon in a PID namespace of its own, as a container's, here even on the same
        # root, and an ordinary user's corvel held in its sync (it leads no session): not
        # this system's daemon, neither at start nor at stop.
        assert sh(f"setsid unshare --pid --fork sh -c '{DAEMON} -S -s 5; exec sleep 600' "
                  ">/dev/null 2>&1 </dev/null &").returncode == 0
        (other,) = wait_for(lambda: session_leaders(container), timeout=30, disk=True)
        with an_ordinary_users_corvel(container) as held:
            assert sh("rc-service corvel status").returncode == 3
            assert sh("rc-service corvel start").returncode == 0
            (own,) = wait_for(lambda: set(daemons(container)) - {other, held}, timeout=10, disk=True)
            assert pid_file(container) == own
            assert sh("rc-service corvel stop").returncode == 0
            assert set(daemons(container)) == {other, held}
        sh(f"kill -KILL {other}")

        # A stop that gave up on a daemon held in a stalled sync(2): that daemon has its
        # SIGKILL pending and is no longer this system's; the next start starts a new one.
        rc_service = settings(container, config, stop_wait=2)
        assert sh("rc-service corvel start").returncode == 0
        old, _ = the_daemon(container)
        with container.frozen(old, 120):
            result = sh(f"{rc_service} stop")
            assert gave_up(result, config, old), result
            assert sh(sigkill_pending(container, old)).returncode == 0
            assert sh("rc-service corvel status").returncode != 0, "the dying daemon is not running"
            assert sh("rc-service corvel start").returncode == 0
            (new,) = wait_for(lambda: set(daemons(container)) - {old}, timeout=30, disk=True)
            assert pid_file(container) == new
            assert sh("rc-service corvel status").returncode == 0
        assert the_daemon(container)[0] == new


def test_a_fresh_install_is_stopped_at_shutdown(debian_deb, workdir):
    # The package's postinst starts it through invoke-rc.d; OpenRC must know it started it,
    # or its shutdown never runs the stop and its final sync.
    witness = workdir / "witness"
    witness.mkdir()
    with boot(debian_deb, workdir, writable_binds=[(witness, "/run/witness")]) as container:
        sh = container.sh
        container.install(debian_deb)
        assert the_daemon(container)
        assert sh("rc-status --all | grep -w corvel | grep -w started").returncode == 0, sh("rc-status --all").stdout
        shutdown_stops_it_before_sendsigs(container, witness)
