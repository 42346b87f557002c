"""Fresh Debian roots booted with systemd-nspawn under a real init (systemd, sysvinit or
OpenRC), each boot in a throw-away overlay over a cached root, with a name and cgroups of
its own that are removed on every path.

The roots are harness.debroot's, one per init. Nothing a boot writes reaches the cached
root: the overlay's upper layer is a tmpfs in a mount namespace of nspawn's own, which goes
when nspawn goes, however it ends."""

import contextlib
import os
import pathlib
import secrets
import shlex
import shutil
import signal
import subprocess
import threading
import time

from harness import deadline, debroot
from harness.process import DAEMONS_SH, clean_env, processes, proc_status, run, wait_for

# What a command run in the container gets besides the clean environment.
ENVIRONMENT = {"DEBIAN_FRONTEND": "noninteractive"}
# Where the packages given to booted() are, inside the container.
DEBS = "/run/corvel-debs"
# The cgroup v1 freezer, where a frozen process holds a SIGKILL until it is thawed, as one
# inside a sync(2) on a slow disk does until the sync returns (cgroup v2's lets it die).
FREEZER = pathlib.Path("/sys/fs/cgroup/freezer")

# Where a sysvinit boot (OpenRC's too: Debian's OpenRC runs under sysvinit's init) says it
# has finished: init runs its inittab's entries in order and waits for the runlevel's rc.
BOOTED_MARK = "/run/corvel-booted"


def add_to_inittab(lines):
    """A command, run in a new root, that adds `lines` to its /etc/inittab."""
    return ["sh", "-c", 'printf %s "$1" >> /etc/inittab', "sh", lines]


# What each root holds beyond debootstrap's minimal base: the init, and strace to watch a
# daemon with. `then` is run in the new root once its packages are in (OpenRC replaces
# sysvinit's rc system, which debootstrap would not choose for itself), and adds to the
# root's /etc/inittab the line saying that the boot has finished; `command` is the init
# nspawn runs as the container's first process, where it is not one nspawn boots itself.
SYSVINIT_MARK = add_to_inittab(f"\n# The test harness: the boot has finished.\n"
                               f"cb:2345:once:/bin/touch {BOOTED_MARK}\n")
INITS = {
    "systemd": {"include": ["systemd-sysv", "strace"], "then": []},
    "sysvinit": {"include": ["sysvinit-core", "strace"], "then": [SYSVINIT_MARK]},
    "openrc": {"include": ["sysvinit-core", "strace"],
               "then": [["apt-get", "install", "-y", "-q", "openrc"], SYSVINIT_MARK]},
    # BusyBox's init with an inittab of its own (it reads no runlevels), as on a small board.
    "busybox": {"include": ["busybox", "strace"],
                "then": [add_to_inittab(f"::sysinit:/bin/touch {BOOTED_MARK}\n")],
                "command": ["/bin/busybox", "init"]},
}


def base_root(init):
    """The cached root for `init` (harness.debroot's), made on first use."""
    init_root = INITS[init]
    return debroot.root(init, init_root["include"], init_root["then"])


def cgroup_dirs(name):
    """A cgroup called `name` below this process's own, in every cgroup hierarchy mounted
    here (the v1 controllers, systemd's named one, the unified one), as directories that do
    not exist yet."""
    mounts = []  # (what the hierarchy holds, its mount point)
    for line in pathlib.Path("/proc/self/mountinfo").read_text().splitlines():
        fields = line.split()
        fstype, options = fields[fields.index("-") + 1], fields[fields.index("-") + 3]
        if fstype == "cgroup2":
            mounts.append(("", fields[4]))
        elif fstype == "cgroup":
            mounts.append((options, fields[4]))
    dirs = []
    for line in pathlib.Path("/proc/self/cgroup").read_text().splitlines():
        _, controllers, path = line.split(":", 2)
        for options, mount in mounts:
            holds = set(options.split(",")) if options else set()
            if (not controllers and not options) or (controllers and set(controllers.split(",")) <= holds):
                dirs.append(pathlib.Path(mount + path.rstrip("/")) / name)
                break
    return dirs


def procs(group):
    """The pids in the cgroup `group` and below it."""
    return {int(p) for f in group.rglob("cgroup.procs") for p in f.read_text().split()}


def thaw(top):
    """Thaws every frozen cgroup at or below `top` (of the v1 freezer), so that the SIGKILL
    its processes hold ends them."""
    for state in top.rglob("freezer.state"):
        with contextlib.suppress(OSError):
            state.write_text("THAWED")


