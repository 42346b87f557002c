"""The Debian source and binary packages, as dpkg-buildpackage makes them: what they hold,
that Debian's own checker finds nothing wrong, and that they are the same bytes wherever
they are built."""

import re
import subprocess

import pytest

from conftest import needs
from harness.messages import IDENTIFICATION, NOT_POSITIVE
from harness.scratch import scratch_dir
from harness.package import deb, debian_package, lintian
from harness.source import PACKAGE_VERSION as VERSION, SOURCE
from harness.mirror import arch

HAS_INIT_SCRIPT = (SOURCE / "debian" / "corvel.init").is_file()

pytestmark = needs("dpkg-buildpackage", "dh")


def run(*cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


@pytest.fixture(scope="module")
def built():
    """The source package and the binary packages of one full build."""
    with scratch_dir("corvel-deb-") as out:
        results, _ = debian_package(out)
        yield results


@pytest.fixture(scope="module")
def unpacked(built):
    """The binary package's files and its control files, extracted."""
    tree = built / "unpacked"
    assert run("dpkg-deb", "--raw-extract", str(deb(built, VERSION)), str(tree)).returncode == 0
    return tree


def package_files(deb):
    listing = run("dpkg-deb", "--contents", str(deb)).stdout
    return sorted(line.split()[-1].lstrip(".") for line in listing.splitlines() if not line.startswith("d"))


def test_package_holds_the_daemon_its_service_its_options_and_the_users_docs(built, unpacked):
    expected = ["/etc/default/corvel", "/lib/systemd/system/corvel.service", "/usr/lib/corvel/check-options",
                "/usr/lib/corvel/corvel-bound", "/usr/lib/corvel/own-daemon",
                "/usr/sbin/corvel",
                "/usr/share/doc/corvel/README.md.gz", "/usr/share/doc/corvel/changelog.gz",
                "/usr/share/doc/corvel/copyright", "/usr/share/doc/corvel/other-systems.md.gz",
                "/usr/share/man/man8/corvel.8.gz"]
    conffiles = ["/etc/default/corvel"]
    if HAS_INIT_SCRIPT:
        expected.insert(1, "/etc/init.d/corvel")
        conffiles.append("/etc/init.d/corvel")
    assert package_files(deb(built, VERSION)) == expected
    assert sorted((unpacked / "DEBIAN/conffiles").read_text().split()) == conffiles

    # The options as the unit and the init script see them.
    options = run("sh", "-c", '. "$0" && printf %s "$CORVEL_ARGS"', str(unpacked / "etc/default/corvel"))
    assert options.stdout == "-S -s 5"
    unit = (unpacked / "lib/systemd/system/corvel.service").read_text()
    assert "\nEnvironmentFile=-/etc/default/corvel\n" in unit
    assert "\nExecStart=/usr/lib/corvel/own-daemon launch /run/corvel/corvel.pid $CORVEL_ARGS\n" in unit

    binary = unpacked / "usr/sbin/corvel"
    assert ".symtab" not in run("readelf", "-S", str(binary)).stdout, "stripped"
    # The options checker speaks for the daemon as the package installs it.
    checker = unpacked / "usr/lib/corvel/check-options"
    assert ".symtab" not in run("readelf", "-S", str(checker)).stdout, "stripped"
    refusal = run(str(checker), "-s", "0")
    assert (refusal.returncode, refusal.stderr) == (1, NOT_POSITIVE.format("/usr/sbin/corvel"))
    assert IDENTIFICATION.encode() in binary.read_bytes()
    fields = {k: run("dpkg-deb", "--field", str(deb(built, VERSION)), k).stdout.strip()
              for k in ("Package", "Version", "Section", "Depends", "Description")}
    assert (fields["Package"], fields["Version"], fields["Section"]) == ("corvel", VERSION, "admin")
    assert fields["Depends"].startswith("libc6")
    assert "corvel is a tiny daemon" in fields["Description"]


def test_maintainer_scripts_are_debhelpers_alone(unpacked):
    # Every line of every script comes from a section that a dh_* tool added, but for
    # debian/corvel.postrm's own, which forgets a unit that failed (debhelper 13.11 does not),
    # and debian/corvel.postinst's, which tries the options before debhelper's restart under
    # systemd, whose failure debhelper ignores.
    scripts = {p.name: p.read_text() for p in (unpacked / "DEBIAN").iterdir()
               if p.name in ("preinst", "postinst", "prerm", "postrm")}
    assert set(scripts) >= {"postinst", "prerm", "postrm"}
    by_hand = {name: (SOURCE / f"debian/corvel.{name}").read_text().replace("#DEBHELPER#\n", "")
               for name in ("postinst", "postrm")}
    for name, text in scripts.items():
        outside = re.sub(r"# Automatically added by dh_\w+/[\d.]+\n.*?# End automatically added section\n", "",
                         text, flags=re.S)
        expected = by_hand.get(name, "#!/bin/sh\nset -e\n")
        assert outside.split() == expected.split(), (name, outside)  # dh adds blank lines
    assert "deb-systemd-invoke reset-failed corvel.service" in scripts["postrm"]
    assert "deb-systemd-helper enable 'corvel.service'" in scripts["postinst"]
    assert "deb-systemd-invoke $_dh_action 'corvel.service'" in scripts["postinst"]
    assert "deb-systemd-helper purge 'corvel.service'" in scripts["postrm"]
    if HAS_INIT_SCRIPT:
        assert "update-rc.d corvel defaults" in scripts["postinst"]
        assert "update-rc.d corvel remove" in scripts["postrm"]


def test_manual_page_names_the_packaged_files_and_the_changelogs_date(built, unpacked):
    page = run("gzip", "-dc", str(unpacked / "usr/share/man/man8/corvel.8.gz")).stdout
    date = run("dpkg-parsechangelog", "-l", str(SOURCE / "debian/changelog"), "-S", "Timestamp").stdout
    iso_date = run("date", "-u", "-d", f"@{date.strip()}", "+%Y-%m-%d").stdout.strip()
    assert page.splitlines()[0] == f'.TH CORVEL 8 {iso_date} "corvel {VERSION}" "System Manager\'s Manual"'
    files_section = page.split(".SH FILES\n", 1)[1].split(".SH ", 1)[0]
    # roff writes a path's hyphens as \-.
    named = [path.replace("\\-", "-") for path in re.findall(r"^\.I (/\S+)$", files_section, re.M)]
    assert "/etc/default/corvel" in named and "/etc/init.d/corvel" in named
    not_packaged = set(named) - set(package_files(deb(built, VERSION)))
    # The log socket and the console are the system's; the init script is the package's
    # once debian/corvel.init is there.
    elsewhere = {"/dev/log", "/dev/console"} | (set() if HAS_INIT_SCRIPT else {"/etc/init.d/corvel"})
    assert not_packaged == elsewhere


@needs("lintian")
def test_lintian_finds_no_error_or_warning_in_source_or_binary(built):
    changes = built / f"corvel_{VERSION}_{arch()}.changes"
    assert ".dsc" in changes.read_text(), "the source package is checked too"
    status, findings, said = lintian(changes)
    assert (status, findings) == (0, []), said


def test_packages_are_the_same_bytes_from_any_build_directory(built):
    # A second build of the same source elsewhere, at a path of another length: every
    # timestamp is the changelog's newest entry's, and no path of the build leaks in.
    with scratch_dir("corvel-deb-again-") as other:
        deeper = other / "somewhere" / "else"
        deeper.mkdir(parents=True)
        again, _ = debian_package(deeper)
        products = [deb(built, VERSION).name, deb(built, VERSION, "corvel-dbgsym").name,
                    f"corvel_{VERSION}.tar.xz"]
        differing = [name for name in products if (built / name).read_bytes() != (again / name).read_bytes()]
        assert differing == []
