"""harness/daemons.sh, the finder the checks inside a container, a guest or autopkgtest's
testbed see the daemon by: every live process running the program, one left from before an
upgrade replaced its file included, and of them the daemons, those leading a session of
their own. A fault here makes a check that wants no daemon, or one, pass on a system that
runs two."""

import os
import shutil
import subprocess

from harness.process import DAEMONS_SH, clean_env, kill_and_reap, proc_stat, wait_for


def finder(function, program):
    """`function` of DAEMONS_SH run by sh on `program`: its status and its lines."""
    result = subprocess.run(["sh", "-c", '. "$0" && "$1" "$2"', str(DAEMONS_SH), function, str(program)],
                            capture_output=True, text=True, env=clean_env())
    assert result.stderr == "", result.stderr
    return result.returncode, result.stdout.splitlines()


def test_each_live_process_of_the_program_is_listed_and_the_session_leaders_are_its_daemons(workdir):
    program, other = workdir / "corvel", workdir / "other"
    shutil.copy("/bin/sleep", other)
    started = []

    def start(path, *args, **kw):
        started.append(subprocess.Popen([str(path), *args], stdin=subprocess.DEVNULL, **kw))
        return started[-1].pid

    try:
        # One started before an upgrade put a new file in place, as dpkg does: by a rename.
        shutil.copy("/bin/sleep", program)
        replaced = start(program, "600", start_new_session=True)
        shutil.copy("/bin/sleep", workdir / "new")
        os.rename(workdir / "new", program)
        leader = start(program, "601", start_new_session=True)
        plain = start(program, "602")
        ended = start(program, "0")
        start(other, "603", start_new_session=True)
        # Not reaped: a zombie, which runs nothing.
        assert wait_for(lambda: proc_stat(ended)["state"] == "Z", timeout=30, disk=True)

        # As the kernel names it: the directory's links resolved.
        exe = os.path.realpath(program)
        status, lines = finder("processes_running", exe)
        assert status == 0 and sorted(lines) == sorted([
            f"{replaced}|leads|{exe} (deleted)|{program} 600",
            f"{leader}|leads|{exe}|{program} 601",
            f"{plain}|-|{exe}|{program} 602",
        ]), lines
        status, lines = finder("daemons_running", exe)
        assert status == 0 and sorted(lines) == sorted([str(replaced), str(leader)]), lines
        assert finder("daemons_running", workdir / "none") == (1, [])
    finally:
        for process in started:
            kill_and_reap(process.pid)