def remove_cgroups(dirs):
    """Ends every process left in the cgroups and removes them, deepest first. A process
    left frozen (a run ended before its thaw) is thawed first, or it would never die."""
    for top in dirs:
        if not top.is_dir():
            continue
        thaw(top)
        for _ in range(100):
            pids = procs(top)
            if not pids:
                break
            for pid in pids:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
            time.sleep(0.05)
        # A cgroup whose last processes are still exiting is busy for a moment.
        for d in sorted((d for d in top.rglob("*") if d.is_dir()), key=lambda d: -len(d.parts)) + [top]:
            for _ in range(100):
                try:
                    d.rmdir()
                    break
                except FileNotFoundError:
                    break
                except OSError:
                    time.sleep(0.05)


def remove_stale_cgroups(beside):
    """Removes the cgroups of containers whose runner was killed before it could remove
    them: empty ones beside ours, made long enough ago that no run can still be about to
    enter them (a run enters its cgroups right after making them). A runner killed while a
    process of its container was frozen left that process alone there, holding the SIGKILL
    that ended the rest: where nothing but frozen processes is left, they are thawed, and
    die. (A live run's group holds its nspawn, which is never frozen.)"""
    for d in beside:
        for old in d.parent.glob("corvel-test-*"):
            with contextlib.suppress(OSError):
                if old.stat().st_mtime >= time.time() - 600:
                    continue
                frozen = [state.parent for state in old.rglob("freezer.state")
                          if state.read_text().strip() != "THAWED"]
                if frozen and procs(old) <= set().union(*map(procs, frozen)):
                    thaw(old)
                    wait_for(lambda: not procs(old), timeout=10)
                if not procs(old):
                    remove_cgroups([old])


class Container:
    """A booted container: `inside` is a command prefix that runs a command in it, `init`
    the host's pid of its init, `nspawn` the systemd-nspawn process."""

    def __init__(self, init_system, nspawn, init, log):
        self.init_system, self.nspawn, self.init, self.log = init_system, nspawn, init, log
        self.inside = ["nsenter", "--target", str(init), "--all", "--"]

    def sh(self, script, timeout=None, env=None):
        """`script` run in the container by sh, to its end: within `timeout` seconds if
        given, else within what the entry has left (beside a busy disk an apt-get may take
        minutes; run by hand, five)."""
        return run(*self.inside, "sh", "-c", script, timeout=timeout or deadline.remaining(300),
                   env={**ENVIRONMENT, **(env or {})})

    def background(self, script):
        """`script` started in the container by sh, in the same environment as sh(), while
        the caller goes on: the Popen, its output in pipes."""
        return subprocess.Popen([*self.inside, "sh", "-c", script], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env={**clean_env(), **ENVIRONMENT})

    def boot_log(self):
        return pathlib.Path(self.log).read_text(errors="replace")[-3000:]

    def running(self, program):
        """Every process running `program` (or the file an upgrade replaced), as the
        container sees it, by DAEMONS_SH: {pid: (leads its session, executable, words)}."""
        result = self.sh(f"{DAEMONS_SH.read_text()}\nprocesses_running {shlex.quote(program)}")
        # A finder that failed would say that nothing runs.
        assert result.returncode == 0, result
        found = {}
        for line in result.stdout.splitlines():
            pid, leads, exe, cmdline = line.split("|", 3)
            found[int(pid)] = (leads == "leads", exe, cmdline.split())
        return found

    def processes(self, program):
        """Every process running `program`, daemon or not: {pid: (executable, words)}."""
        return {pid: (exe, words) for pid, (_, exe, words) in self.running(program).items()}

    def daemons(self, program):
        """The pids of the processes running `program` that lead their own session."""
        return [pid for pid, (leads, _, _) in self.running(program).items() if leads]

    def install(self, deb):
        """Installs the package `deb` (one given to booted()) with apt, as an administrator
        does."""
        result = self.sh(f"apt-get -y -q install {DEBS}/{deb.name}")
        assert result.returncode == 0, result.stdout + result.stderr
        return result

    def host_pid(self, pid):
        """The pid, as this side sees it, of the container's process `pid`."""
        ns = os.stat(f"/proc/{self.init}/ns/pid").st_ino

        def is_it(host, stat):
            return proc_status(host)["NSpid"].split()[-1] == str(pid) and os.stat(f"/proc/{host}/ns/pid").st_ino == ns
        found = list(processes(is_it))
        assert len(found) == 1, f"no single process {pid} in the container: {found}"
        return found[0]

    @contextlib.contextmanager
    def frozen(self, pid, seconds):
        """The container's process `pid` frozen for `seconds` (from now, or until the block
        ends if that is sooner): a SIGKILL sent meanwhile ends it only once it is thawed, as
        one that is inside sync(2) on a slow disk. Needs the cgroup v1 freezer."""
        host = self.host_pid(pid)
        # Below the container's own cgroup (its init's), which goes with the container; what
        # is started through `inside` is in the caller's.
        line = next(line for line in pathlib.Path(f"/proc/{self.init}/cgroup").read_text().splitlines()
                    if line.split(":")[1] == "freezer")
        group = FREEZER / line.split(":", 2)[2].lstrip("/") / f"frozen-{pid}"
        assert group.parent != FREEZER, f"the container has no freezer cgroup of its own: {line}"
        group.mkdir()
        (group / "cgroup.procs").write_text(str(host))
        (group / "freezer.state").write_text("FROZEN")
        # A process inside a sync freezes only once it returns.
        assert wait_for(lambda: (group / "freezer.state").read_text().strip() == "FROZEN", timeout=10, disk=True)

        def thaw():
            with contextlib.suppress(OSError):
                (group / "freezer.state").write_text("THAWED")
        timer = threading.Timer(seconds, thaw)
        timer.start()
        try:
            yield host
        finally:
            timer.cancel()
            thaw()

    def booted(self):
        if self.init_system == "systemd":
            state = run(*self.inside, "systemctl", "is-system-running", timeout=deadline.remaining(30)).stdout.strip()
            return state in ("running", "degraded")
        return run(*self.inside, "test", "-e", BOOTED_MARK, timeout=deadline.remaining(30)).returncode == 0

    def wait_gone(self):
        """Whether the container's init ended (as after `telinit 0`) within what the entry
        has left: a shutdown syncs, and waits behind every other writer of the disk."""
        try:
            self.nspawn.wait(timeout=deadline.remaining(120))
            return True
        except subprocess.TimeoutExpired:
            return False


