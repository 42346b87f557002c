"""tests/contained, which every entry runs in: however a run ends, by its own exit or killed
as ctest kills an entry that outlasts its timeout, nothing it made is left behind: no
process, no file of its /tmp, no mount and no loop device."""

import os
import pathlib
import secrets
import signal
import subprocess

import pytest

from conftest import needs, needs_real_root, needs_root
from harness.process import become_subreaper, children, clean_env, descendants, kill_and_reap, wait_for

pytestmark = [needs_root, needs_real_root, needs("mkfs.ext4", "losetup", "fsfreeze")]

CONTAINED = pathlib.Path(__file__).with_name("contained")


def in_namespace(ns):
    """The pids of the processes in the PID namespace `ns` (as /proc/PID/ns/pid names it)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/ns/pid") == ns:
                    found.append(int(entry))
            except OSError:
                pass
    return found


def backed_by(path):
    """The loop devices whose backing file is `path`."""
    return [f.parent.parent.name for f in pathlib.Path("/sys/block").glob("loop*/loop/backing_file")
            if f.read_text().strip() in (path, f"{path} (deleted)")]


def reap(before):
    """Reaps the processes that have ended among this one's children but those in
    `before`: orphans of the run (its first process, once its runner is killed, and the
    cleaner), reparented to this one."""
    for pid, stat in children(name=None, zombies=True).items():
        if pid not in before and stat["state"] == "Z":
            os.waitpid(pid, 0)


def kill_the_tree(run):
    """As ctest ends an entry: every process below the runner killed, then the runner.
    One killed may take others with it (the first of a PID namespace takes the rest), so
    one already gone is no fault."""
    for pid in descendants(run.pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    run.kill()


ENDS = {
    "its own exit": None,
    "its runner killed": lambda run: run.kill(),
    "its whole tree killed": kill_the_tree,
}


@pytest.mark.parametrize("end", ENDS.values(), ids=ENDS.keys())
def test_an_entry_leaves_nothing_however_it_ends(workdir, end):
    # The run makes a file system on a loop device over a file of its /tmp, mounts it and
    # writes there; then it says which device it has, and exits or waits to be killed.
    image = f"/tmp/corvel-contained-{secrets.token_hex(4)}.img"
    script = (f'[ "$TMPDIR" = /tmp ] && truncate -s 64M {image} && mkfs.ext4 -q {image} && mkdir /tmp/mnt && '
              f'mount -o loop {image} /tmp/mnt && echo data > /tmp/mnt/file && '
              f'losetup --noheadings --output NAME --associated {image} && '
              + ("exit 3" if end is None else "exec sleep 600"))
    # The cleaner, orphaned at once, comes to this process, which reaps it.
    become_subreaper()
    before = set(children(name=None, zombies=True))
    # From / (a build below /tmp would leave /tmp as it is: the case below).
    run = subprocess.Popen([str(CONTAINED), "sh", "-c", script], env={**clean_env(), "TMPDIR": str(workdir)},
                           cwd="/", stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    try:
        device = run.stdout.readline().strip()
        assert device.startswith("/dev/loop"), "the run did not get as far as its loop device"
        (tmp,) = workdir.glob("corvel-entry-*")
        assert (tmp / image.removeprefix("/tmp/")).is_file(), "the run's /tmp is its own directory"
        if end is None:
            assert run.wait() == 3, "the run's status is handed on"
        else:
            (first,) = children(run.pid, name=None)
            ns = os.readlink(f"/proc/{first}/ns/pid")
            end(run)
            run.wait()
            assert wait_for(lambda: reap(before) or not in_namespace(ns), disk=True), in_namespace(ns)
        assert wait_for(lambda: reap(before) or not tmp.exists(), timeout=30, disk=True), list(tmp.rglob("*"))
        assert wait_for(lambda: not backed_by(image), disk=True), f"{device} is still attached to {image}"
    finally:
        if run.poll() is None:
            kill_the_tree(run)
            run.wait()
        for pid in set(children(name=None, zombies=True)) - before:
            kill_and_reap(pid)


def test_a_run_whose_own_files_are_below_tmp_still_reaches_them(workdir):
    # A tree or a build below /tmp (a clone made with mktemp, say): binding the run's own
    # directory over /tmp would hide its working directory, so only TMPDIR points there.
    tree = workdir / "tree"
    tree.mkdir()
    (tree / "mine").write_text("here\n")
    outer = workdir / "outer"
    outer.mkdir()
    become_subreaper()
    before = set(children(name=None, zombies=True))
    try:
        result = subprocess.run([str(CONTAINED), "sh", "-c", 'cat mine && echo "$TMPDIR" && touch "$TMPDIR/made"'],
                                cwd=tree, env={**clean_env(), "TMPDIR": str(outer)}, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stderr
        mine, tmp = result.stdout.splitlines()
        assert mine == "here" and tmp.startswith(f"{outer}/corvel-entry-"), result.stdout
        assert wait_for(lambda: reap(before) or not list(outer.iterdir()), timeout=30, disk=True), \
            list(outer.rglob("*"))
    finally:
        for pid in set(children(name=None, zombies=True)) - before:
            kill_and_reap(pid)


def test_the_entry_s_directory_outlives_every_process_of_its_namespace(workdir):
    # The kernel kills what is left in the namespace once the runner is killed, but a
    # process inside a write (here: to a frozen file system of the test's own) ends only
    # once the write is done, and it may write in the entry's /tmp until then: the
    # directory is removed after the last such process has ended, not when the runner has.
    image, frozen = workdir / "frozen.img", workdir / "frozen"
    subprocess.run(["truncate", "-s", "32M", str(image)], check=True)
    subprocess.run(["mkfs.ext4", "-q", str(image)], check=True)
    frozen.mkdir()
    subprocess.run(["mount", "-o", "loop", str(image), str(frozen)], check=True)
    outer = workdir / "outer"
    outer.mkdir()
    become_subreaper()
    before = set(children(name=None, zombies=True))
    run = None
    try:
        subprocess.run(["fsfreeze", "--freeze", str(frozen)], check=True)
        script = 'touch "$TMPDIR/mine" && echo "$TMPDIR" && exec sh -c \'echo late > "$0/file"\' "$1"'
        run = subprocess.Popen([str(CONTAINED), "sh", "-c", script, "sh", str(frozen)],
                               env={**clean_env(), "TMPDIR": str(outer)}, cwd="/", stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, text=True)
        assert run.stdout.readline().strip().startswith(f"{outer}/corvel-entry-")
        (tmp,) = outer.glob("corvel-entry-*")
        (first,) = children(run.pid, name=None)
        ns = os.readlink(f"/proc/{first}/ns/pid")

        def writing():
            return [pid for pid in in_namespace(ns) if pathlib.Path(f"/proc/{pid}/stat").read_text().split()[2] == "D"]
        assert wait_for(writing), "the run's last process did not get as far as its write"
        run.kill()
        run.wait()
        # Its process is still there, killed but inside its write, and so is its directory:
        # the cleaner is given a few seconds to show that it removes the directory early.
        assert not wait_for(lambda: reap(before) or not tmp.exists(), timeout=5), "removed with the run still alive"
        assert in_namespace(ns)
        subprocess.run(["fsfreeze", "--unfreeze", str(frozen)], check=True)
        assert wait_for(lambda: reap(before) or not in_namespace(ns), disk=True), in_namespace(ns)
        assert wait_for(lambda: reap(before) or not tmp.exists(), timeout=30, disk=True), list(tmp.rglob("*"))
    finally:
        subprocess.run(["fsfreeze", "--unfreeze", str(frozen)], capture_output=True)
        if run and run.poll() is None:
            kill_the_tree(run)
            run.wait()
        for pid in set(children(name=None, zombies=True)) - before:
            kill_and_reap(pid)
        subprocess.run(["umount", str(frozen)], check=True)
