#!/usr/bin/env python3
"""What a flush daemon costs between flushes: corvel (default and static builds) against the
shell loop people write instead, `while :; do sleep 1; sync; done`, under dash and under
BusyBox sh. Run as root (corvel refuses anyone else); bench/run builds and calls this.

Prints one table of medians over several runs, with the ratio of corvel to each loop and
the targets, and writes the same figures as CSV. The machines are shared and noisy: the
ratios are the result, not the absolute times."""

import argparse
import contextlib
import csv
import os
import pathlib
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from harness import strace
from harness.namespace import private_log
from harness.process import become_subreaper, children, clean_env, kill_and_reap

INTERVAL = 1  # seconds, for every subject
LOOP = f"while :; do sleep {INTERVAL}; sync; done"
ENV = clean_env()


def memory(pids):
    """Rss and Pss in kB, summed over pids."""
    rss = pss = 0
    for pid in pids:
        for line in pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Rss:"):
                rss += int(line.split()[1])
            elif line.startswith("Pss:"):
                pss += int(line.split()[1])
    return rss, pss


def cpu_ns(pid):
    return int(pathlib.Path(f"/proc/{pid}/schedstat").read_text().split()[0])


# --- the subjects ---------------------------------------------------------------------------

class Daemon:
    """corvel, detached; its daemon is reparented to this process."""

    def __init__(self, name, binary, args=("-S", "-s", str(INTERVAL)), prefix=()):
        self.name, self.binary = name, binary
        before = set(children(name=None, zombies=True))
        subprocess.run([*prefix, binary, *args], env=ENV, check=True)
        new = [p for p in children(name=None, zombies=True) if p not in before]
        assert len(new) == 1, f"{name}: expected one daemon, found {new}"
        self.pid = new[0]
        self.started = time.monotonic()
        self.cpu_mark = None

    def pids(self):
        return [self.pid]

    def steady(self):
        """Called once the first cycle is over: the CPU of start-up is not a cycle's."""
        self.cpu_mark = cpu_ns(self.pid)

    def cpu_per_cycle_us(self, cycles):
        return (cpu_ns(self.pid) - self.cpu_mark) / 1000 / cycles

    def stop(self):
        kill_and_reap(self.pid)


class Loop:
    """A shell loop, our child, in a process group of its own."""

    def __init__(self, name, shell, path):
        self.name, self.shell, self.path = name, shell, path
        self.proc = subprocess.Popen([*shell, LOOP], env={**ENV, "PATH": path}, start_new_session=True)
        self.pid = self.proc.pid
        self.started = time.monotonic()

    def pids(self):
        """The shell and its sleeping child, once there is one."""
        deadline = time.monotonic() + 2 * INTERVAL
        while time.monotonic() < deadline:
            kids = children(self.pid, name=None, zombies=True)
            if kids and all(stat["comm"] == "sleep" for stat in kids.values()):
                return [self.pid, *kids]
            time.sleep(0.01)
        raise RuntimeError(f"{self.name}: no sleeping child seen")

    def steady(self):
        pass  # the loop's cost is the same every cycle; its start-up is subtracted instead

    def baseline_us(self):
        """What starting the shell alone costs, so that only the cycles are counted."""
        costs = []
        for _ in range(5):
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            subprocess.run([*self.shell, ":"], env=ENV, check=True)
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            costs.append((after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) * 1e6)
        return statistics.median(costs)

    def cpu_per_cycle_us(self, cycles):
        """Ends the loop: its CPU and that of every child it reaped, through wait4, over its
        whole life, which held one cycle more than the daemon's measured stretch."""
        os.killpg(self.pid, signal.SIGKILL)
        _, _, usage = os.wait4(self.pid, 0)
        self.proc.returncode = -9
        return ((usage.ru_utime + usage.ru_stime) * 1e6 - self.baseline_us()) / (cycles + 1)

    def stop(self):
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.pid, signal.SIGKILL)
        with contextlib.suppress(ChildProcessError):
            os.waitpid(self.pid, 0)


