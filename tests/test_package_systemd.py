"""The Debian package on a fresh bookworm root booted under systemd, through its life:
install, a changed configuration, upgrade, remove, purge."""

from conftest import needs, needs_real_root, needs_root
from harness.package import deb, debian_package
from harness.source import PACKAGE_VERSION
from harness.container import DEBS, booted
from harness.process import wait_for
from service_checks import (APART_OPTIONS, BAD_OPTIONS, DAEMON, GOOD_OPTIONS, OPTIONS, daemons, restart_outlasts_a_slow_death,
                            set_options, syncs_every, the_daemon, write_file)

pytestmark = [needs_real_root, needs_root, needs("systemd-nspawn", "nsenter", "debootstrap", "dpkg-buildpackage")]


def unit(container, *props):
    out = container.sh("systemctl show --property=" + ",".join(props) + " corvel").stdout
    return dict(line.split("=", 1) for line in out.splitlines())


def test_package_lifecycle_under_systemd_is_a_debian_services(debian_deb, workdir):
    # The next release: the same source, a newer changelog entry.
    results, _ = debian_package(workdir, "-b", version=PACKAGE_VERSION + "+rebuilt1")
    upgrade = deb(results, PACKAGE_VERSION + "+rebuilt1")
    with booted("systemd", workdir, debs=[debian_deb, upgrade]) as container:
        sh = container.sh

        def show(*props):
            return unit(container, *props)

        def main_pid(other_than=0):
            return wait_for(lambda: int(show("MainPID")["MainPID"]) not in (0, other_than) and
                            int(show("MainPID")["MainPID"]), timeout=30, disk=True)

        def apt(*args):
            result = sh("apt-get -y -q " + " ".join(args))
            assert result.returncode == 0, result.stdout + result.stderr

        # Install: enabled and started, as Debian does for a service, with the options of
        # /etc/default/corvel.
        container.install(debian_deb)
        assert sh("systemctl is-enabled corvel").stdout.strip() == "enabled"
        first = main_pid()
        assert first and show("ActiveState")["ActiveState"] == "active"
        assert daemons(container) == {first: ["/usr/sbin/corvel", "-S", "-s", "5"]}
        syncs_every(container, first, 5)

        # A changed configuration, and a restart: the new options.
        set_options(container, "/etc/default/corvel", "-S -s 7")
        assert sh("systemctl restart corvel").returncode == 0
        second = main_pid(other_than=first)
        assert the_daemon(container) == (second, ["-S", "-s", "7"])
        syncs_every(container, second, 7)

        # A restart while the old daemon takes 15 s to die, as one inside sync(2) on a slow
        # disk did: systemd waits for it, then starts the new one.
        restart_outlasts_a_slow_death(container, "systemctl restart corvel", seconds=15)
        second = main_pid()

        # Upgrade: the changed configuration kept, restarted, and running the new binary,
        # not the replaced one.
        container.install(upgrade)
        assert sh("dpkg-query -W -f='${Version}' corvel").stdout == upgrade.name.split("_")[1].removesuffix(".deb")
        third = main_pid(other_than=second)
        assert third, show("MainPID", "ActiveState")
        assert daemons(container) == {third: ["/usr/sbin/corvel", "-S", "-s", "7"]}, \
            "nothing runs from a deleted file, and the conffile is the administrator's"

        # Remove: stopped, the binary gone, nothing left running; the configuration stays.
        apt("remove", "corvel")
        assert show("ActiveState")["ActiveState"] in ("inactive", "failed") or \
            show("LoadState")["LoadState"] == "not-found"
        assert sh("test -e /usr/sbin/corvel").returncode == 1
        assert daemons(container) == {}
        assert sh("grep -x 'CORVEL_ARGS=\"-S -s 7\"' /etc/default/corvel").returncode == 0

        # Purge: no trace under /etc.
        apt("purge", "corvel")
        assert sh("find /etc -name '*corvel*'").stdout == ""
        assert sh("dpkg-query -W -f='${Status}' corvel").stdout.strip() in ("", "unknown ok not-installed")