@contextlib.contextmanager
def nspawned(root, workdir, command, options=(), binds=(), writable_binds=(), stdout=None, wrap=()):
    """systemd-nspawn running `command` (after `options`) in a throw-away overlay over the
    cached root `root` (a key of INITS), with `binds` (host path, container path)
    read-only and `writable_binds` writable, the whole under the command prefix `wrap` (as
    strace, to watch it from outside); yields the nspawn process. On the way out
    nspawn is ended if it still runs (it ends its container), every process left in the
    container's cgroups is killed, and the cgroups removed."""
    lower = base_root(root)
    workdir = pathlib.Path(workdir)
    # A name and cgroups of this run's own: with --keep-unit, nspawn puts the container in
    # cgroups below its own, which would be shared with any other container started from
    # the same place.
    machine = f"corvel-test-{secrets.token_hex(4)}"
    cgroups = cgroup_dirs(machine)
    remove_stale_cgroups(cgroups)
    for d in cgroups:
        d.mkdir()
        # A new v1 cpuset holds no CPU and no memory node until it is given its parent's.
        for knob in ("cpuset.cpus", "cpuset.mems"):
            if (d / knob).exists():
                (d / knob).write_text((d.parent / knob).read_text())

    def enter_cgroups():
        for d in cgroups:
            (d / "cgroup.procs").write_text(str(os.getpid()))

    layer = workdir / f"layer-{machine}"
    layer.mkdir()
    # nspawn will not lay an overlay over a directory itself; this one is made in a mount
    # namespace of nspawn's own, on a tmpfs that goes with it. What nspawn keeps for the
    # machine under /run (for machinectl, which is not used here) is on another, so that a
    # run killed before its clean-up leaves none of it.
    cmd = [*wrap, "unshare", "--mount", "--", "sh", "-c",
           'mount -t tmpfs corvel-test "$0" && mkdir "$0/upper" "$0/work" "$0/root" && '
           'mount -t overlay overlay -o "lowerdir=$1,upperdir=$0/upper,workdir=$0/work" "$0/root" && '
           'mkdir -p /run/systemd/nspawn && mount -t tmpfs corvel-test /run/systemd/nspawn && '
           'shift && exec "$@"', str(layer), str(lower),
           "systemd-nspawn", "--register=no", "--keep-unit", f"--machine={machine}", "--console=passive",
           "--quiet", f"--directory={layer}/root", *options,
           *(f"--bind-ro={host}:{inside}" for host, inside in binds),
           *(f"--bind={host}:{inside}" for host, inside in writable_binds), "--", *command]
    nspawn = None
    try:
        nspawn = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=stdout or subprocess.DEVNULL,
                                  stderr=subprocess.STDOUT, preexec_fn=enter_cgroups)
        yield nspawn
    finally:
        # Unless the caller has already ended it (booted() shuts its container down).
        if nspawn and nspawn.poll() is None:
            nspawn.terminate()
            try:
                nspawn.wait(timeout=30)
            except subprocess.TimeoutExpired:
                nspawn.kill()
                nspawn.wait()
        remove_cgroups(cgroups)
        shutil.rmtree(layer, ignore_errors=True)


