"""What a distribution ships, checked with the ecosystem's own tools: the staged install,
the manual page, the systemd unit, the version, the build's flags and the static build.
(The daemon under the unit's restrictions is tests/test_restrictions.py's; the Debian
package, tests/test_deb.py's.)"""

import gzip
import json
import os
import re
import shutil
import stat
import subprocess

import pytest

from conftest import needs, needs_real_root, needs_root
from harness.messages import IDENTIFICATION, LOG_MESSAGE, NOT_POSITIVE, NOT_ROOT, USAGE
from harness.process import as_ordinary_user, clean_env
from harness.build import staged_install
from harness.source import BUILD, PACKAGE_VERSION, SOURCE, copy_source
from harness.process import run

VERSION = PACKAGE_VERSION
UNIT = BUILD / "corvel.service"  # dist/corvel.service.in with this configuration's paths
OPTIONS = SOURCE / "dist" / "corvel.default"
OPENRC_OPTIONS = SOURCE / "dist" / "openrc" / "corvel.confd"
MANPAGE = BUILD / "corvel.8"  # dist/corvel.8.in with the project's version



# --- the staged install -------------------------------------------------------------------

# (install prefix, its configuration directory by GNUInstallDirs' rules, where the files
# of options go)
PREFIXES = [("/usr", "/etc"), ("/usr/local", "/usr/local/etc"), ("/opt/corvel", "/etc/opt/corvel")]


@pytest.mark.parametrize("prefix, sysconfdir", PREFIXES, ids=[p for p, _ in PREFIXES])
def test_install_honours_prefix_and_destdir(workdir, prefix, sysconfdir):
    default_dir = f"{sysconfdir}/default"
    root = staged_install(workdir, prefix)
    daemon_path = root / "sbin" / "corvel"
    mode = daemon_path.stat().st_mode
    assert stat.S_IMODE(mode) == 0o755, oct(mode)
    assert not mode & (stat.S_ISUID | stat.S_ISGID)
    with gzip.open(root / "share/man/man8/corvel.8.gz", "rt") as f:
        assert f.read() == MANPAGE.read_text()
    unit = (root / "lib/systemd/system/corvel.service").read_text()
    assert f"ExecStart={prefix}/lib/corvel/own-daemon launch /run/corvel/corvel.pid $CORVEL_ARGS\n" in unit, "the unit names its starter"
    starter = (root / "lib/corvel/own-daemon").read_text()
    assert f"\nDAEMON={prefix}/sbin/corvel\n" in starter, "which names the installed daemon"
    checker = root / "lib/corvel/check-options"
    assert stat.S_IMODE(checker.stat().st_mode) == 0o755, "the options checker, beside it"
    assert f"EnvironmentFile=-{default_dir}/corvel\n" in unit, "and the installed options"
    assert (workdir / default_dir.lstrip("/") / "corvel").read_text() == OPTIONS.read_text()
    docs = sorted(p.name for p in (root / "share/doc/corvel").iterdir())
    assert docs == ["LICENSE", "README.md", "other-systems.md"]
    # Nothing is installed outside the prefix but the options.
    installed = ["/" + str(p.relative_to(workdir)) for p in workdir.rglob("*") if not p.is_dir()]
    assert [p for p in installed if not p.startswith(prefix + "/") and p != f"{default_dir}/corvel"] == []
    assert not (workdir / sysconfdir.lstrip("/") / "init.d").exists(), "OpenRC's script only when asked for"

    # OpenRC's script, asked for, where openrc-run looks, with its options beside it; it
    # names the daemon, the checker and own-daemon where this install put them.
    staged_install(workdir / "openrc", prefix, component="openrc")
    etc = workdir / "openrc" / sysconfdir.lstrip("/")
    assert files_below(workdir / "openrc") == [str((etc / f).relative_to(workdir / "openrc"))
                                                for f in ("conf.d/corvel", "init.d/corvel")]
    script = etc / "init.d/corvel"
    assert stat.S_IMODE(script.stat().st_mode) == 0o755
    for line in (f"command={prefix}/sbin/corvel", f"own_daemon={prefix}/lib/corvel/own-daemon",
                 f"\t{prefix}/lib/corvel/check-options $command_args"):
        assert f"\n{line}\n" in script.read_text(), line
    assert (etc / "conf.d/corvel").read_text() == OPENRC_OPTIONS.read_text()


