"""corvel-bound (installed in /usr/lib/corvel), which a user runs beside their own corvel to learn that machine's
bound: on the real kernel, against the daemon as it runs, it times the syncs it was asked
for and prints the bound by the tables' rule (the interval, the longest two syncs in a
row, one record); and it refuses, saying why, where it cannot measure. In a guest of
Debian's kernel with BusyBox alone, as on a minimal board, it does the same."""

import platform
import re
import subprocess
import time

import pytest

from conftest import needs, needs_root
from harness import guest
from harness.deadline import remaining
from harness.process import clean_env, daemon, run_to_end, wait_for
from harness.source import SOURCE
from harness.stall import stallable_disk

SCRIPT = SOURCE / "dist" / "corvel-bound"
RECORD_S = 0.2  # the benchmark writer's period (bench/dataloss/trial.py's RECORD_PERIOD_S)


def bound(*args):
    return run_to_end(["sh", str(SCRIPT), *map(str, args)], timeout=remaining(120), env=clean_env(), text=True)


@needs_root
@pytest.mark.parametrize("args, interval", [
    (["-S", "-s", "1"], 1),
    # Flags run together, which getopt reads as -S -s 2.
    (["-Ss2"], 2),
    # Without -S: this kernel has no buffer-flush call, so the daemon syncs from its first
    # refusal on, every -s.
    (["-s", "1"], 1),
], ids=["-S -s 1", "-Ss2", "no -S"])
def test_it_times_the_running_daemons_syncs_and_prints_its_bound(corvel, reaper, args, interval):
    with daemon([corvel, *args]) as pid:
        result = bound(3, pid)
    assert result.returncode == 0, result.stderr
    timed = re.search(r"^syncs timed: (\d+); a sync took ([\d.]+) s \(median\), ([\d.]+) s at most$",
                      result.stdout, re.M)
    pair = re.search(r"^the longest two syncs in a row: ([\d.]+) s", result.stdout, re.M)
    line = re.search(rf"^bound for corvel syncing every {interval} s: ([\d.]+) s \({interval} \+ ([\d.]+) \+ 0\.2, ",
                     result.stdout, re.M)
    assert timed and pair and line, result.stdout
    assert int(timed.group(1)) == 3
    median, longest, two = float(timed.group(2)), float(timed.group(3)), float(pair.group(1))
    # Two syncs in a row take at least the longest one and at most twice it.
    assert 0 <= median <= longest <= two <= 2 * longest + 0.001, result.stdout
    assert line.group(2) == pair.group(1)
    assert float(line.group(1)) == pytest.approx(interval + two + RECORD_S, abs=0.006)


@needs_root
@pytest.mark.parametrize("script_args, said", [
    # One sync makes no pair.
    ([1], "at least 2 syncs"),
    (["ten"], "usage: corvel-bound"),
], ids=["one sync", "not a count"])
def test_it_refuses_what_it_cannot_measure(corvel, reaper, script_args, said):
    with daemon([corvel, "-S", "-s", "1"]) as pid:
        result = bound(*script_args, pid)
    assert result.returncode == 1 and said in result.stderr, result.stderr


def waits(pid):
    """How many times the daemon has blocked, as the kernel counts them."""
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches:"))


def state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(") ", 1)[1].split()[0]


@needs_root
def test_a_sync_held_in_one_wait_longer_than_a_second_is_no_sleep(corvel, reaper, workdir):
    # As on a card whose cache flush is slow: while the script learns the interval, one of
    # the daemon's syncs waits for the disk about 2.5 s without blocking again, a still span
    # that is not a sleep of 5 s.
    with stallable_disk(workdir) as disk, daemon([corvel, "-S", "-s", "5"]) as pid:
        script = subprocess.Popen(["sh", str(SCRIPT), "2", str(pid)], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=clean_env(), text=True)
        try:
            # Asleep since its count last changed, once it has stood still for half a second.
            seen = {"count": waits(pid), "at": time.monotonic()}

            def asleep():
                count = waits(pid)
                if count != seen["count"]:
                    seen.update(count=count, at=time.monotonic())
                return time.monotonic() - seen["at"] > 0.5

            assert wait_for(asleep, timeout=20, interval=0.005)
            # The next sync starts 5 s after the last one's end: the disk stalls from half a
            # second before it until 2.5 s after.
            time.sleep(max(0.0, seen["at"] + 4.5 - time.monotonic()))
            with disk.stalled(3.0):
                assert wait_for(lambda: state(pid) == "D", timeout=10), "no sync of the daemon's was held"
                assert wait_for(lambda: state(pid) != "D", timeout=30, disk=True)
            out, err = script.communicate(timeout=remaining(120))
        finally:
            if script.poll() is None:
                script.kill()
                script.wait()
    assert script.returncode == 0, err
    assert re.search(r"^bound for corvel syncing every 5 s: ", out, re.M), out + err


@needs_root
def test_a_daemon_that_has_ended_is_said_so(corvel, reaper):
    with daemon([corvel, "-S", "-s", "1"]) as pid:
        pass
    result = bound(3, pid)
    assert result.returncode == 1 and "while corvel runs" in result.stderr, result.stderr


@needs("qemu-system-x86_64", "mkfs.ext4", "cpio")
@pytest.mark.skipif(platform.machine() != "x86_64", reason="needs an x86-64 host: the static corvel is this machine's")
def test_in_a_guest_it_prints_the_bound_with_busybox_alone(workdir, static_build):
    # A board's minimal system: BusyBox's shell and tools, Debian's amd64 kernel under qemu,
    # a fresh ext4 disk, the static corvel (built for this machine, amd64 as the guest).
    from bench.dataloss import trial as one  # the benchmark's guest, as the benchmark boots it

    corvel_static = static_build[0]
    subject = ("corvel -S -s 1", "/corvel -S -s 1", {})
    initrd = one.initramfs(workdir, {"corvel": corvel_static, "corvel-bound": SCRIPT}, "ext4",
                           {"MODE": "bound", "SUBJECT": subject[1], **one.tuning(subject, 3000)})
    disk = workdir / "disk.img"
    guest.make_disk(disk, 64)
    boot = guest.boot(one.KERNEL, initrd, disk, timeout=remaining(300))
    assert not boot.report("fail"), boot.tail()
    said = "\n".join(boot.console)
    line = re.search(r"^bound for corvel syncing every 1 s: ([\d.]+) s \(1 \+ ([\d.]+) \+ 0\.2, ", said, re.M)
    assert line and re.search(r"^syncs timed: 3;", said, re.M), boot.tail()
    assert float(line.group(1)) == pytest.approx(1 + float(line.group(2)) + RECORD_S, abs=0.006)
