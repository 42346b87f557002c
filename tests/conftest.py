"""What the black-box tests share: the binary under test, running it as an ordinary user or
under strace, and starting daemons that are ended on every path."""

import contextlib
import ctypes
import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile

import pytest

import debpkg
from harness.process import clean_env, proc_stat, proc_status, wait_for  # noqa: F401 (for the tests)

NOBODY = 65534
PR_SET_CHILD_SUBREAPER = 36

USAGE = "Usage: {0} [-S] [-s secs] [-f secs]\n"
NOT_POSITIVE = "{0}: argument must be positive integer.\n"
NOT_ROOT = "{0}: should only be run by root.\n"
LOG_MESSAGE = "corvel: Switching to sync(2) instead of bdflush(2)"

is_root = os.geteuid() == 0
needs_root = pytest.mark.skipif(not is_root, reason="needs root: run the suite as root to test the daemon itself")
needs_strace = pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace (apt-get install strace)")



def needs(*tools):
    missing = [t for t in tools if shutil.which(t) is None]
    return pytest.mark.skipif(bool(missing), reason=f"needs {', '.join(missing)} (see .ci/packages)")

def plain_chroot_limits():
    """What this root lacks that a real one has, as a plain chroot does: '/' as a mount
    point, and user namespaces. Empty on a machine, a VM or a container."""
    lacks = []
    with contextlib.suppress(OSError):
        mounts = pathlib.Path("/proc/self/mountinfo").read_text().splitlines()
        if not any(line.split()[4] == "/" for line in mounts):
            lacks.append("/ is not a mount point")
    if shutil.which("unshare") and subprocess.run(["unshare", "--user", "true"], capture_output=True).returncode:
        lacks.append("no user namespaces")
    return lacks


_limits = plain_chroot_limits() if is_root else []
needs_real_root = pytest.mark.skipif(
    bool(_limits), reason=f"needs a real root file system, not a plain chroot ({'; '.join(_limits)}): "
                          "run the suite on a machine, a VM or a container")


def private_mounts():
    """`unshare --mount` and its options, for a test that mounts things where no one else
    sees them. unshare makes every mount private first, which needs "/" to be a mount
    point; in a plain chroot the test skips and says why."""
    if "/ is not a mount point" in _limits:
        pytest.skip("needs a real root file system, not a plain chroot (/ is not a mount point, so "
                    "mounts cannot be made private): run the suite on a machine, a VM or a container")
    return ["unshare", "--mount"]


def built_binary():
    path = os.environ.get("CORVEL") or str(pathlib.Path(__file__).resolve().parent.parent / "build" / "corvel")
    if not os.access(path, os.X_OK):
        pytest.fail(f"no built corvel at {path}: build it first, or set CORVEL")
    return path


_helper_copy = None  # the seccomp_exec that nobody can run too, once the corvel fixture made it


@pytest.fixture(scope="session")
def corvel():
    """A copy of the built binary in a directory anyone may enter, so that the tests can
    also run it as nobody whatever the permissions of the build tree (root's home is 0700);
    the seccomp helper is copied beside it for the same reason."""
    global _helper_copy
    tmp = tempfile.mkdtemp(prefix="corvel-test-")
    try:
        os.chmod(tmp, 0o755)
        path = os.path.join(tmp, "corvel")
        shutil.copy2(built_binary(), path)
        os.chmod(path, 0o755)
        if os.environ.get("SECCOMP_EXEC"):
            _helper_copy = os.path.join(tmp, "seccomp_exec")
            shutil.copy2(os.environ["SECCOMP_EXEC"], _helper_copy)
            os.chmod(_helper_copy, 0o755)
        yield path
    finally:
        _helper_copy = None
        shutil.rmtree(tmp, ignore_errors=True)