@pytest.mark.parametrize("prefix", ["/opt/my corvel", "/opt/$HOME", "/usr/lo;cal"])
def test_a_prefix_the_unit_and_scripts_could_not_name_is_refused_before_anything_is_installed(workdir, prefix):
    # Unquoted in the unit and the scripts, such a path would name another file: the
    # starter would find no daemon and systemd would run another command.
    for component in ([], ["--component", "openrc"]):
        stage = workdir / f"stage{len(component)}"
        result = run("cmake", "--install", str(BUILD), "--prefix", prefix, *component, env={"DESTDIR": str(stage)})
        assert result.returncode != 0 and "may hold only letters, digits and" in result.stderr, result.stderr
        assert not stage.exists(), files_below(stage)


def test_the_checker_names_the_daemon_as_configured_and_an_install_elsewhere_says_so(workdir):
    # Its name for the daemon is compiled in: an install under another prefix than the
    # configured one cannot change it, and says so.
    configured = re.search(r"^CMAKE_INSTALL_PREFIX:PATH=(.*)$", (BUILD / "CMakeCache.txt").read_text(), re.M).group(1)
    for prefix in (configured, "/opt/elsewhere"):
        stage = workdir / prefix.strip("/").replace("/", "-")
        result = run("cmake", "--install", str(BUILD), "--prefix", prefix, env={"DESTDIR": str(stage)})
        assert result.returncode == 0, result.stderr
        checker = stage / prefix.lstrip("/") / "lib/corvel/check-options"
        refusal = run(str(checker), "-s", "0")
        assert (refusal.returncode, refusal.stderr) == (1, NOT_POSITIVE.format(f"{configured}/sbin/corvel"))
        warned = f"check-options names the daemon {configured}/sbin/corvel, as configured" in result.stderr
        assert warned == (prefix != configured), result.stderr


def test_second_install_keeps_the_options_files_and_says_so(workdir):
    # As dpkg keeps a conffile: the first install writes the options, a later one into the
    # same place leaves them as the administrator edited them, says so, and still lists
    # them among the installed files (the manifest a removal goes by); so for the unit's and
    # the LSB script's, and for OpenRC's. A build of the test's own, whose manifests no
    # other test writes.
    build, stage = workdir / "build", workdir / "stage"
    assert run("cmake", "-S", str(SOURCE), "-B", str(build), "-DBUILD_TESTING=OFF").returncode == 0
    assert run("cmake", "--build", str(build)).returncode == 0

    # (the component installed, its manifest, the options file, its defaults)
    for component, manifest, installed, defaults in [
            ([], "install_manifest.txt", "/etc/default/corvel", OPTIONS),
            (["--component", "openrc"], "install_manifest_openrc.txt", "/etc/conf.d/corvel", OPENRC_OPTIONS)]:
        options = stage / installed.lstrip("/")

        def install():
            result = run("cmake", "--install", str(build), "--prefix", "/usr", *component,
                         env={"DESTDIR": str(stage)})
            assert result.returncode == 0, result.stderr
            assert installed in (build / manifest).read_text().splitlines()
            return [line for line in result.stdout.splitlines() if str(options) in line]

        assert install() == [f"-- Installing: {options}"]
        assert options.read_text() == defaults.read_text()
        options.write_text('CORVEL_ARGS="-S -s 10"\n')
        assert install() == [f"-- Keeping: {options} (already there, perhaps edited; this version's defaults: "
                             f"{defaults})"]
        assert options.read_text() == 'CORVEL_ARGS="-S -s 10"\n'


