#!/usr/bin/env python3
"""corvel under the inits it meets, in containers on fresh bookworm roots (the shared
harness's): how long `telinit 0` takes with and without it under sysvinit, how many
daemons pile up when an init respawns it, and how long it lives as a container's main
process. Needs root, debootstrap and systemd-nspawn, and the built Debian package:

    PYTHONPATH=. bench/inits.py path/to/corvel_VERSION_ARCH.deb [--runs N]

The figures are for the README's advice; they are measurements, not tests."""

import argparse
import pathlib
import statistics
import subprocess
import tempfile
import time

from harness import strace
from harness.container import DEBS, booted, nspawned

DAEMON = "/usr/sbin/corvel"
OPTIONS = "-S -s 5"
# Only the daemon from the package, without its scripts: as someone starts it by hand or
# from an inittab line.
BINARY_ONLY = f"dpkg-deb --fsys-tarfile {DEBS}/{{deb}} | tar -x -C / .{DAEMON}"


def count(container):
    return len(container.processes(DAEMON))


def telinit_0(deb, setup):
    """Seconds from `telinit 0` until the container is gone, after `setup` (a command, or
    "install": the package)."""
    with tempfile.TemporaryDirectory() as work:
        with booted("sysvinit", work, debs=[deb]) as container:
            if setup == "install":
                container.install(deb)
            elif setup:
                result = container.sh(setup.format(deb=deb.name))
                assert result.returncode == 0, result.stdout + result.stderr
            started = time.monotonic()
            assert container.sh("telinit 0").returncode == 0
            assert container.wait_gone()
            return time.monotonic() - started


def respawned(deb, init, line, reload, at=(2, 20)):
    """How many daemons run `at` seconds after an inittab `line` that respawns corvel is
    read."""
    with tempfile.TemporaryDirectory() as work:
        with booted(init, work, debs=[deb]) as container:
            assert container.sh(BINARY_ONLY.format(deb=deb.name)).returncode == 0
            assert container.sh(f"echo '{line}' >> /etc/inittab && {reload}").returncode == 0
            started = time.monotonic()
            counts = []
            for moment in at:
                time.sleep(max(0.0, started + moment - time.monotonic()))
                counts.append(count(container))
            return counts


def as_main_process(deb, command):
    """A container whose first process is `command`, followed by strace from outside:
    how long it lasted after corvel started (ms), and how many syncs corvel made in it."""
    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        tree = work / "tree"
        subprocess.run(["dpkg-deb", "-x", str(deb), str(tree)], check=True)
        trace = work / "trace"
        tracer = ["strace", "-f", "-q", "-ttt", "-e", "trace=execve,clone,clone3,fork,vfork,sync",
                  "-e", "signal=none", "-o", str(trace)]
        with nspawned("sysvinit", work, command, binds=[(tree / "usr/sbin/corvel", DAEMON)],
                      wrap=tracer) as nspawn:
            nspawn.wait(timeout=120)
        events = strace.read(trace)
    # From corvel's start to the container's end (nspawn's last word), and every sync in
    # between: the daemon's, for nothing else in the container syncs.
    started = next(call.time for call in strace.calls(events, "execve") if call.args.startswith(f'"{DAEMON}"'))
    ended = max(event.time for event in events)
    syncs = sum(1 for call in strace.calls(events, "sync") if call.result == "0")
    return (ended - started) * 1000, syncs


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("deb", type=pathlib.Path)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    deb = args.deb.resolve()

    print("sysvinit, telinit 0 until the container is gone (s), median of", args.runs)
    for name, setup in [("without corvel", ""),
                        ("the package (init script)", "install"),
                        ("started by hand, no init script", BINARY_ONLY + f" && {DAEMON} {OPTIONS}")]:
        times = [telinit_0(deb, setup) for _ in range(args.runs)]
        print(f"  {name:34} {statistics.median(times):5.1f}  ({', '.join(f'{t:.1f}' for t in times)})")

    print("respawn: daemons running 2 s and 20 s after the inittab line is read")
    for init, line, reload in [("busybox", f"::respawn:{DAEMON} {OPTIONS}", "kill -HUP 1"),
                               ("sysvinit", f"cv:2345:respawn:{DAEMON} {OPTIONS}", "telinit q")]:
        print(f"  {init:9} {line:40} {respawned(deb, init, line, reload)}")

    print("a container's main process: how long the container lasts once corvel starts, and its syncs")
    for name, command in [("corvel itself", [DAEMON, "-S", "-s", "1"]),
                          ("a shell that starts it, then sleeps 5 s",
                           ["/bin/sh", "-c", f"{DAEMON} -S -s 1; exec sleep 5"])]:
        lived, syncs = as_main_process(deb, command)
        print(f"  {name:40} {lived:8.1f} ms, {syncs} syncs")


if __name__ == "__main__":
    main()
