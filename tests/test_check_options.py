"""check-options, the daemon's own reading of its options built as a program of its own,
against the built daemon: on the command-line tables and generated command lines it
refuses in the daemon's words and with its status, naming the daemon by its installed
path; what the daemon takes it passes, with a note for each interval that reads other than
it is written; and it does nothing else."""

import os
import random
import re
import subprocess

import pytest

from conftest import needs_strace
from harness import strace
from harness.messages import INVALID, NOT_ROOT, USAGE, reads_as
from harness.process import clean_env
from test_cli import ACCEPTED as CLI_ACCEPTED, REFUSALS as CLI_REFUSALS
from test_cli_random import SEED, command_lines, parse, reading, run_all_as_ordinary_user

CASES = int(os.environ.get("CORVEL_OPTIONS_CASES", "1000"))


def check(checker, args, argv0=None, env=None):
    """(status, stdout, stderr) of the checker on the option words `args`."""
    result = subprocess.run([argv0 if argv0 is not None else checker, *args], executable=checker,
                            env=env or clean_env(), stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
    return result.returncode, result.stdout.decode(errors="surrogateescape"), \
        result.stderr.decode(errors="surrogateescape")


# (option words, the notes the checker gives where the daemon takes them, with {0} for the
# daemon's installed path). What is read differs from what is written where anything comes
# before the digits or after them, or the number is beyond 32 bits; only the arguments the
# daemon keeps (each interval's last) are noted, -s first.
NOTES = [
    (["-S", "-s", "5"], ""),
    (["-s", "007", "-f", "2147483647"], ""),
    (["-s", "1O"], '{0}: -s "1O" reads as 1 second ("O" after the digits is ignored)\n'),
    (["-s", "10s"], '{0}: -s "10s" reads as 10 seconds ("s" after the digits is ignored)\n'),
    (["-s", "2m"], '{0}: -s "2m" reads as 2 seconds ("m" after the digits is ignored)\n'),
    (["-f", "1.5"], '{0}: -f "1.5" reads as 1 second (".5" after the digits is ignored)\n'),
    (["-s", "+7"], '{0}: -s "+7" reads as 7 seconds\n'),
    (["-s", " \t9"], '{0}: -s " \\t9" reads as 9 seconds\n'),
    (["-s", "99999999999"], '{0}: -s "99999999999" reads as 2147483647 seconds, the largest interval\n'),
    # Not 5, as a wrap to 32 bits would make it.
    (["-f", "4294967301"], '{0}: -f "4294967301" reads as 2147483647 seconds, the largest interval\n'),
    (["-s", "2147483648x"],
     '{0}: -s "2147483648x" reads as 2147483647 seconds, the largest interval ("x" after the digits is ignored)\n'),
    # What a DOS line end leaves in a word, and what would break the line, shown escaped.
    (["-s", "5\r"], '{0}: -s "5\\r" reads as 5 seconds ("\\r" after the digits is ignored)\n'),
    (["-f", '3\n"\\\x01'], '{0}: -f "3\\n\\"\\\\\\001" reads as 3 seconds ("\\n\\"\\\\\\001" after the digits is ignored)\n'),
    (["-s", "5秒"], '{0}: -s "5秒" reads as 5 seconds ("秒" after the digits is ignored)\n'),
    # Only the argument that counts.
    (["-s", "1O", "-s", "10"], ""),
    (["-s", "10", "-s", "1O"], '{0}: -s "1O" reads as 1 second ("O" after the digits is ignored)\n'),
    (["-f1x", "-Ss+2"], '{0}: -s "+2" reads as 2 seconds\n{0}: -f "1x" reads as 1 second ("x" after the digits is ignored)\n'),
    # The interval the mode leaves unused is the daemon's all the same.
    (["-S", "-f", "9min"], '{0}: -f "9min" reads as 9 seconds ("min" after the digits is ignored)\n'),
]


@pytest.mark.parametrize("args,notes", NOTES, ids=[repr(a) for a, _ in NOTES])
def test_what_the_daemon_takes_passes_with_its_notes(checker, args, notes):
    program, daemon_path = checker
    assert check(program, args) == (0, "", notes.format(daemon_path))


def expected_notes(daemon_path, args):
    """The notes on the arguments the daemon keeps, as a model reads them: strtol's white
    space, sign, digits and the rest."""
    _, *words = parse(args)
    notes = ""
    for letter, word in zip("sf", words):
        if word is None:
            continue
        before, digits, rest = re.fullmatch(r"([ \t\n\v\f\r]*[+-]?)([0-9]*)(.*)", word, re.S).groups()
        value = reading(word)
        largest = value != int(digits) * (-1 if "-" in before else 1)
        if before or rest or largest:
            notes += reads_as(daemon_path, letter, word, value, largest, rest)
    return notes


def test_the_verdict_words_and_status_are_the_daemons(checker, corvel, seccomp_exec):
    # The command-line tables' rows, the notes' and generated ones, each run through the
    # checker and the built daemon named as installed (as an ordinary user, sync answered
    # without syncing): a refusal word for word and with its status; what the daemon takes
    # (it then tells an ordinary user that only root may run it) passes, with its notes.
    program, daemon_path = checker
    lines = [args for args, _ in CLI_REFUSALS] + CLI_ACCEPTED + [args for args, _ in NOTES] + \
        list(command_lines(random.Random(SEED + 1), CASES))
    answers = run_all_as_ordinary_user(corvel, seccomp_exec, daemon_path, lines)
    mismatches, taken = [], 0
    for args, (stderr, status, stdout) in zip(lines, answers):
        if stderr == NOT_ROOT.format(daemon_path):
            taken += 1
            expected = (0, "", expected_notes(daemon_path, args))
        else:
            expected = (status, stdout, stderr)
        if check(program, args) != expected:
            mismatches.append((args, check(program, args), expected))
    assert mismatches == [], f"{len(mismatches)} of {len(lines)} differ (seed {SEED + 1}); first: {mismatches[:3]}"
    assert 0 < taken < len(lines), "both verdicts came up"


@pytest.mark.parametrize("argv0", ["check-options", "/usr/sbin/corvel", "./x y", ""])
def test_it_names_the_installed_daemon_however_it_is_invoked(checker, argv0):
    program, daemon_path = checker
    assert check(program, ["-x"], argv0) == (1, "", INVALID.format(daemon_path, "x") + USAGE.format(daemon_path))


# (option words, environment, status): a refusal, a pass with notes, a pass without; the
# environment holds what the init systems' readers use, which the checker must not read.
TRACED = [(["-s", "0", "-x"], {"CORVEL_ARGS": "-S"}, 1), (["-s", "1O", "-f", "99999999999"], {}, 0),
          ([], {"CORVEL_ARGS": "-s 0"}, 0)]


@needs_strace
@pytest.mark.parametrize("args,env,expected_status", TRACED, ids=[repr(a) for a, _, _ in TRACED])
def test_it_does_nothing_else(checker, workdir, args, env, expected_status):
    # No sync, no fork, no signal changed, no user asked about, no wait; no file opened but
    # the C library the loader maps; the words as given and nothing from the environment;
    # each line written in one piece, on standard error.
    program, _ = checker
    status, _, stderr = check(program, args, env={**clean_env(), **env})
    assert status == expected_status
    trace = workdir / "trace"
    cmd = ["strace", "-f", "-qq", "-s", "256", "-o", str(trace), "-e",
           "trace=sync,syncfs,fsync,fdatasync,fork,vfork,clone,clone3,rt_sigaction,setsid,kill,"
           "geteuid,getuid,nanosleep,clock_nanosleep,%file,write", program, *args]
    result = subprocess.run(cmd, env={**clean_env(), **env}, stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=20)
    assert (result.returncode, result.stderr.decode()) == (status, stderr)
    calls = strace.calls(strace.read(trace))
    assert calls[0].name == "execve" and calls[0].args.startswith(f'"{program}", ')
    for name in ("sync", "syncfs", "fsync", "fdatasync", "fork", "vfork", "clone", "clone3", "rt_sigaction",
                 "setsid", "kill", "geteuid", "getuid", "nanosleep", "clock_nanosleep", "execve"):
        assert strace.calls(calls[1:], name) == [], f"the checker must not call {name}"
    # Every path the rest names is the loader's, or an open descriptor's ("").
    paths = [c.args.split('"')[1] for c in calls[1:] if c.name != "write"]
    assert all(re.fullmatch(r"|/etc/ld\.so\.(cache|preload)|/.*/lib[^/]*\.so(\.\d+)*", p) for p in paths), paths
    writes = strace.calls(calls, "write")
    assert len(writes) == stderr.count("\n") and all(w.args.startswith("2, ") for w in writes)