def test_unit_directory_is_a_cache_variable(workdir):
    build = workdir / "build"
    configure = run("cmake", "-S", str(SOURCE), "-B", str(build), "-DBUILD_TESTING=OFF",
                    "-DCORVEL_SYSTEMD_UNITDIR=/etc/systemd/system")
    assert configure.returncode == 0, configure.stderr
    assert run("cmake", "--build", str(build)).returncode == 0
    staged_install(workdir / "stage", "/usr", build)
    assert (workdir / "stage/etc/systemd/system/corvel.service").is_file()


# --- the manual page ----------------------------------------------------------------------

@needs("groff", "mandoc")
@pytest.mark.parametrize("linter", [["groff", "-man", "-ww", "-z"], ["mandoc", "-Tlint", "-W", "all"]],
                         ids=["groff", "mandoc"])
def test_manual_page_is_clean(linter):
    result = run(*linter, str(MANPAGE))
    assert (result.returncode, result.stdout + result.stderr) == (0, "")


@needs("mandoc")
def test_manual_page_has_its_sections_and_every_message():
    text = run("mandoc", "-Tutf8", "-O", "width=200", str(MANPAGE)).stdout
    text = re.sub(".\b", "", text)  # overstrike bold and underline
    headings = re.findall(r"^([A-Z][A-Z ]+)$", text, re.M)
    assert headings == ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "FILES",
                        "SIGNALS", "DIAGNOSTICS", "SYSTEMD", "NOTES", "SEE ALSO"]
    for message in [m.format("prog").rstrip("\n") for m in (USAGE, NOT_POSITIVE, NOT_ROOT)] + \
            [LOG_MESSAGE.split(": ", 1)[1]]:
        assert message in text, message


# --- the systemd unit ---------------------------------------------------------------------

@needs_real_root
@needs_root
@needs("systemd-analyze", "unshare")
def test_unit_verifies_clean_against_the_staged_install(workdir):
    # systemd-analyze checks that ExecStart= (and ExecStartPre=) exist and that man:corvel(8)
    # opens: show it the staged files over the real ones, in a mount namespace of its own.
    root = staged_install(workdir / "stage", "/usr")
    script = ("mount -t overlay overlay -o lowerdir=$1/sbin:/usr/sbin /usr/sbin && "
              "mount -t overlay overlay -o lowerdir=$1/lib:/usr/lib /usr/lib && "
              "mount -t overlay overlay -o lowerdir=$1/share/man/man8:/usr/share/man/man8 /usr/share/man/man8 && "
              "exec systemd-analyze verify $1/lib/systemd/system/corvel.service")
    result = run("unshare", "--mount", "--", "sh", "-c", script, "sh", str(root))
    assert (result.returncode, result.stdout + result.stderr) == (0, "")


# What the unit is held to, whatever else it says: systemd-analyze's overall exposure no
# higher than the unit scores today, and none of its checks failed but those the daemon's
# job costs, each with why. A hardening line dropped (the system-call deny list, say) fails
# a check of its own and raises the score.
EXPOSURE = 0.5
EXPOSED = {
    "User=/DynamicUser=": "it must run as uid 0, and refuses anyone else",
    "RootDirectory=/RootImage=": "it is the system's own program, run from the system's root",
    "RestrictAddressFamilies=~AF_UNIX": "its one message goes to the system log's socket",
    "DeviceAllow=": "ProtectClock= leaves the clock device readable, as it does for every unit",
}


