"""The Debian package on a fresh bookworm root booted under systemd, through its life:
install, a changed configuration, upgrade, remove, purge."""

import shutil

from conftest import needs, needs_real_root, needs_root
from harness.build import PACKAGE_VERSION, deb, debian_package
from harness.container import booted
from harness.process import wait_for
from service_checks import daemons, set_options, syncs_every, the_daemon


@needs_real_root
@needs_root
@needs("systemd-nspawn", "nsenter", "debootstrap", "dpkg-buildpackage")
def test_package_lifecycle_under_systemd_is_a_debian_services(debian_deb, workdir):
    debs = workdir / "debs"
    debs.mkdir()
    shutil.copy(debian_deb, debs)
    # The next release: the same source, a newer changelog entry.
    results, _ = debian_package(workdir, "-b", version=PACKAGE_VERSION + "+rebuilt1")
    upgrade = deb(results, PACKAGE_VERSION + "+rebuilt1")
    shutil.copy(upgrade, debs)
    with booted("systemd", workdir, [(debs, "/run/corvel-debs")]) as container:
        sh = container.sh

        def show(*props):
            out = sh("systemctl show --property=" + ",".join(props) + " corvel").stdout
            return dict(line.split("=", 1) for line in out.splitlines())

        def main_pid(other_than=0):
            return wait_for(lambda: int(show("MainPID")["MainPID"]) not in (0, other_than) and
                            int(show("MainPID")["MainPID"]), timeout=30)

        def apt(*args):
            result = sh("apt-get -y -q " + " ".join(args))
            assert result.returncode == 0, result.stdout + result.stderr

        # Install: enabled and started, as Debian does for a service, with the options of
        # /etc/default/corvel.
        apt("install", f"/run/corvel-debs/{debian_deb.name}")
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

        # Upgrade: the changed configuration kept, restarted, and running the new binary,
        # not the replaced one.
        apt("install", f"/run/corvel-debs/{upgrade.name}")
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
