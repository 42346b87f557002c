"""Thousands of generated command lines against the built binary, as an ordinary user, each
compared with a small model of the rules for its exact standard error and status."""

import json
import os
import random
import subprocess

from harness.messages import (FLUSH_INTERVAL, INT_MAX, INT_MIN, INVALID, MISSING, NOT_POSITIVE, NOT_ROOT,
                               SYNC_INTERVAL, USAGE)
from harness.process import NOBODY, clean_env, is_root
from harness.syscalls import without_real_sync

CASES = int(os.environ.get("CORVEL_RANDOM_CASES", "3000"))
SEED = int(os.environ.get("CORVEL_RANDOM_SEED", "20261218"))


def reading(text):
    """An interval argument's value: strtol's base-10 reading, clamped to 32 bits."""
    i = 0
    while i < len(text) and text[i] in " \t\n\v\f\r":
        i += 1
    sign = 1
    if i < len(text) and text[i] in "+-":
        sign = -1 if text[i] == "-" else 1
        i += 1
    j = i
    while j < len(text) and text[j].isdigit() and text[j].isascii():
        j += 1
    value = sign * int(text[i:j]) if j > i else 0
    return max(INT_MIN, min(INT_MAX, value))


def parse(args):
    """What the daemon makes of `args`, with the C library's getopt, which moves operands
    out of the way and stops at "--": (its refusal as a message of harness.messages and the
    option letter it names, or (None, None) where it takes them; the arguments the intervals
    were last read from, -s's then -f's, None for a default)."""
    words = {"s": None, "f": None}
    operands = []
    i = 0
    while i < len(args):
        arg = args[i]
        i += 1
        if arg == "--":
            operands += args[i:]
            break
        if not arg.startswith("-") or arg == "-":
            operands.append(arg)
            continue
        k = 1
        while k < len(arg):
            c = arg[k]
            k += 1
            if c == "S":
                continue
            if c in "sf":
                if k < len(arg):
                    words[c], k = arg[k:], len(arg)
                elif i < len(args):
                    words[c], i = args[i], i + 1
                else:
                    return (MISSING, c), None, None
                continue
            return (INVALID, c), None, None
    sync_interval = SYNC_INTERVAL if words["s"] is None else reading(words["s"])
    flush_interval = FLUSH_INTERVAL if words["f"] is None else reading(words["f"])
    if sync_interval <= 0 or flush_interval <= 0:
        return (NOT_POSITIVE, None), None, None
    if operands:
        return (USAGE, None), None, None
    return (None, None), words["s"], words["f"]


def model(prog, args):
    """(stderr, status) for an ordinary user."""
    (refusal, letter), _, _ = parse(args)
    if refusal in (INVALID, MISSING):
        return refusal.format(prog, letter) + USAGE.format(prog), 1
    return (refusal or NOT_ROOT).format(prog), 1


NUMBERS = ["0", "1", "5", "30", "-1", "-0", "+7", " 9", "\t12", "10x", "x10", "", "-", "+", " ",
           "007", "2147483647", "2147483648", "4294967296", "4294967301", "-2147483648",
           "-2147483649", "99999999999999999999999", "3.5", "1e3", "0x10", "--5", "+-5"]
OPERANDS = ["x", "extra", "-", "5", "/tmp", "S"]
BAD = ["-x", "-?", "--sync", "-W", "-Sq", "-:"]


def random_word(rng):
    kind = rng.random()
    if kind < 0.30:
        return rng.choice(["-S", "-s", "-f"])
    if kind < 0.55:
        return rng.choice(NUMBERS)
    if kind < 0.70:
        return rng.choice(["-s", "-f", "-Ss", "-Sf", "-SS"]) + rng.choice(NUMBERS)
    if kind < 0.80:
        return rng.choice(OPERANDS)
    if kind < 0.87:
        return "--"
    if kind < 0.92:
        return rng.choice(BAD)
    return rng.choice(["-s", "-f"]) + rng.choice(["-S", "-s", "-f", "--"])


def command_lines(rng, n):
    for _ in range(n):
        yield [random_word(rng) for _ in range(rng.choice([0, 1, 2, 2, 3, 3, 4, 5, 6, 8]))]


def run_all_as_ordinary_user(corvel, seccomp_exec, prog, lines):
    """(stderr, status, stdout) of each command line. When root, a forked child drops to
    nobody once and runs them all, which is several times faster than dropping for each."""
    command = without_real_sync(seccomp_exec, corvel, prog)

    def run_all():
        out = []
        for args in lines:
            r = subprocess.run([*command, *args], env=clean_env(), capture_output=True,
                               stdin=subprocess.DEVNULL, timeout=20)
            out.append((r.stderr.decode(), r.returncode, r.stdout.decode()))
        return out

    if not is_root:
        return run_all()
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: never returns into pytest
        status = 1
        try:
            os.close(read_end)
            os.setgroups([])
            os.setresgid(NOBODY, NOBODY, NOBODY)
            os.setresuid(NOBODY, NOBODY, NOBODY)
            with os.fdopen(write_end, "w") as f:
                json.dump(run_all(), f)
            status = 0
        finally:
            os._exit(status)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        output = f.read()
    _, wstatus = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(wstatus) == 0, "the runner as nobody failed (its traceback is above)"
    return [tuple(r) for r in json.loads(output)]


def outcome(stderr):
    """The kind of the first line of standard error, the program name left out."""
    first = stderr.split("\n")[0]
    return first.split(" -- ")[0].split(": ", 1)[-1] if not first.startswith("Usage: ") else "usage"


def test_random_command_lines_match_the_model(corvel, seccomp_exec):
    prog = "corvel"
    lines = list(command_lines(random.Random(SEED), CASES))
    mismatches = []
    seen = set()
    for args, (stderr, status, stdout) in zip(lines, run_all_as_ordinary_user(corvel, seccomp_exec, prog, lines)):
        expected = model(prog, args)
        seen.add(outcome(stderr))
        if (stderr, status) != expected or stdout:
            mismatches.append((args, (stderr, status), expected))
    assert mismatches == [], f"{len(mismatches)} of {CASES} differ (seed {SEED}); first: {mismatches[:3]}"
    # A draw that never reached some outcome would leave that rule untested.
    messages = (INVALID, MISSING, USAGE, NOT_POSITIVE, NOT_ROOT)
    assert seen == {outcome(message.format(prog, "x")) for message in messages}, seen
