"""The daemon under each of the systemd unit's restrictions that can be had without
systemd (tests/test_service.py has it under systemd itself), and the final sync under the
unit's system-call filter. Needs root and the real kernel."""

import pathlib

import pytest

from conftest import needs, needs_real_root, needs_root
from harness import strace
from harness.source import BUILD
from harness.deadline import remaining
from harness.namespace import private_dev
from harness.process import assert_detached, clean_env, daemon, in_its_wait, proc_status, run, wait_for
from harness.strace import of_process, traced

UNIT = BUILD / "corvel.service"  # dist/corvel.service.in for this configuration


def unit_settings():
    settings = {}
    for line in UNIT.read_text().splitlines():
        if "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            settings.setdefault(key, []).append(value)
    return settings


def syscall_group(name):
    """The system calls of a systemd filter group, nested groups expanded."""
    out = run("systemd-analyze", "syscall-filter", name).stdout
    calls = set()
    for line in out.splitlines()[1:]:
        word = line.strip()
        if not word or word.startswith("#"):
            continue
        calls |= syscall_group(word) if word.startswith("@") else {word}
    return calls


def unit_syscall_filter():
    """The calls the unit's SystemCallFilter= lines leave allowed."""
    allowed = set()
    for value in unit_settings()["SystemCallFilter"]:
        deny = value.startswith("~")
        words = set()
        for word in value.lstrip("~").split():
            words |= syscall_group(word) if word.startswith("@") else {word}
        allowed = allowed - words if deny else allowed | words
    return allowed


def read_only_everywhere():
    """Shell commands that make every mount but /dev, /proc and /sys read-only, as
    ProtectSystem=strict does; the test's own directory (where strace writes) is then
    mounted writable again."""
    return ("for m in $(awk '{print $5}' /proc/self/mountinfo); do case $m in /dev|/dev/*|/proc|/proc/*|/sys|/sys/*) ;; "
            "*) mount -o remount,bind,ro $m || exit 1 ;; esac; done && "
            'mount --bind "$CORVEL_WORKDIR" "$CORVEL_WORKDIR" && '
            'mount -o remount,bind,rw "$CORVEL_WORKDIR" &&')


NO_CAPABILITIES = ["setpriv", "--bounding-set=-all", "--inh-caps=-all", "--ambient-caps=-all", "--"]
NO_NEW_PRIVILEGES = ["setpriv", "--no-new-privs", "--"]

# (restriction, shell set-up in the private namespace, command prefix, unshare options)
RESTRICTIONS = {
    "no capabilities": ("", NO_CAPABILITIES, []),
    "no new privileges": ("", NO_NEW_PRIVILEGES, []),
    "system-call filter": ("", None, []),
    "read-only file system": (read_only_everywhere(), [], []),
    "no network": ("", [], ["--net"]),
    "private users": ("", [], ["--user", "--map-root-user"]),
    "all of them": (read_only_everywhere(), NO_CAPABILITIES + NO_NEW_PRIVILEGES + [None],
                    ["--net", "--user", "--map-root-user"]),
}


@needs_real_root
@needs_root
@needs("strace", "setpriv", "unshare", "systemd-analyze")
@pytest.mark.parametrize("restriction", RESTRICTIONS)
def test_daemon_detaches_and_syncs_under_the_units_restrictions(corvel, seccomp_exec, workdir, reaper, restriction):
    setup, prefix, unshare = RESTRICTIONS[restriction]
    filtered = seccomp_exec("--only", unit_syscall_filter())
    prefix = filtered if prefix is None else [p for w in prefix for p in (filtered if w is None else [w])]
    out = workdir / "trace"
    ns = private_dev(setup)
    ns[1:1] = unshare
    # The default mode: the fall-back and its log traffic are under the restriction too.
    with daemon(ns + traced(*prefix, corvel, "-f", "1", "-s", "1", out=out),
                env={**clean_env(), "CORVEL_WORKDIR": str(workdir)}) as pid:
        def finished_syncs():
            return [call for call in strace.calls(of_process(out, pid), "sync") if call.done]
        # A real sync (beside other writers it may take a minute), and the next wait begun.
        assert wait_for(lambda: finished_syncs() and in_its_wait(pid), timeout=15, disk=True)
        assert all(call.result == "0" for call in finished_syncs()), finished_syncs()
        assert strace.calls(of_process(out, pid), "connect"), "it tried to log"
        assert_detached(pid)
        status = proc_status(pid)
        assert status["Uid"].split()[1] == "0", "it runs as uid 0, whatever it may do as that"
        if restriction in ("no capabilities", "all of them"):
            for caps in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
                assert int(status[caps], 16) == 0, caps
        if restriction in ("no new privileges", "system-call filter", "all of them"):
            assert status["NoNewPrivs"] == "1"
        if setup:
            mounts = pathlib.Path(f"/proc/{pid}/mountinfo").read_text().splitlines()
            root = [m for m in mounts if m.split()[4] == "/"]
            assert root and "ro" in root[0].split()[5].split(","), "/ is read-only for it"


@needs_root
@needs("systemd-analyze")
def test_final_sync_works_under_the_units_filter(seccomp_exec):
    result = run(*seccomp_exec("--only", unit_syscall_filter()), "/bin/sync", timeout=remaining(None))
    assert result.returncode == 0, result.stderr
