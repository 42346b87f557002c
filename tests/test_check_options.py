"""check-options, the text check the services run before they start or restart the
daemon: the options file's forms (tests/options_files.py) under each shell that may run
it as /bin/sh, and the options held to the daemon's own verdict by running both on the
same command lines."""

import contextlib
import os
import random
import re
import shutil
import subprocess

import pytest

from harness.build import SOURCE
from harness.messages import INVALID, MISSING, NOT_POSITIVE, NOT_ROOT, USAGE
from harness.process import clean_env
from options_files import ACCEPTED, REFUSED
from test_cli import ACCEPTED as CLI_ACCEPTED, REFUSALS as CLI_REFUSALS
from test_cli_random import SEED, command_lines, run_all_as_ordinary_user

CHECKER = str(SOURCE / "dist" / "check-options")
CASES = int(os.environ.get("CORVEL_OPTIONS_CASES", "1000"))

# The shells /bin/sh may be on Debian: dash, and bash where it was made /bin/sh.
SHELLS = [pytest.param(shell, id=shell[0]) for shell in (["dash"], ["bash", "--posix"])]


def check(shell, *args, **kw):
    result = subprocess.run([*shell, CHECKER, *args], env=clean_env(), stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=20, **kw)
    return result.returncode, result.stdout.decode(errors="replace"), result.stderr.decode(errors="replace")


@contextlib.contextmanager
def options_file(data):
    """A regular file holding `data`, in memory (a busy disk cannot hold the tests up), as
    (its path, the subprocess arguments that hand it on)."""
    fd = os.memfd_create("corvel-options")
    try:
        with open(fd, "wb", closefd=False) as f:
            f.write(data)
        yield f"/dev/fd/{fd}", {"pass_fds": (fd,)}
    finally:
        os.close(fd)


def endings(table):
    """Each row as written, and again without its final newline where it has one: the
    last line counts all the same."""
    for name, (data, *expected) in table.items():
        yield pytest.param(data, *expected, id=name)
        if data.endswith(b"\n"):
            yield pytest.param(data[:-1], *expected, id=f"{name}, no final newline")


@pytest.fixture(params=SHELLS)
def shell(request):
    if shutil.which(request.param[0]) is None:
        pytest.skip(f"no {request.param[0]} here")
    return request.param


@pytest.mark.parametrize("data,words", endings(ACCEPTED))
def test_accepted_files_give_their_words(shell, data, words):
    with options_file(data) as (path, kw):
        assert check(shell, path, **kw) == (0, "", "")
        assert check(shell, "--print", path, **kw) == (0, words + "\n", "")


@pytest.mark.parametrize("data,line,fault", endings(REFUSED))
def test_refused_files_name_the_line_and_the_fault(shell, data, line, fault):
    for mode in ([], ["--print"]):
        with options_file(data) as (path, kw):
            status, out, err = check(shell, *mode, path, **kw)
        assert (status, out) == (1, ""), err
        assert err.startswith(f"{path}: line {line}: ") and err.count("\n") == 1 and err.endswith("\n"), err
        assert fault in err, err


def test_a_missing_file_is_the_daemons_defaults(shell, workdir):
    assert check(shell, workdir / "none") == (0, "", "")
    assert check(shell, "--print", workdir / "none") == (0, "\n", "")


def test_what_is_not_a_file_cannot_be_read(shell, workdir):
    status, out, err = check(shell, workdir)
    assert (status, out, err) == (1, "", f"{workdir}: cannot be read\n")


@pytest.mark.parametrize("args", [[], ["--print"], ["a", "b"], ["--args"], ["--args", "-S", "-s"],
                                  ["--daemon", "/usr/sbin/corvel", "/etc/default/corvel"]], ids=repr)
def test_usage(shell, args):
    status, out, err = check(shell, *args)
    assert (status, out) == (2, "") and err.startswith("usage: check-options "), err


