"""bench/corvel-bound, which a user runs beside their own corvel to learn that machine's
bound: on the real kernel, against the daemon as it runs, it times the syncs it was asked
for and prints the bound by the tables' rule (the interval, the longest two syncs in a
row, one record); and it refuses, saying why, where it cannot measure."""

import re

import pytest

from conftest import needs_root
from harness.build import SOURCE
from harness.deadline import remaining
from harness.process import clean_env, daemon, run_to_end

SCRIPT = SOURCE / "bench" / "corvel-bound"
RECORD_S = 0.2  # the benchmark writer's period (bench/dataloss_trial.py's RECORD_PERIOD_S)


def bound(*args):
    return run_to_end(["sh", str(SCRIPT), *map(str, args)], timeout=remaining(120), env=clean_env(), text=True)


@needs_root
@pytest.mark.parametrize("interval", [1, 2])
def test_it_times_the_running_daemons_syncs_and_prints_its_bound(corvel, reaper, interval):
    with daemon([corvel, "-S", "-s", str(interval)]) as pid:
        result = bound(3, pid)
    assert result.returncode == 0, result.stderr
    timed = re.search(r"^syncs timed: (\d+); a sync took ([\d.]+) s \(median\), ([\d.]+) s at most$",
                      result.stdout, re.M)
    pair = re.search(r"^the longest two syncs in a row: ([\d.]+) s", result.stdout, re.M)
    line = re.search(rf"^bound for corvel -S -s {interval}: ([\d.]+) s \({interval} \+ ([\d.]+) \+ 0\.2, ",
                     result.stdout, re.M)
    assert timed and pair and line, result.stdout
    assert int(timed.group(1)) == 3
    median, longest, two = float(timed.group(2)), float(timed.group(3)), float(pair.group(1))
    # Two syncs in a row take at least the longest one and at most twice it.
    assert 0 <= median <= longest <= two <= 2 * longest + 0.001, result.stdout
    assert line.group(2) == pair.group(1)
    assert float(line.group(1)) == pytest.approx(interval + two + RECORD_S, abs=0.006)


@needs_root
@pytest.mark.parametrize("daemon_args, script_args, said", [
    # Without -S the daemon's first flushes are not syncs: nothing to time.
    (["-s", "1"], [3], "runs without -S"),
    # One sync makes no pair.
    (["-S", "-s", "1"], [1], "at least 2 syncs"),
    (["-S", "-s", "1"], ["ten"], "usage: corvel-bound"),
], ids=["no -S", "one sync", "not a count"])
def test_it_refuses_what_it_cannot_measure(corvel, reaper, daemon_args, script_args, said):
    with daemon([corvel, *daemon_args]) as pid:
        result = bound(*script_args, pid)
    assert result.returncode == 1 and said in result.stderr, result.stderr


@needs_root
def test_a_daemon_that_has_ended_is_said_so(corvel, reaper):
    with daemon([corvel, "-S", "-s", "1"]) as pid:
        pass
    result = bound(3, pid)
    assert result.returncode == 1 and "while corvel runs" in result.stderr, result.stderr