@contextlib.contextmanager
def scratch_dir(prefix="corvel-work-"):
    """A directory of the test's own that anyone may enter (for runs as nobody), removed
    with everything in it at the end."""
    tmp = tempfile.mkdtemp(prefix=prefix)
    os.chmod(tmp, 0o755)
    try:
        yield pathlib.Path(tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


@pytest.fixture
def workdir():
    with scratch_dir() as tmp:
        yield tmp


def as_ordinary_user():
    """subprocess arguments that drop to nobody when the tests run as root."""
    return dict(user=NOBODY, group=NOBODY, extra_groups=[]) if is_root else {}


# --- processes --------------------------------------------------------------------------

def become_subreaper():
    """Orphaned daemons started by this process are reparented to it, so it can find them
    and reap them instead of leaving them to init."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def our_children(name="corvel"):
    """Live processes called `name` whose parent is this process."""
    me = os.getpid()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm") as f:
                comm = f.read().strip()
            stat = proc_stat(entry)
        except (FileNotFoundError, ProcessLookupError):
            continue
        if comm == name and stat["ppid"] == me and stat["state"] != "Z":
            found.append(int(entry))
    return found


def kill_and_reap(pid):
    with contextlib.suppress(ProcessLookupError):
        os.kill(pid, signal.SIGKILL)
    with contextlib.suppress(ChildProcessError):
        os.waitpid(pid, 0)


@pytest.fixture
def reaper():
    """Makes this process the subreaper of whatever a test starts, and ends every corvel
    left among its children after the test, however the test ended."""
    become_subreaper()
    before = set(our_children())
    try:
        yield
    finally:
        for pid in set(our_children()) - before:
            kill_and_reap(pid)


def detached(pid):
    """Whether pid is a daemon that has left its caller: it leads a session of its own."""
    with contextlib.suppress(OSError):
        stat = proc_stat(pid)
        return stat["session"] == pid and stat["state"] != "Z"
    return False


def alive(pid):
    """Whether pid is still a process, and not one that has ended and waits to be reaped."""
    with contextlib.suppress(OSError):
        return proc_stat(pid)["state"] != "Z"
    return False


_sleep_calls = None


def in_its_wait(pid):
    """Whether pid is blocked in a sleep: for a daemon, that start-up is over and its
    first wait has begun, so every setting it makes on the way is in place."""
    global _sleep_calls
    if _sleep_calls is None:
        _sleep_calls = {str(n) for n in syscall_numbers(["nanosleep", "clock_nanosleep"])}
    with contextlib.suppress(OSError):
        return pathlib.Path(f"/proc/{pid}/syscall").read_text().split()[0] in _sleep_calls
    return False


def new_daemon(before, timeout=5.0, exclude=()):
    """The one daemon that appeared among our children since `before`: found by leading a
    session of its own, so that the parent about to exit is never taken for it."""
    def found():
        return [p for p in our_children() if p not in before and p not in exclude and detached(p)]
    pids = wait_for(found, timeout)
    assert len(pids) == 1, f"expected one daemon, found {pids}"
    return pids[0]


# --- daemons in private namespaces, under strace ---

def private_dev(setup=""):
    """A command prefix: the rest runs in a new mount namespace whose /dev is an empty
    tmpfs, after the shell commands `setup` (each ending in &&) have run there."""
    script = f'mount -t tmpfs -o mode=755 corvel-test /dev && {setup} exec "$@"'
    return [*private_mounts(), "--", "sh", "-c", script, "sh"]


@contextlib.contextmanager
def daemon(cmd, **kw):
    """Runs `cmd`, which starts one daemon (directly or under strace), and yields the
    daemon's pid. On the way out the daemon is killed and everything `cmd` started is
    waited for."""
    before = set(our_children())
    kw.setdefault("env", clean_env())
    launcher = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, **kw)
    try:
        yield new_daemon(before, exclude=(launcher.pid,))
    finally:
        for pid in set(our_children()) - before:
            kill_and_reap(pid)
        launcher.kill()
        launcher.wait(timeout=10)


def traced(*args, out):
    """strace, one trace file a process (out.PID), around args."""
    return ["strace", "-ff", "-qq", "-s", "128", "-o", str(out), *args]


def trace_of(out, pid):
    """The calls process `pid` made, one line each, as (name, line)."""
    path = pathlib.Path(f"{out}.{pid}")
    calls = []
    for line in path.read_text().splitlines() if path.exists() else []:
        m = re.match(r"(?:\d+\.\d+ )?(\w+)\(", line)  # after strace -ttt's time, if any
        if m:
            calls.append((m.group(1), line[m.start(1):]))
    return calls


def names(calls):
    return [name for name, _ in calls]


def count(out, pid, name):
    return names(trace_of(out, pid)).count(name)


# --- strace -----------------------------------------------------------------------------

def trace_lines(path):
    try:
        return pathlib.Path(path).read_text().splitlines()
    except FileNotFoundError:
        return []


def calls(lines, name):
    """The lines of a trace that are calls of `name`, in order, pids stripped."""
    out = []
    for line in lines:
        body = line.split(None, 1)[1] if line[:1].isdigit() else line
        if body.startswith(name + "(") or body.startswith("<... " + name + " resumed>"):
            out.append(body)
    return out


# --- system-call filters ------------------------------------------------------------------

def syscall_numbers(names):
    """This architecture's numbers for the named system calls (unknown names are left out),
    read from the C library's headers by the compiler that built the program."""
    cxx = os.environ.get("CXX") or "c++"
    defines = subprocess.run([cxx, "-E", "-dM", "-x", "c++", "-include", "sys/syscall.h", "/dev/null"],
                             check=True, capture_output=True, text=True).stdout
    table = {}
    for line in defines.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1].startswith("__NR_") and parts[2].isdigit():
            table[parts[1][5:]] = int(parts[2])
    return sorted({table[n] for n in names if n in table})