@needs("systemd-analyze")
def test_unit_exposure_is_held_to_what_it_is():
    checks = run("systemd-analyze", "security", "--offline=yes", "--json=short", str(UNIT))
    assert checks.returncode == 0, checks.stderr
    failed = {check["name"] for check in json.loads(checks.stdout) if check["set"] is False}
    assert failed <= EXPOSED.keys(), f"checks the unit no longer passes: {sorted(failed - EXPOSED.keys())}"
    result = run("systemd-analyze", "security", "--offline=yes", str(UNIT))
    level = re.search(r"Overall exposure level for corvel\.service: ([0-9.]+) (\w+)", result.stdout)
    assert level, result.stdout + result.stderr
    assert float(level.group(1)) <= EXPOSURE and level.group(2) == "SAFE", level.group(0)


# --- the version --------------------------------------------------------------------------

# (the newest changelog entry's version, the version configuring takes from it, or None
# where it refuses the entry): the changelog is the version's one home, and project() reads
# it, an epoch and a rebuild's suffix left off. The identification string is the program's
# own fixed text, not the version.
VERSION_CASES = [
    (VERSION, VERSION), ("2.0.0", "2.0.0"), (VERSION + "+b1", VERSION), (VERSION + "+rebuilt1", VERSION),
    ("1:" + VERSION, VERSION), ("1.5", None), ("v" + VERSION, None), ("", None)]


@pytest.mark.parametrize("version, taken", VERSION_CASES, ids=[v or "empty" for v, _ in VERSION_CASES])
def test_version_is_the_changelogs_everywhere(workdir, version, taken):
    assert f'"corvel {VERSION}"' in MANPAGE.read_text().splitlines()[0]
    copy = copy_source(workdir / "src")
    changelog = copy / "debian" / "changelog"
    changelog.write_text(changelog.read_text().replace(f"corvel ({VERSION})", f"corvel ({version})", 1))
    result = run("cmake", "-S", str(copy), "-B", str(workdir / "b"))
    if taken:
        assert result.returncode == 0, result.stderr
        assert f'"corvel {taken}"' in (workdir / "b" / "corvel.8").read_text().splitlines()[0]
    else:
        assert result.returncode != 0 and "debian/changelog's newest entry names no version" in result.stderr


def compile_definitions(build, source):
    """The -D_FORTIFY_SOURCE options of the compile command for `source`."""
    commands = json.loads((build / "compile_commands.json").read_text())
    command = next(c["command"] for c in commands if c["file"].endswith(source))
    return re.findall(r"-D_FORTIFY_SOURCE(?:=\S*)?", command)


# (cache settings, the _FORTIFY_SOURCE options the daemon is compiled with): a level the
# flags of the build in use already set is kept; only where they set none is =2 added.
FORTIFY_CASES = {
    "release flags": ({"CMAKE_BUILD_TYPE": "Release", "CMAKE_CXX_FLAGS_RELEASE": "-O2 -D_FORTIFY_SOURCE=3"},
                      ["-D_FORTIFY_SOURCE=3"]),
    "relwithdebinfo flags": ({"CMAKE_BUILD_TYPE": "RelWithDebInfo",
                              "CMAKE_CXX_FLAGS_RELWITHDEBINFO": "-O2 -g -D_FORTIFY_SOURCE=3"}, ["-D_FORTIFY_SOURCE=3"]),
    "common flags, as Debian's": ({"CMAKE_BUILD_TYPE": "None", "CMAKE_CXX_FLAGS": "-O2 -D_FORTIFY_SOURCE=3"},
                                  ["-D_FORTIFY_SOURCE=3"]),
    "none set": ({"CMAKE_BUILD_TYPE": "Release"}, ["-D_FORTIFY_SOURCE=2"]),
    "debug build": ({"CMAKE_BUILD_TYPE": "Debug"}, []),
}


@pytest.mark.parametrize("case", FORTIFY_CASES)
def test_fortify_level_of_the_build_flags_is_kept(workdir, case):
    settings, expected = FORTIFY_CASES[case]
    build = workdir / "build"
    result = run("cmake", "-S", str(SOURCE), "-B", str(build), "-DBUILD_TESTING=OFF",
                 *(f"-D{k}={v}" for k, v in settings.items()))
    assert result.returncode == 0, result.stderr
    assert compile_definitions(build, "src/main.cpp") == expected