def busybox_path(tmp):
    """A PATH on which sleep and sync are BusyBox's, as on a BusyBox system."""
    bindir = tmp / "busybox-bin"
    bindir.mkdir()
    for applet in ("sleep", "sync"):
        (bindir / applet).symlink_to(shutil.which("busybox"))
    return f"{bindir}:{ENV['PATH']}"


def starters(opts, tmp):
    """How to start each subject, by name."""
    subjects = {"corvel": lambda: Daemon("corvel", opts.corvel)}
    if opts.corvel_static:
        subjects["corvel static"] = lambda: Daemon("corvel static", opts.corvel_static)
    subjects["dash loop"] = lambda: Loop("dash loop", ["dash", "-c"], ENV["PATH"])
    path = busybox_path(tmp)
    subjects["busybox loop"] = lambda: Loop("busybox loop", ["busybox", "sh", "-c"], path)
    return subjects


def start_all(opts, tmp):
    return [start() for start in starters(opts, tmp).values()]


def at(subject, seconds):
    """Sleeps until `seconds` after the subject started."""
    time.sleep(max(0.0, subject.started + seconds - time.monotonic()))


# --- one run: memory and CPU ------------------------------------------------------------------

def measure_run(opts, tmp):
    """One subject at a time: whichever syncs first would otherwise write out, and pay for,
    what the others left dirty."""
    figures = {}
    for name, start in starters(opts, tmp).items():
        s = start()
        try:
            at(s, INTERVAL * 1.5)  # first flush done, half-way through the second wait
            s.steady()
            at(s, INTERVAL * (opts.cycles + 0.5))
            figures[name] = dict(zip(("rss_kb", "pss_kb"), memory(s.pids())))
            at(s, INTERVAL * (opts.cycles + 1.5))  # `cycles` more flushes since steady()
            figures[name]["cpu_us_per_cycle"] = s.cpu_per_cycle_us(opts.cycles)
        finally:
            s.stop()
    return figures


# --- system calls and processes per steady cycle ------------------------------------------

def count_calls(trace):
    """(system calls, processes started) a cycle, between the first and the last sync."""
    entries = strace.names(strace.read(trace))
    syncs = [i for i, name in enumerate(entries) if name == "sync"]
    if len(syncs) < 2:
        raise RuntimeError(f"{trace}: fewer than two syncs traced")
    window = entries[syncs[0] + 1:syncs[-1] + 1]
    cycles = len(syncs) - 1
    forks = sum(name in ("clone", "clone3", "fork", "vfork") for name in window)
    return len(window) / cycles, forks / cycles


def measure_calls(opts, tmp):
    subjects = start_all(opts, tmp)
    tracers = []
    try:
        for s in subjects:
            out = tmp / f"trace-{s.name.replace(' ', '-')}"
            tracers.append((s, out, subprocess.Popen(
                ["strace", "-f", "-qq", "-o", str(out), "-p", str(s.pid)], stderr=subprocess.DEVNULL)))
        time.sleep(INTERVAL * (opts.cycles + 1.5))
        results = {}
        for s, out, tracer in tracers:
            tracer.send_signal(signal.SIGINT)
            tracer.wait(timeout=10)
            results[s.name] = dict(zip(("syscalls_per_cycle", "processes_per_cycle"), count_calls(out)))
        return results
    finally:
        for _, _, tracer in tracers:
            with contextlib.suppress(ProcessLookupError):
                tracer.kill()
            tracer.wait()
        for s in subjects:
            s.stop()


# --- after the one log message ---------------------------------------------------------------

def measure_after_log(binary, tmp):
    """Rss and Pss in buffer-flush mode once the fall-back has logged, to a /dev/log socket of
    our own in a private mount namespace."""
    with private_log(tmp / f"log-{os.getpid()}-{time.monotonic_ns()}") as (sock, prefix):
        d = Daemon("after log", binary, args=("-f", str(INTERVAL), "-s", str(INTERVAL)), prefix=prefix)
        try:
            sock.settimeout(10)
            sock.recv(4096)
            time.sleep(INTERVAL * 2)  # and a couple of syncs after it
            return dict(zip(("rss_after_log_kb", "pss_after_log_kb"), memory(d.pids())))
        finally:
            d.stop()


