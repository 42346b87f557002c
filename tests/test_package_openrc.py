"""The Debian package on a fresh bookworm root booted under OpenRC (Debian's openrc, on
sysvinit's init): `rc-service` starts corvel with its options and stops it with a sync,
through the package's init script and through OpenRC's own script from dist/openrc; a
restart refused for its options leaves the running daemon, a daemon that died shows as
crashed, and a start returns when the daemon's fork fails."""

import pytest

from conftest import needs, needs_real_root, needs_root
from harness.build import SOURCE
from harness.container import booted
from harness.messages import NOT_POSITIVE
from harness.process import wait_for
from service_checks import (BAD_OPTIONS, DAEMON, SECCOMP_BIND, daemons, restart_outlasts_a_slow_death, set_options,
                            start_when_fork_fails, start_when_the_daemon_detaches_late, stop_syncs, the_daemon,
                            write_file)

# (how the script is put in place after the package is installed, where its options are,
# the words in it that launch the daemon)
SCRIPTS = {
    "the package's init script": ("true", "/etc/default/corvel", '"$DAEMON" $args'),
    "OpenRC's own script": ("install -m 755 /run/corvel-openrc/corvel /etc/init.d/corvel && "
                            "install -D -m 644 /run/corvel-openrc/corvel.confd /etc/conf.d/corvel",
                            "/etc/conf.d/corvel", "$command $command_args"),
}


@needs_real_root
@needs_root
@needs("systemd-nspawn", "nsenter", "debootstrap", "dpkg-buildpackage")
@pytest.mark.parametrize("script", SCRIPTS)
def test_rc_service_starts_it_with_its_options_and_stops_it(debian_deb, workdir, script):
    setup, config, launch = SCRIPTS[script]
    binds = [(SOURCE / "dist" / "openrc", "/run/corvel-openrc"), SECCOMP_BIND]
    with booted("openrc", workdir, binds, debs=[debian_deb]) as container:
        sh = container.sh
        container.install(debian_deb)
        assert sh("rc-service corvel stop").returncode == 0 and daemons(container) == {}

        assert sh(setup).returncode == 0
        assert sh(f"grep -x 'CORVEL_ARGS=\"-S -s 5\"' {config}").returncode == 0, "the shipped options"
        set_options(container, config, "-S -s 7")
        assert sh("rc-service corvel start").returncode == 0
        pid, options = the_daemon(container)
        assert options == ["-S", "-s", "7"]
        # Started again while it runs: still the one.
        sh("rc-service corvel start")
        assert the_daemon(container) == (pid, options)

        # A restart with options the daemon refuses is refused before it stops anything.
        running, _ = the_daemon(container)
        set_options(container, config, "-S -s 0")
        result = sh("rc-service corvel restart")
        assert result.returncode != 0 and NOT_POSITIVE.format(DAEMON) in result.stdout + result.stderr, result
        assert list(daemons(container)) == [running], "the running daemon runs on"
        assert sh("rc-service corvel status").returncode == 0
        set_options(container, config, "-S -s 7")

        # A restart waits for an old daemon that takes 15 s to die, as one inside sync(2) on
        # a slow disk did, and then starts the new one.
        restart_outlasts_a_slow_death(container, "rc-service corvel restart", seconds=15)
        # One that outlives the stop's bound (shortened here): the restart fails, saying so,
        # and a new daemon runs all the same, the only one once the old has died.
        assert sh("sed -i 's/^STOP_WAIT=.*/STOP_WAIT=2/; s/^stop_wait=.*/stop_wait=2/' /etc/init.d/corvel"
                  ).returncode == 0
        old, _ = the_daemon(container)
        with container.frozen(old, 60):
            result = sh("rc-service corvel restart")
            assert result.returncode != 0 and f"{old} still running 2 s after SIGKILL" in result.stdout + result.stderr, \
                result
            assert old in daemons(container) and len(daemons(container)) == 2, daemons(container)
        assert the_daemon(container)[0] != old

        # A daemon that died is not reported as running, and a restart starts a new one.
        pid, _ = the_daemon(container)
        assert sh(f"kill -KILL {pid}").returncode == 0
        assert wait_for(lambda: daemons(container) == {}, timeout=10)
        status = sh("rc-service corvel status")
        assert status.returncode != 0, status
        if config == "/etc/conf.d/corvel":
            assert status.returncode == 32 and "crashed" in status.stdout + status.stderr, status
        assert sh("rc-service corvel restart").returncode == 0
        assert the_daemon(container)[1] == ["-S", "-s", "7"]
        assert sh("rc-service corvel status").returncode == 0

        stop_syncs(container, "rc-service corvel stop")

        # A start that leaves no daemon fails, and says why.
        set_options(container, config, "-S -s 0")
        result = sh("rc-service corvel start")
        assert result.returncode != 0 and NOT_POSITIVE.format(DAEMON) in result.stdout + result.stderr, result
        assert daemons(container) == {}
        if config == "/etc/default/corvel":
            # The package's script refuses a file that it and systemd would read differently.
            text, refusal = BAD_OPTIONS["comment after the value"]
            write_file(container, config, text)
            result = sh("rc-service corvel start")
            assert result.returncode != 0 and refusal in result.stdout + result.stderr, result
            assert daemons(container) == {}

        # A start waits for a daemon that leads its session a while after its parent returned.
        set_options(container, config, "-S -s 7")
        start_when_the_daemon_detaches_late(container, "/etc/init.d/corvel", launch, "rc-service corvel start")
        stop_syncs(container, "rc-service corvel stop")

        # A start returns, with the daemon running, when the daemon's fork fails.
        start_when_fork_fails(container, "/etc/init.d/corvel", launch, "rc-service corvel start")
        assert sh("rc-service corvel status").returncode == 0
        stop_syncs(container, "rc-service corvel stop")