@contextlib.contextmanager
def booted(init_system, workdir, binds=(), init_args=(), writable_binds=(), debs=()):
    """A fresh root for `init_system` booted in a throw-away overlay, with `binds` (host
    path, container path) read-only and `writable_binds` writable (for what must outlive
    the container's shutdown), and the packages `debs` in DEBS for Container.install;
    yields a Container once its boot has finished. On the way out the container is shut
    down (or, failing that, its init killed, which ends every process in it)."""
    workdir = pathlib.Path(workdir)
    if debs:
        packages = workdir / f"debs-{secrets.token_hex(4)}"
        packages.mkdir()
        for deb in debs:
            shutil.copy(deb, packages)
        binds = [*binds, (packages, DEBS)]
    # systemd powers off on nspawn's SIGTERM; the other inits know no such signal, and
    # their containers are ended by killing their init.
    if init_system == "systemd":
        options, command = ["--boot"], ["systemd.firstboot=off", *init_args]
    else:
        command = INITS[init_system].get("command")
        options = ["--kill-signal=SIGKILL", *([] if command else ["--boot"])]
        command = [*(command or []), *init_args]
    log_path = workdir / f"boot-{secrets.token_hex(4)}.log"
    init = None
    with open(log_path, "w") as log, nspawned(init_system, workdir, command, options, binds, writable_binds,
                                              stdout=log) as nspawn:
        try:
            def container_init():
                found = processes(lambda pid, stat: stat["ppid"] == nspawn.pid and
                                  proc_status(pid)["NSpid"].split()[-1] == "1")
                return next(iter(found), None)
            # A boot waits behind whatever else the machine runs (on two cores beside guests
            # under emulation, past two minutes): bounded by what the entry has left.
            init = wait_for(container_init, timeout=deadline.remaining(60))
            assert init, "the container did not boot: " + log_path.read_text()[-2000:]
            container = Container(init_system, nspawn, init, log_path)
            assert wait_for(container.booted, timeout=deadline.remaining(120), interval=0.2), container.boot_log()
            yield container
        finally:
            # systemd powers off on nspawn's SIGTERM, given 30 s; any other init, or a
            # systemd that did not, is killed, which ends the container and nspawn with it.
            # (nspawned() ends nspawn only if it is still there after this.)
            if init_system == "systemd":
                nspawn.terminate()
                with contextlib.suppress(subprocess.TimeoutExpired):
                    nspawn.wait(timeout=30)
            # Killed only while that pid is still a namespace's init: it may have been reused.
            with contextlib.suppress(OSError, KeyError, TypeError):
                if nspawn.poll() is None and len(proc_status(init)["NSpid"].split()) > 1:
                    os.kill(init, signal.SIGKILL)
                    wait_for(lambda: not pathlib.Path(f"/proc/{init}").exists(), timeout=10)
            with contextlib.suppress(subprocess.TimeoutExpired):
                nspawn.wait(timeout=10)


@contextlib.contextmanager
def unreaping(init_system, workdir, debs=()):
    """The root of `init_system`, not booted: its first process is a sleep, which reaps no
    child, as in a container started on a shell or a sleep. The packages `debs` are in
    DEBS; yields a Container."""
    workdir = pathlib.Path(workdir)
    packages = workdir / f"debs-{secrets.token_hex(4)}"
    packages.mkdir()
    for deb in debs:
        shutil.copy(deb, packages)
    with nspawned(init_system, workdir, ["sleep", "100000"], ["--kill-signal=SIGKILL"],
                  [(packages, DEBS)]) as nspawn:
        init = wait_for(lambda: next(iter(processes(lambda pid, stat: stat["ppid"] == nspawn.pid and
                                                    proc_status(pid)["NSpid"].split()[-1] == "1")), None),
                        timeout=deadline.remaining(60))
        assert init, "the container did not start"
        yield Container(init_system, nspawn, init, os.devnull)
