"""The built binary seen from outside: what each command line prints and returns, and that
a refusal does nothing else."""

import subprocess

import pytest

from conftest import needs_strace
from harness import strace
from harness.messages import (FLUSH_INTERVAL, IDENTIFICATION, INVALID, MISSING, NOT_POSITIVE, NOT_ROOT,
                               SYNC_INTERVAL, SYSLOG_DATAGRAM, USAGE)
from harness.process import as_ordinary_user, clean_env, daemon, in_its_wait, is_root, run_to_end, wait_for
from harness.syscalls import without_real_sync


# (arguments, what stderr must be, with {0} for the program name). Every row is refused
# before anything else happens, so each exits with status 1.
REFUSALS = [
    # The parser's own diagnostic, then the usage line.
    (["-x"], INVALID.format("{0}", "x") + USAGE),
    (["-Sx"], INVALID.format("{0}", "x") + USAGE),
    (["--sync"], INVALID.format("{0}", "-") + USAGE),
    (["-?"], INVALID.format("{0}", "?") + USAGE),
    (["-s"], MISSING.format("{0}", "s") + USAGE),
    (["-f"], MISSING.format("{0}", "f") + USAGE),
    (["-S", "-f"], MISSING.format("{0}", "f") + USAGE),
    (["-Sf"], MISSING.format("{0}", "f") + USAGE),
    (["-s", "0", "-x"], INVALID.format("{0}", "x") + USAGE),
    # Intervals that are not positive after all options, whatever the mode.
    (["-s", "0"], NOT_POSITIVE),
    (["-f", "0"], NOT_POSITIVE),
    (["-s", "-3"], NOT_POSITIVE),
    (["-s", "abc"], NOT_POSITIVE),
    (["-s", ""], NOT_POSITIVE),
    (["-s", " -7"], NOT_POSITIVE),
    (["-s", "-"], NOT_POSITIVE),
    (["-s", "-S"], NOT_POSITIVE),
    (["-S", "-f", "0"], NOT_POSITIVE),
    (["-f", "x5"], NOT_POSITIVE),
    (["-s", "10", "-s", "0"], NOT_POSITIVE),
    (["-s", "-4294967296"], NOT_POSITIVE),
    (["-s", "-99999999999999999999999"], NOT_POSITIVE),
    (["-s0", "-f0"], NOT_POSITIVE),
    # Intervals are tested before operands.
    (["-s", "0", "extra"], NOT_POSITIVE),
    (["extra", "-f", "0"], NOT_POSITIVE),
    # Operands, anywhere.
    (["extra"], USAGE),
    (["-S", "extra"], USAGE),
    (["extra", "-S"], USAGE),
    (["-s", "10", "extra", "-f", "3"], USAGE),
    (["-"], USAGE),
    (["--", "-S"], USAGE),
    (["-S", "--", "x"], USAGE),
    (["", "-S"], USAGE),
]


# Command lines that pass: an ordinary user then gets the root message.
ACCEPTED = [
    [],
    ["-S"],
    ["-s", "10x"],
    ["-s", "0", "-s", "5"],
    ["-s", " +7"],
    ["-s", "\t9"],
    ["-s5", "-f1"],
    ["-Ss", "2"],
    ["-Ss2", "-f", "1"],
    ["-s", "4294967296"],
    ["-s", "99999999999999999999999", "-f", "2147483648"],
    ["-S", "-S", "-f", "1", "-f", "1"],
    ["--"],
    ["-S", "--"],
]


# argv[0] as it may be invoked: the messages must name the program exactly so.
ARGV0 = ["{path}", "corvel", "/usr/local/sbin/other-name", "./x y", ""]


def run(corvel, seccomp_exec, args, argv0, **kw):
    return subprocess.run([*without_real_sync(seccomp_exec, corvel, argv0.format(path=corvel)), *args], env=clean_env(),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=20,
                          **as_ordinary_user(), **kw)


def traced(corvel, workdir, args, real_sync=False):
    """Runs as an ordinary user under strace; returns the result and the traced calls. strace
    answers sync with 0 without making it, unless `real_sync`: the table would otherwise
    sync the host once a row, and beside other writers each sync may take a minute."""
    trace = workdir / "trace"
    user = ["-u", "nobody"] if is_root else []
    fake_sync = [] if real_sync else strace.ANSWER_SYNC
    cmd = ["strace", "-f", "-qq", "-s", "256", "-o", str(trace), *user,
           "-e", "trace=sync,syncfs,fsync,fork,vfork,clone,clone3,rt_sigaction,setsid,kill,write",
           *fake_sync, corvel, *args]
    # As root, strace -u drops to nobody for the traced program alone.
    result = run_to_end(cmd, 20, env=clean_env(), stdin=subprocess.DEVNULL)
    return result, strace.calls(strace.read(trace))


