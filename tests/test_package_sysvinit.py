"""The Debian package on a fresh bookworm root booted under sysvinit (sysvinit-core):
its init script starts, restarts and stops it, and shutdown does not wait for it."""

import shutil

from conftest import needs, needs_real_root, needs_root
from harness.container import booted
from service_checks import daemons, set_options, stop_syncs, the_daemon

pytestmark = [needs_real_root, needs_root, needs("systemd-nspawn", "nsenter", "debootstrap", "dpkg-buildpackage")]


def installed(container, deb):
    result = container.sh(f"apt-get -y -q install /run/corvel-debs/{deb.name}")
    assert result.returncode == 0, result.stdout + result.stderr


def with_package(deb, workdir, **kw):
    debs = workdir / "debs"
    debs.mkdir()
    shutil.copy(deb, debs)
    return booted("sysvinit", workdir, [(debs, "/run/corvel-debs")], **kw)


def test_init_script_runs_it_with_its_options_and_stops_it_with_a_sync(debian_deb, workdir):
    with with_package(debian_deb, workdir) as container:
        sh = container.sh
        installed(container, debian_deb)
        assert the_daemon(container)[1] == ["-S", "-s", "5"], "started on install, with /etc/default/corvel's options"
        status = sh("service corvel status")
        assert status.returncode == 0 and "is running" in status.stdout, status

        set_options(container, "/etc/default/corvel", "-S -s 7")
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

        # Remove stops it; purge leaves nothing under /etc, the rc links included.
        assert sh("service corvel start").returncode == 0 and the_daemon(container)
        assert sh("apt-get -y -q remove corvel").returncode == 0
        assert daemons(container) == {}
        assert sh("apt-get -y -q purge corvel").returncode == 0
        assert sh("find /etc -name '*corvel*'").stdout == ""


# In sendsigs, before anything else: which corvel daemons are still alive when it starts
# (sendsigs would wait out its grace period for one, since it ignores SIGTERM).
WITNESS = ('for p in /proc/[0-9]*; do [ "$(readlink $p/exe)" = /usr/sbin/corvel ] && echo "${p#/proc/}"; done '
           '> /run/witness/at-sendsigs; true')


def test_shutdown_stops_it_before_sendsigs(debian_deb, workdir):
    witness = workdir / "witness"
    witness.mkdir()
    with with_package(debian_deb, workdir, writable_binds=[(witness, "/run/witness")]) as container:
        sh = container.sh
        installed(container, debian_deb)
        for runlevel in ("0", "6"):
            links = sh(f"ls /etc/rc{runlevel}.d").stdout.split()
            corvel = [link for link in links if link[3:] == "corvel"]
            sendsigs = [link for link in links if link[3:] == "sendsigs"]
            # rc runs the links of one sequence number side by side: corvel's must be lower.
            assert corvel and sendsigs and corvel[0][0] == "K" and int(corvel[0][1:3]) < int(sendsigs[0][1:3]), links
        assert the_daemon(container)
        assert sh(f"sed -i '1a {WITNESS}' /etc/init.d/sendsigs").returncode == 0
        assert sh("telinit 0").returncode == 0
        assert container.wait_gone(timeout=120), container.boot_log()
        assert (witness / "at-sendsigs").exists(), "sendsigs ran: " + container.boot_log()
        assert (witness / "at-sendsigs").read_text() == "", "corvel was gone before sendsigs ran"