# (options, a part of the fault, or None where they pass): what each refusal says, in the
# daemon's order: an option fault as the parser meets it, then the intervals (-s first,
# each at its last value), then an operand.
ARGS = [
    ("", None),
    ("-S\t-s\n5", None),
    ("-s 0 -s 5", None),
    ("-s 0", "-s 0: an interval must be a positive whole number of seconds"),
    ("-Sf0", "-f 0: an interval"),
    ("-s +-5", "-s +-5: an interval"),
    ("-f 0 -s 0", "-s 0: an interval"),
    ("-s 0 -x", "unknown option -x"),
    ("-Sq -s", "unknown option -q"),
    ("-s 5 -f", "-f without its value"),
    ("-s 0 foo", "-s 0: an interval"),
    ("foo -s 0", "-s 0: an interval"),
    ("foo -x", "unknown option -x"),
    ("-s 5 foo bar", 'an operand "foo": corvel takes options only'),
    ("-S - ", 'an operand "-"'),
    ("-S -- -S", 'an operand "-S"'),
    ("-s '5'", "the options hold \"'\""),
    ("-s 5;reboot", 'the options hold ";"'),
    ("-s $((5))", 'the options hold "$"'),
]


@pytest.mark.parametrize("options,fault", ARGS, ids=[a for a, _ in ARGS])
def test_args_say_what_the_daemon_would(shell, options, fault):
    status, out, err = check(shell, "--args", options)
    if fault is None:
        assert (status, out, err) == (0, "", "")
    else:
        assert (status, out) == (1, "") and err.startswith("CORVEL_ARGS: ") and err.count("\n") == 1, err
        assert fault in err, err


ALLOWED = re.compile(r"[A-Za-z0-9 \t\n._,:=+/-]*")


def checker_fault(daemon_stderr, prog):
    """(the rule, a part of what check-options must say) for a command line the daemon
    answered so; no part where the daemon took the options (an ordinary user is then told
    that only root may run it)."""
    if daemon_stderr == NOT_ROOT.format(prog):
        return "accepted", None
    if daemon_stderr == NOT_POSITIVE.format(prog):
        return "interval", ": an interval must be a positive whole number of seconds"
    if daemon_stderr == USAGE.format(prog):
        return "operand", "an operand "
    first = daemon_stderr.split("\n")[0] + "\n"
    for letter in set(first):
        if daemon_stderr == INVALID.format(prog, letter) + USAGE.format(prog):
            return "unknown option", f"unknown option -{letter}\n"
        if daemon_stderr == MISSING.format(prog, letter) + USAGE.format(prog):
            return "missing value", f"-{letter} without its value"
    raise AssertionError(f"the daemon said what no rule gives: {daemon_stderr!r}")


def test_the_verdict_is_the_daemons(corvel, seccomp_exec):
    # Option strings as an options file or OpenRC's conf.d gives them, split at blanks as
    # sh splits them: the command-line table's rows and generated ones, each run through
    # the checker and the built daemon (as an ordinary user, sync answered without syncing).
    prog = "corvel"
    lines = [args for args, _ in CLI_REFUSALS] + CLI_ACCEPTED + list(command_lines(random.Random(SEED + 1), CASES))
    strings = [" ".join(args) for args in lines]
    words = [[w for w in re.split(r"[ \t\n]+", s) if w] for s in strings]
    answers = run_all_as_ordinary_user(corvel, seccomp_exec, prog, words)
    mismatches, kinds = [], set()
    for options, (stderr, _, _) in zip(strings, answers):
        status, out, err = check(["sh"], "--args", options)
        if not ALLOWED.fullmatch(options):
            # Quotes, $ and the like are refused for what sh and openrc-run's eval make of them.
            good = status == 1 and err.startswith("CORVEL_ARGS: the options hold ")
            kind = "characters"
        else:
            kind, fault = checker_fault(stderr, prog)
            good = (status, out, err) == (0, "", "") if fault is None else status == 1 and fault in err
        kinds.add(kind)
        if not good:
            mismatches.append((options, stderr, (status, err)))
    assert mismatches == [], f"{len(mismatches)} of {len(strings)} differ (seed {SEED + 1}); first: {mismatches[:3]}"
    # Every verdict the daemon gives came up, or some rule went untried.
    assert kinds == {"accepted", "interval", "operand", "unknown option", "missing value", "characters"}, kinds