def seccomp_exec(mode, names):
    """A command prefix running the rest under tests/seccomp_exec (see there)."""
    helper = _helper_copy or os.environ.get("SECCOMP_EXEC")
    if not helper:
        pytest.fail("SECCOMP_EXEC must name the built tests/seccomp_exec helper")
    return [helper, mode, ",".join(map(str, syscall_numbers(names)))]


def without_real_sync(program, argv0):
    """A command running `program` as `argv0` with sync answered 0 without syncing: for the
    tests about messages and statuses, which would otherwise make a real, host-wide sync
    for every accepted command line."""
    return [*seccomp_exec("--succeed", ["sync"]), "--argv0", argv0, program]


# --- the static build ---------------------------------------------------------------------

SOURCE = pathlib.Path(os.environ.get("CORVEL_SOURCE") or pathlib.Path(__file__).resolve().parent.parent)


@pytest.fixture(scope="session")
def static_build():
    """The static build (against musl where musl-tools is installed), and what its
    configuration said it links against."""
    with scratch_dir("corvel-static-") as out:
        env = {**clean_env(), "CXX": os.environ.get("CXX") or "c++"}
        configure = subprocess.run(["cmake", "-S", str(SOURCE), "-B", str(out), "-DCORVEL_STATIC=ON",
                                    "-DBUILD_TESTING=OFF", "-DCMAKE_BUILD_TYPE=MinSizeRel"],
                                   capture_output=True, text=True, env=env)
        assert configure.returncode == 0, configure.stdout + configure.stderr
        build = subprocess.run(["cmake", "--build", str(out), "--target", "corvel"], capture_output=True,
                               text=True, env=env)
        output = build.stdout + build.stderr
        assert build.returncode == 0 and "warning:" not in output, output
        yield out / "corvel", re.search(r"corvel: static, against (\w+)", configure.stdout).group(1)


# --- the Debian package -------------------------------------------------------------------

@pytest.fixture(scope="session")
def debian_deb():
    """The project's binary package, built once a run by dpkg-buildpackage."""
    with scratch_dir("corvel-deb-") as out:
        results, _ = debpkg.build(out, "-b")
        yield debpkg.deb(results)