def test_a_misread_options_file_shows_why_and_a_mended_one_starts_at_once(debian_deb, workdir):
    with booted("systemd", workdir, debs=[debian_deb]) as container:
        sh = container.sh
        container.install(debian_deb)
        the_daemon(container)
        # Refused as systemd reads them: the files whose options the daemon refuses, and
        # one whose comment after the value systemd reads as options (sh would not).
        refusals = {**BAD_OPTIONS, **{name: (text, refusal) for name, (text, _, refusal) in APART_OPTIONS.items()}}
        for name, (text, refusal) in refusals.items():
            running, _ = the_daemon(container)
            write_file(container, OPTIONS, text)
            # The way to apply a change that checks first: a reload, refused, leaves the
            # daemon that runs.
            result = sh("systemctl reload corvel")
            assert result.returncode != 0, (name, result)
            assert list(daemons(container)) == [running], name
            result = sh("systemctl restart corvel")
            assert result.returncode != 0, (name, result)
            # systemd's restart stops, then starts: the refused start leaves none running.
            # Not started again and again: once, and failed, with the reason on the status
            # screen.
            assert unit(container, "ActiveState", "NRestarts") == {"ActiveState": "failed", "NRestarts": "0"}, name
            assert daemons(container) == {}, name

            def status():
                screen = sh("systemctl status corvel --no-pager").stdout
                return all(line in screen for line in refusal.format(DAEMON).splitlines()) and screen
            assert wait_for(status, timeout=10, disk=True), (name, sh("systemctl status corvel --no-pager").stdout)
            write_file(container, OPTIONS, 'CORVEL_ARGS="-S -s 5"\n')
            result = sh("systemctl restart corvel")
            assert result.returncode == 0, (name, result, sh("systemctl status corvel --no-pager").stdout)
            assert the_daemon(container)[1] == ["-S", "-s", "5"], name
            # The start limit counts every start; the next row starts afresh.
            sh("systemctl reset-failed corvel")

        # The forms every reader takes alike run their options, applied by a reload.
        for name, (text, options) in GOOD_OPTIONS.items():
            old, _ = the_daemon(container)
            write_file(container, OPTIONS, text)
            assert sh("systemctl reload corvel").returncode == 0, name
            assert wait_for(lambda: list(daemons(container)) != [old] and
                            the_daemon(container)[1] == options, timeout=30, disk=True), (name, daemons(container))

        # An upgrade (here a reinstall, configured the same way) with options the daemon
        # refuses as systemd reads them (sh would take them): debhelper's restart would stop
        # the daemon, start none and pass all the same. The configuration fails first,
        # saying why, and the daemon runs on; mended, it is configured and restarted.
        running, _ = the_daemon(container)
        text, _, refusal = APART_OPTIONS["a comment after the value"]
        write_file(container, OPTIONS, text)
        result = sh(f"dpkg --force-confold -i {DEBS}/{debian_deb.name}")
        assert result.returncode != 0 and refusal.format(DAEMON) in result.stdout + result.stderr, result
        assert "the daemon that runs is left running" in result.stderr, result
        assert list(daemons(container)) == [running]
        write_file(container, OPTIONS, 'CORVEL_ARGS="-S -s 5"\n')
        result = sh("dpkg --configure corvel")
        assert result.returncode == 0, result
        assert the_daemon(container)[0] != running, "restarted"
        # A disabled, stopped service is configured whatever its file holds: nothing is
        # restarted.
        assert sh("systemctl disable --now corvel").returncode == 0 and daemons(container) == {}
        write_file(container, OPTIONS, text)
        result = sh(f"dpkg --force-confold -i {DEBS}/{debian_deb.name}")
        assert result.returncode == 0, result
        assert daemons(container) == {}
        write_file(container, OPTIONS, 'CORVEL_ARGS="-S -s 5"\n')
        assert sh("systemctl enable --now corvel").returncode == 0 and the_daemon(container)

        # Purged while it has failed: no failed unit is left behind.
        write_file(container, OPTIONS, BAD_OPTIONS["an unknown option"][0])
        assert sh("systemctl restart corvel").returncode != 0
        assert unit(container, "ActiveState")["ActiveState"] == "failed"
        result = sh("apt-get -y -q purge corvel")
        assert result.returncode == 0, result.stdout + result.stderr
        assert "corvel.service" not in sh("systemctl list-units --all --plain --no-legend").stdout
        assert "corvel.service" not in sh("systemctl --failed --plain --no-legend").stdout