@pytest.mark.parametrize("args,expected", REFUSALS + [(args, NOT_ROOT) for args in ACCEPTED],
                         ids=lambda v: repr(v) if isinstance(v, list) else "")
@pytest.mark.parametrize("argv0", ARGV0)
def test_message_and_status(corvel, seccomp_exec, args, expected, argv0):
    prog = argv0.format(path=corvel)
    result = run(corvel, seccomp_exec, args, argv0)
    assert result.stderr.decode() == expected.format(prog)
    assert result.stdout == b""
    assert result.returncode == 1


@needs_strace
@pytest.mark.parametrize("args,expected", REFUSALS, ids=lambda v: repr(v) if isinstance(v, list) else "")
def test_refusal_does_nothing_else(corvel, workdir, args, expected):
    result, calls = traced(corvel, workdir, args)
    assert result.returncode == 1
    assert result.stderr.decode() == expected.format(corvel)
    for name in ("sync", "syncfs", "fsync", "fork", "vfork", "clone", "clone3", "rt_sigaction",
                 "setsid", "kill"):
        assert strace.calls(calls, name) == [], f"a refusal must not call {name}"
    writes = strace.calls(calls, "write")
    assert len(writes) == expected.count("\n"), "one write a line, on standard error"
    assert all(w.args.startswith("2, ") for w in writes)


@needs_strace
@pytest.mark.parametrize("args", ACCEPTED, ids=repr)
def test_ordinary_user_gets_one_sync_then_the_message_and_no_child(corvel, workdir, args):
    # The first row's sync is made, to show that the kernel takes it from anyone.
    real = args == ACCEPTED[0]
    result, calls = traced(corvel, workdir, args, real_sync=real)
    assert result.returncode == 1
    assert [c.name for c in strace.calls(calls, "sync", "write")] == ["sync", "write"]
    sync, write = strace.calls(calls, "sync", "write")
    assert sync.result == ("0" if real else "0 (INJECTED)")
    assert write.args.startswith('2, "' + NOT_ROOT.format(corvel).replace("\n", "\\n") + '", ')
    for name in ("fork", "vfork", "clone", "clone3", "rt_sigaction", "setsid"):
        assert strace.calls(calls, name) == [], f"a refused user must not cause {name}"


def test_identification_string_is_in_read_only_data(built_binary, workdir):
    rodata = workdir / "rodata"
    subprocess.run(["objcopy", "-O", "binary", "--only-section=.rodata", built_binary, str(rodata)],
                   check=True)
    assert IDENTIFICATION.encode() + b"\0" in rodata.read_bytes()


@needs_strace
def test_the_defaults_and_the_log_message_are_the_contracts(corvel, workdir, reaper):
    # What only a running daemon shows, seen without root: strace answers geteuid with 0 for
    # an ordinary user, cuts the first two waits short, and answers the log's connect and
    # send and every sync itself, so that nothing reaches the machine's log or disks. With
    # no options the daemon waits the default flush_interval, is refused the buffer-flush
    # call (which this kernel does not have), sends the one message, then waits the default
    # sync_interval before its first sync.
    out = workdir / "trace"
    user = ["-u", "nobody"] if is_root else []
    cmd = strace.traced(*user, "-e", "trace=geteuid,clock_nanosleep,nanosleep,sync,connect,sendto,sendmsg",
                        "-e", "inject=geteuid:retval=0", "-e", "inject=/nanosleep:retval=0:when=1..2",
                        "-e", "inject=sync:retval=0", "-e", "inject=connect:retval=0",
                        "-e", "inject=sendto:retval=0", "-e", "inject=sendmsg:retval=0", corvel, out=out)

    def first_cycles(pid):
        seen = []
        for call in strace.calls(strace.of_process(out, pid)):
            if strace.slept(call) is not None:
                seen.append(strace.slept(call))
            elif call.name in ("sendto", "sendmsg"):
                seen.append(call.args.split('"')[1])
            elif call.name == "sync":
                seen.append("sync")
        return seen

    with daemon(cmd) as pid:
        assert wait_for(lambda: len(first_cycles(pid)) >= 5 and in_its_wait(pid), disk=True), first_cycles(pid)
        flush_wait, message, sync_wait, sync, _ = first_cycles(pid)[:5]
    assert (flush_wait, sync_wait, sync) == (FLUSH_INTERVAL, SYNC_INTERVAL, "sync")
    assert SYSLOG_DATAGRAM.fullmatch(message), message


def test_needs_only_the_c_library_at_run_time(built_binary):
    out = subprocess.run(["readelf", "-d", built_binary], capture_output=True, text=True,
                         check=True).stdout
    needed = sorted(line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line)
    assert needed == ["libc.so.6"]
    ldd = subprocess.run(["ldd", built_binary], capture_output=True, text=True).stdout
    for runtime in ("libstdc++", "libgcc_s", "libm."):
        assert runtime not in ldd
