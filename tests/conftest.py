"""The black-box tests' fixtures and markers: the binary under test and the seccomp helper
where anyone may run them, scratch directories, reaping every daemon a test leaves, and the
builds made once a run. What the tests share besides is in harness/."""

import os
import shutil
import tempfile

import pytest

from harness.build import static_corvel
from harness.package import deb, debian_package
from harness.source import BINARY, BUILD, CHECKER
from harness.namespace import plain_chroot_limits
from harness.process import become_subreaper, children, is_root, kill_and_reap
from harness.scratch import scratch_dir
from harness.syscalls import seccomp_exec as seccomp_prefix

# The skip markers: every test file takes them from here.
def needs_root_for(why):
    return pytest.mark.skipif(not is_root, reason=f"needs root ({why}): run the suite as root")


def needs(*tools):
    missing = [t for t in tools if shutil.which(t) is None]
    return pytest.mark.skipif(bool(missing), reason=f"needs {', '.join(missing)} (see .ci/packages)")


needs_root = needs_root_for("to test the daemon itself")
needs_strace = needs("strace")


_limits = plain_chroot_limits() if is_root else []
needs_real_root = pytest.mark.skipif(
    bool(_limits), reason=f"needs a real root file system, not a plain chroot ({'; '.join(_limits)}): "
                          "run the suite on a machine, a VM or a container")


@pytest.fixture(scope="session")
def built_binary():
    """The daemon as built (CORVEL, or corvel in the build directory)."""
    if not os.access(BINARY, os.X_OK):
        pytest.fail(f"no built corvel at {BINARY}: build it first, or set CORVEL")
    return str(BINARY)


@pytest.fixture(scope="session")
def checker():
    """The options checker as built (CORVEL_CHECKER, or check-options in the build
    directory), and the daemon's installed path that its messages name (CORVEL_DAEMON_PATH,
    which the build configured)."""
    if not os.access(CHECKER, os.X_OK):
        pytest.fail(f"no built check-options at {CHECKER}: build it first, or set CORVEL_CHECKER")
    if not os.environ.get("CORVEL_DAEMON_PATH"):
        pytest.fail("CORVEL_DAEMON_PATH, the daemon's installed path, is not set: run the tests through ctest")
    return str(CHECKER), os.environ["CORVEL_DAEMON_PATH"]


@pytest.fixture(scope="session")
def public_dir():
    """A directory anyone may enter, so that the tests can also run what is copied there as
    nobody whatever the permissions of the build tree (root's home is 0700)."""
    tmp = tempfile.mkdtemp(prefix="corvel-test-")
    try:
        os.chmod(tmp, 0o755)
        yield tmp
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def _public_copy(source, directory, name):
    path = os.path.join(directory, name)
    shutil.copy2(source, path)
    os.chmod(path, 0o755)
    return path


@pytest.fixture(scope="session")
def corvel(built_binary, public_dir):
    """A copy of the built binary that anyone may run."""
    return _public_copy(built_binary, public_dir, "corvel")


@pytest.fixture(scope="session")
def seccomp_exec(public_dir):
    """seccomp_exec(mode, names): the command prefix running the rest under a copy of the
    built tests/seccomp_exec (SECCOMP_EXEC, or the one in the build directory) that anyone
    may run."""
    built = os.environ.get("SECCOMP_EXEC") or BUILD / "tests" / "seccomp_exec"
    if not os.access(built, os.X_OK):
        pytest.fail(f"no built seccomp_exec at {built}: build the tests first, or set SECCOMP_EXEC")
    helper = _public_copy(built, public_dir, "seccomp_exec")
    return lambda mode, names: seccomp_prefix(helper, mode, names)


@pytest.fixture
def workdir():
    with scratch_dir() as tmp:
        yield tmp


@pytest.fixture
def reaper():
    """Makes this process the subreaper of whatever a test starts, and ends every corvel
    left among its children after the test, however the test ended."""
    become_subreaper()
    before = set(children())
    try:
        yield
    finally:
        for pid in set(children()) - before:
            kill_and_reap(pid)


@pytest.fixture(scope="session")
def static_build():
    """The static build (against musl where musl-tools is installed), and what its
    configuration said it links against."""
    with scratch_dir("corvel-static-") as out:
        yield static_corvel(out)


@pytest.fixture(params=["glibc", "static"])
def any_build(request, corvel):
    """The default build, and the static one (against musl where it is installed): for what
    each C library does its own way (syslog, the directory listing)."""
    if request.param == "glibc":
        return corvel
    return str(request.getfixturevalue("static_build")[0])


@pytest.fixture(scope="session")
def debian_deb():
    """The project's binary package, built once a run by dpkg-buildpackage."""
    with scratch_dir("corvel-deb-") as out:
        results, _ = debian_package(out, "-b")
        yield deb(results)