def test_configures_without_googletest_unless_the_tests_are_asked_for(workdir):
    no_gtest = "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"
    plain = run("cmake", "-S", str(SOURCE), "-B", str(workdir / "plain"), no_gtest)
    assert plain.returncode == 0, plain.stderr
    assert not (workdir / "plain" / "tests").exists(), "the tests are off unless asked for"
    asked = run("cmake", "-S", str(SOURCE), "-B", str(workdir / "asked"), no_gtest, "-DBUILD_TESTING=ON")
    assert asked.returncode != 0 and "apt-get install libgtest-dev" in asked.stderr


# --- what is source -----------------------------------------------------------------------

def git_files(top):
    """The files git holds or would hold (not ignored) in the checkout at `top`."""
    listed = run("git", "-C", str(top), "ls-files", "-z", "--cached", "--others", "--exclude-standard")
    assert listed.returncode == 0, listed.stderr
    return sorted(f for f in listed.stdout.split("\0") if f and os.path.lexists(top / f))


def files_below(top):
    return sorted(str(p.relative_to(top)) for p in top.rglob("*") if p.is_symlink() or not p.is_dir())


@needs("git", "dpkg-source", "tar")
def test_the_copies_and_the_source_package_hold_what_git_holds_and_no_more(workdir):
    # .gitignore lists what is not source: the copies the tests build the
    # package from leave out what it names, and so does dpkg-source, told by
    # debian/source/options, even when the tree holds one of each (a build directory, a
    # cache at the top and deeper, what building the package leaves).
    if run("git", "-C", str(SOURCE), "rev-parse").returncode != 0:
        pytest.skip(f"{SOURCE} is not a git checkout: nothing says what is source")
    expected = git_files(SOURCE)
    tree = copy_source(workdir / "corvel")
    assert files_below(tree) == expected
    for line in (SOURCE / ".gitignore").read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            for parent in ("", "harness/") if "/" not in line.rstrip("/") else ("",):
                path = tree / (parent + line.strip("/").replace("*", "x"))
                path = path / "left-over" if line.endswith("/") else path
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text("not source\n")
    result = run("dpkg-source", "-b", "corvel", cwd=workdir)
    assert result.returncode == 0, result.stdout + result.stderr
    members = run("tar", "-tf", str(workdir / f"corvel_{PACKAGE_VERSION}.tar.xz")).stdout.splitlines()
    # dpkg-source leaves version control's own files out by itself.
    assert sorted(m.split("/", 1)[1] for m in members if not m.endswith("/")) == \
        [f for f in expected if f != ".gitignore"]


# --- the static build ---------------------------------------------------------------------

def test_static_build_is_self_contained_and_behaves(static_build):
    binary, libc = static_build
    assert libc == ("musl" if shutil.which("musl-gcc") else "glibc"), "musl whenever it is installed"
    program_headers = run("readelf", "-lW", str(binary)).stdout
    assert "INTERP" not in program_headers and "DYNAMIC" not in program_headers, "statically linked"
    assert IDENTIFICATION.encode() + b"\0" in binary.read_bytes()

    def as_user(*args):
        result = subprocess.run(["corvel", *args], executable=str(binary), capture_output=True, text=True,
                                env=clean_env(), **as_ordinary_user())
        return result.stderr, result.returncode

    for args, expected in ((["-s", "0"], NOT_POSITIVE), (["extra"], USAGE), (["-S", "-s", "10x"], NOT_ROOT)):
        assert as_user(*args) == (expected.format("corvel"), 1)
    # The option parser's own diagnostic is the C library's, and musl words it differently.
    stderr, status = as_user("-x")
    assert status == 1 and stderr.endswith(USAGE.format("corvel")) and stderr.count("\n") == 2