# --- start-up ---------------------------------------------------------------------------------

def start_ms(cmd, n, daemon):
    times = []
    for _ in range(n):
        before = set(children(name=None, zombies=True)) if daemon else set()
        t0 = time.perf_counter()
        pid = os.posix_spawn(cmd[0], cmd, ENV)
        os.waitpid(pid, 0)
        times.append((time.perf_counter() - t0) * 1000)
        if daemon:
            for p in set(children(name=None, zombies=True)) - before:
                kill_and_reap(p)
    return statistics.median(times)


# --- report -----------------------------------------------------------------------------------

# Pss first: Rss counts the pages of the C library that every process shares in full for
# each, so the loop's shell and its child would be charged twice for them.
ROWS = [
    ("pss_kb", "Pss, kB (sync mode; loops with their sleeping child)"),
    ("rss_kb", "Rss, kB"),
    ("pss_after_log_kb", "Pss after the one log message, kB"),
    ("rss_after_log_kb", "Rss after the one log message, kB"),
    ("syscalls_per_cycle", "system calls per steady cycle"),
    ("processes_per_cycle", "processes started per cycle"),
    ("cpu_us_per_cycle", "CPU per cycle, us"),
    ("start_ms", "caller has control back after, ms"),
]


def build_type(binary):
    """The CMake build type of the build directory the binary was built in."""
    cache = pathlib.Path(binary).parent / "CMakeCache.txt"
    found = re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", cache.read_text(), re.M) if cache.exists() else None
    return found.group(1) if found else "unknown"


def busybox_flavour():
    """Whether the BusyBox in use is Debian's static one (busybox-static) or the dynamic one:
    their figures differ."""
    path = os.path.realpath(shutil.which("busybox"))
    headers = subprocess.run(["readelf", "-lW", path], capture_output=True, text=True).stdout
    return ("dynamic" if "INTERP" in headers else "static"), path


def needed_libraries(binary):
    out = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True).stdout
    return sorted(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", out))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--corvel", required=True, help="the default build")
    parser.add_argument("--corvel-static", help="the static build")
    parser.add_argument("--runs", type=int, default=5, help="runs to take the median of (5)")
    parser.add_argument("--cycles", type=int, default=5, help="flush cycles a run (5)")
    parser.add_argument("--starts", type=int, default=30, help="start-ups to time (30)")
    parser.add_argument("--quick", action="store_true", help="one short run: a smoke test, not a measurement")
    parser.add_argument("--csv", default="footprint.csv", help="where to write the figures (footprint.csv)")
    opts = parser.parse_args()
    if opts.quick:
        opts.runs, opts.cycles, opts.starts = 1, 2, 5
    if os.geteuid() != 0:
        sys.exit("footprint.py: run as root: corvel runs only as root")
    for tool in ("dash", "busybox", "strace", "unshare", "readelf"):
        if not shutil.which(tool):
            sys.exit(f"footprint.py: needs {tool} (see .ci/packages for the Debian packages)")
    become_subreaper()

    names = ["corvel"] + (["corvel static"] if opts.corvel_static else []) + ["dash loop", "busybox loop"]
    samples = {n: {} for n in names}

    def add(name, figures):
        for key, value in figures.items():
            samples[name].setdefault(key, []).append(value)

    with tempfile.TemporaryDirectory(prefix="corvel-bench-") as tmpdir:
        tmp = pathlib.Path(tmpdir)
        for run in range(opts.runs):
            print(f"run {run + 1} of {opts.runs} ...", file=sys.stderr)
            for measure in (measure_run, measure_calls):
                scratch = tmp / f"{measure.__name__}-{run}"
                scratch.mkdir()
                for name, figures in measure(opts, scratch).items():
                    add(name, figures)
            add("corvel", measure_after_log(opts.corvel, tmp))
            if opts.corvel_static:
                add("corvel static", measure_after_log(opts.corvel_static, tmp))
        add("corvel", {"start_ms": start_ms([opts.corvel, "-S", "-s", "3600"], opts.starts, True)})
        if opts.corvel_static:
            add("corvel static", {"start_ms": start_ms([opts.corvel_static, "-S", "-s", "3600"], opts.starts, True)})
        floor = start_ms([shutil.which("true")], opts.starts, False)

    median = {n: {k: statistics.median(v) for k, v in samples[n].items()} for n in names}
    report(opts, names, median, samples, floor)


def ratio(a, b):
    return f"{a / b:.3g}" if a is not None and b else "-"


def report(opts, names, median, samples, floor):
    pairs = [(c, l) for c in names if c.startswith("corvel") for l in names if l.endswith("loop")]
    header = ["", *names, *(f"{c} / {l}" for c, l in pairs)]
    rows = []
    for key, label in ROWS:
        values = [median[n].get(key) for n in names]
        if all(v is None for v in values):
            continue
        rows.append([label, *("-" if v is None else f"{v:.4g}" for v in values),
                     *(ratio(median[c].get(key), median[l].get(key)) for c, l in pairs)])
    rows.append(["/bin/true start-up (the floor), ms", f"{floor:.4g}", *[""] * (len(header) - 2)])

    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]
    print(f"\ncorvel footprint, {time.strftime('%Y-%m-%d')}, medians of {opts.runs} run(s) of "
          f"{opts.cycles} cycles at {INTERVAL} s{' (quick: a smoke test only)' if opts.quick else ''}\n")
    for r in [header, *rows]:
        print("  ".join(str(c).rjust(w) if i else str(c).ljust(w) for i, (c, w) in enumerate(zip(r, widths))))

    c, d = median["corvel"], median["dash loop"]
    s = median.get("corvel static", {})
    targets = [
        ("default build needs only the C library", needed_libraries(opts.corvel) == ["libc.so.6"]),
        ("a steady cycle is exactly 2 system calls",
         all(median[n]["syscalls_per_cycle"] == 2 for n in names if n.startswith("corvel"))),
        ("Pss at most half the dash loop's", c["pss_kb"] <= d["pss_kb"] / 2),
        ("CPU per cycle at most a tenth of the dash loop's", c["cpu_us_per_cycle"] <= d["cpu_us_per_cycle"] / 10),
    ]
    if s:
        targets += [("static build Rss at most 64 kB in sync mode", s["rss_kb"] <= 64),
                    ("static build Rss at most 80 kB after its log message", s["rss_after_log_kb"] <= 80)]
    flavour, path = busybox_flavour()
    print(f"\nBusyBox: {flavour} ({path}); build types: {build_type(opts.corvel)}"
          + (f", static {build_type(opts.corvel_static)}" if opts.corvel_static else ""))
    print("\ntargets:")
    for label, met in targets:
        print(f"  {'met    ' if met else 'NOT MET'}  {label}")

    with open(opts.csv, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["metric", "subject", "median", "samples"])
        for key, _ in ROWS:
            for n in names:
                if key in samples[n]:
                    out.writerow([key, n, f"{median[n][key]:.6g}", " ".join(f"{v:.6g}" for v in samples[n][key])])
        out.writerow(["start_ms", "/bin/true", f"{floor:.6g}", ""])
        flavour, path = busybox_flavour()
        out.writerow(["context", "busybox", flavour, path])
        out.writerow(["context", "corvel build type", build_type(opts.corvel), opts.corvel])
        if opts.corvel_static:
            out.writerow(["context", "corvel static build type", build_type(opts.corvel_static), opts.corvel_static])
        out.writerow(["context", "kernel", os.uname().release, os.uname().machine])
        for label, met in targets:
            out.writerow(["target", label, "met" if met else "not met", ""])
    print(f"\nfigures written to {opts.csv}")


if __name__ == "__main__":
    main()
