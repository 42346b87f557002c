#!/usr/bin/env python3
"""What a power cut costs, and what each flusher costs the disk, side by side.

A guest (Debian 12's amd64 kernel under qemu's software emulation, so that its page cache
is its own and nothing on the host can write its data for it) mounts an ext4 disk that
qemu writes through to the image file (cache=writethrough), sets the kernel's tuning of
the subject (vm.dirty_expire_centisecs, and for the kernel's own subjects
vm.dirty_writeback_centisecs and ext4's commit=), starts the subject, and runs a writer
that writes small records at a steady pace, each to a new file and appended to a log file,
never syncing (dataloss_writer.cpp, which alone knows the records, and reads them back). At a time drawn from a seeded generator (trial i cuts every subject at the
same moment) the host kills qemu. A copy of the image is then repaired by e2fsck, as the
next boot would, and read with debugfs: the window is the cut time less the time of the
newest record that is intact with every record before it.

The cost, in guests of its own on a disk with a volatile write cache (cache=writeback):
the subject alone on an idle system, then with the same writer at steady state, reading
the guest's block statistics (write requests, sectors, cache flushes) and the subject's
CPU at the edges of each span. Run as any user; needs qemu-system-x86, e2fsprogs, cpio,
apt and, for the picture, gnuplot. bench/README.md has the method at length."""

import argparse
import concurrent.futures
import csv
import os
import pathlib
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# The shared harness, on the path as bench/run and CTest put it there.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from harness import build, guest  # noqa: E402
from harness.build import SOURCE  # noqa: E402

KERNEL = guest.pc("amd64-6.1", "bookworm", "amd64", r"linux-image-6\.1\.0-[0-9]+-amd64", "qemu-system-x86_64")
SCENARIO = SOURCE / "bench" / "dataloss_guest.sh"
# The writer in the guest, and on the host the reader of what the disk kept of its records:
# their layout, period and check word are the writer's alone.
WRITER = SOURCE / "bench" / "dataloss_writer.cpp"
CACHE_MODE = "writethrough"
COST_CACHE_MODE = "writeback"  # a volatile write cache: the guest sends it flushes

SWEEP = (1, 2, 3, 5, 10, 30)  # corvel's intervals, seconds
# (name, what the guest runs, the kernel's tuning it sets in place of the series' own:
# dataloss_guest.sh's EXPIRE, WRITEBACK and COMMIT). "sanity" syncs when the host tells it
# the cut is due, just before the cut: its window is the method's own resolution.
SUBJECTS = [
    ("no flusher", "none", {}),
    ("corvel (defaults)", "/corvel", {}),
    *[(f"corvel -S -s {n}", f"/corvel -S -s {n}", {}) for n in SWEEP],
    ("kernel 1 s", "none", {"EXPIRE": 100, "WRITEBACK": 100}),
    ("kernel 1 s + commit=1", "none", {"EXPIRE": 100, "WRITEBACK": 100, "COMMIT": 1}),
    ("kernel 5 s", "none", {"EXPIRE": 500, "WRITEBACK": 500}),
    ("BusyBox loop", "busybox-loop", {}),
    ("sanity", "sanity", {}),
]
DEFAULT_EXPIRE = 3000  # Debian's vm.dirty_expire_centisecs
# (vm.dirty_expire_centisecs, range of cut times in seconds after the writer starts,
# trials a subject, the subjects or None for all): the second one is the steady state of
# long intervals, where the kernel's own tuning has no place.
MATRIX = [(DEFAULT_EXPIRE, (21, 54), 10, None),
          (60000, (70, 100), 3, ["no flusher", "corvel (defaults)", "corvel -S -s 1", "corvel -S -s 5",
                                 "BusyBox loop", "sanity"])]
# The cost's spans, seconds: settling after the start, idle, the writer's warm-up (past the
# default expiry and the kernel's next pass), measured. Trials a subject.
COST_SPANS = {"SETTLE": 10, "IDLE": 60, "WARM": 40, "MEASURE": 60}
COST_TRIALS = 3
QUICK_SUBJECTS = ["sanity", "no flusher", "corvel -S -s 1", "kernel 1 s + commit=1", "BusyBox loop"]
QUICK = [(DEFAULT_EXPIRE, (14, 16), 1, None)]
QUICK_COST_SUBJECTS = ["corvel -S -s 1"]
QUICK_COST_SPANS = {"SETTLE": 3, "IDLE": 12, "WARM": 4, "MEASURE": 10}
# --quick fails only outside these loose bounds: windows in seconds, then the cost.
QUICK_BOUNDS = {"sanity": (None, 0.5), "corvel -S -s 1": (None, 2.0), "BusyBox loop": (None, 2.0),
                "kernel 1 s + commit=1": (None, 5.0), "no flusher": (3.0, None)}
QUICK_COST_BOUNDS = {("corvel -S -s 1", "idle_flushes_min"): (30, 90),
                     ("corvel -S -s 1", "writes_min"): (10, None)}
COST_FIGURES = ["writes_min", "kb_min", "flushes_min", "cpu_ms_min",
                "idle_writes_min", "idle_kb_min", "idle_flushes_min", "idle_cpu_ms_min"]


# --- set-up -------------------------------------------------------------------------------

def prepare(workdir):
    """The programs every guest runs, built once, and the reader of the writer's records."""
    programs = {
        "corvel": build.static_corvel(workdir / "build-corvel", target=KERNEL.arch)[0],
        "writer": build.static_program(WRITER, workdir / "writer", target=KERNEL.arch),
    }
    guest.kernel_tree(KERNEL)
    guest.busybox(KERNEL.arch)
    return programs, build.static_program(WRITER, workdir / "reader")


# --- one trial ------------------------------------------------------------------------------

def tuning(subject, expire):
    """What the guest sets for `subject` in the series at `expire`."""
    return {"EXPIRE": expire, "WRITEBACK": "", "COMMIT": "", **subject[2]}


def trial(programs, workdir, subject, expire, cut_after, reader):
    """Boots one guest, cuts its power `cut_after` seconds (guest time) after the writer
    starts, and reads what the disk kept. Returns the trial's figures."""
    name, command, _ = subject
    workdir.mkdir(parents=True)
    initrd = guest.initramfs(KERNEL, workdir, programs, SCENARIO,
                             {"MODE": "window", "SUBJECT": command, **tuning(subject, expire)})
    disk = workdir / "disk.img"
    guest.make_disk(disk)
    state = {"start": None, "last": None, "asked": False}

    def on_report(key, fields, qemu):
        if key == "start":
            state["start"] = state["last"] = (float(fields["mono"]), fields["_host"])
        elif key == "tick":
            state["last"] = (float(fields["mono"]), fields["_host"])
            due = state["start"][0] + cut_after - float(fields["mono"])
            if due <= 1.0 and not state["asked"]:  # before the next tick
                time.sleep(max(0.0, due))
                if command != "sanity":
                    return True
                state["asked"] = True
                qemu.stdin.write(b"cut\n")
                qemu.stdin.flush()
        elif key == "synced":
            return True
        return False

    boot = guest.boot(KERNEL, initrd, disk, timeout=cut_after + 120, on_report=on_report,
                      console_input=command == "sanity", cache=CACHE_MODE)
    if boot.report("fail") or state["start"] is None:
        raise RuntimeError(f"{name}: the guest failed\n{boot.tail()}")
    mono, host = state["last"]
    cut = mono + (boot.cut_at - host)  # the guest's clock at the cut
    start = state["start"][0]
    figures = read_disk(disk, workdir, start, cut, reader)
    shutil.rmtree(workdir)
    return {"subject": name, "expire": expire, "cut": cut - start, "tuning": tuning(subject, expire), **figures}


def cost(programs, workdir, subject, spans):
    """Boots one guest on a disk with a volatile write cache and returns the subject's cost
    per minute: idle, and with the writer at steady state."""
    name, command, _ = subject
    workdir.mkdir(parents=True)
    initrd = guest.initramfs(KERNEL, workdir, programs, SCENARIO,
                             {"MODE": "cost", "SUBJECT": command, **tuning(subject, DEFAULT_EXPIRE),
                              **spans})
    disk = workdir / "disk.img"
    guest.make_disk(disk)
    boot = guest.boot(KERNEL, initrd, disk, timeout=sum(spans.values()) + 180, cache=COST_CACHE_MODE)
    counters = {fields["phase"]: fields for fields in boot.report("counters")}
    if boot.report("fail") or len(counters) != 4:
        raise RuntimeError(f"{name}: the cost guest failed\n{boot.tail()}")
    figures = {"subject": name, "tuning": tuning(subject, DEFAULT_EXPIRE)}
    for prefix, first, last in (("idle_", "idle-start", "idle-end"), ("", "writer-start", "writer-end")):
        a, b = counters[first], counters[last]
        minutes = (float(b["mono"]) - float(a["mono"])) / 60

        def rate(key, scale=1.0):
            return (int(b[key]) - int(a[key])) * scale / minutes

        figures[prefix + "writes_min"] = rate("writes")
        figures[prefix + "kb_min"] = rate("sectors", 0.5)
        figures[prefix + "flushes_min"] = rate("flushes")
        figures[prefix + "cpu_ms_min"] = None if a["cpu_us"] == "-" else rate("cpu_us", 1e-3)
    shutil.rmtree(workdir)
    return figures


def read_disk(disk, workdir, start, cut, reader):
    after = guest.recovered_copy(disk, workdir / "after.img")
    dump = workdir / "dump"
    dump.mkdir()
    subprocess.run(["debugfs", "-R", f"rdump /r {dump}", str(after)], capture_output=True)
    subprocess.run(["debugfs", "-R", f"dump /log {dump}/log", str(after)], capture_output=True)
    kept = subprocess.run([reader, "--read", str(dump), f"{cut - start:.6f}"], capture_output=True, text=True,
                          check=True).stdout.splitlines()
    newest, lost, corrupt, intact_prefix = None, 0, 0, True
    for line in kept:  # the records due before the cut: "SEQ FILE LOG"
        _, in_file, in_log = line.split()
        if in_file.isdigit() and in_log.isdigit():
            if intact_prefix:
                newest = int(in_file) / 1e9
            continue
        intact_prefix = False
        # Corrupt: bytes on the disk, but not the record's (stale or torn). Lost: not on the
        # disk in both places.
        if "corrupt" in (in_file, in_log):
            corrupt += 1
        else:
            lost += 1
    block = subprocess.run(["dumpe2fs", "-h", str(after)], capture_output=True, text=True).stdout
    block_size = next((line.split(":")[1].strip() for line in block.splitlines()
                       if line.startswith("Block size:")), "?")
    return {"window": cut - (newest if newest is not None else start), "written": len(kept), "lost": lost,
            "corrupt": corrupt, "block_size": block_size}


# --- the matrix and the report ----------------------------------------------------------------

def run_matrix(opts, programs, reader, workdir, subjects, matrix, cost_subjects, cost_trials, spans):
    """The window trials and the cost guests, side by side: (windows, costs)."""
    rng = random.Random(opts.seed)
    plans = []  # the cost guests first: they are the longest
    for i in range(cost_trials):
        plans += [(cost, (s, spans), ("cost", s[0], i)) for s in subjects if s[0] in cost_subjects]
    for expire, (low, high), trials, only in matrix:
        for i in range(opts.trials or trials):
            cut = round(rng.uniform(low, high), 2)  # one draw a trial, the same for every subject
            plans += [(trial, (s, expire, cut, reader), (expire, s[0], i)) for s in subjects if only is None or s[0] in only]
    windows, costs = [], []
    with concurrent.futures.ThreadPoolExecutor(opts.jobs) as pool:
        futures = {pool.submit(run, programs, workdir / f"{key[0]}-{key[2]}-{n}", *args): key
                   for n, (run, args, key) in enumerate(plans)}
        for done, future in enumerate(concurrent.futures.as_completed(futures), 1):
            series, name, i = futures[future]
            figures = future.result()
            figures["trial"] = i
            if series == "cost":
                costs.append(figures)
                said = (f"{figures['writes_min']:.0f} writes/min with the writer, "
                        f"{figures['idle_flushes_min']:.1f} flushes/min idle")
            else:
                windows.append(figures)
                said = f"cut at {figures['cut']:.1f} s, window {figures['window']:.2f} s"
            print(f"[{done}/{len(plans)}] {series}, {name}, trial {i}: {said}", file=sys.stderr)
    return windows, costs


def summarise(results):
    """(expire, subject) -> figures over its trials, with each window as a ratio to no
    flusher's in the same trial."""
    none = {(r["expire"], r["trial"]): r["window"] for r in results if r["subject"] == "no flusher"}
    table = {}
    for r in results:
        table.setdefault((r["expire"], r["subject"]), []).append(r)
    summary = {}
    for key, rows in table.items():
        windows = [r["window"] for r in rows]
        ratios = [r["window"] / none[(r["expire"], r["trial"])] for r in rows
                  if none.get((r["expire"], r["trial"]))]
        summary[key] = {"trials": len(rows), "median": statistics.median(windows), "max": max(windows),
                        "ratio": statistics.median(ratios) if ratios else None,
                        "lost": statistics.median(r["lost"] for r in rows),
                        "corrupt": sum(r["corrupt"] for r in rows),
                        "cuts": f"{min(r['cut'] for r in rows):.0f}-{max(r['cut'] for r in rows):.0f}"}
    return summary


def summarise_cost(costs):
    """subject -> the median of each cost figure over its trials, with their range."""
    summary = {}
    for name in dict.fromkeys(c["subject"] for c in costs):
        rows = [c for c in costs if c["subject"] == name]
        summary[name] = {"trials": len(rows)}
        for key in COST_FIGURES:
            values = [c[key] for c in rows if c[key] is not None]
            summary[name][key] = statistics.median(values) if values else None
            summary[name][key + "_range"] = (min(values), max(values)) if values else None
    return summary


def print_rows(rows):
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for r in rows:
        print("  ".join(c.ljust(w) if i < 2 else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths))))


def figure(value, digits=0):
    return "-" if value is None else f"{value:.{digits}f}"


def print_table(summary, cost_summary, names, release, seed, block_size):
    print(f"\ndata-loss window, seconds (kernel {release}, ext4 block size {block_size}, qemu cache={CACHE_MODE}, "
          f"seed {seed}, {time.strftime('%Y-%m-%d')})\n")
    rows = [["expire", "subject", "trials", "cuts, s", "median", "max", "median / no flusher", "lost (median)",
             "corrupt"]]
    for (expire, subject) in sorted(summary, key=lambda k: (k[0], names.index(k[1]))):
        s = summary[(expire, subject)]
        rows.append([str(expire), subject, str(s["trials"]), s["cuts"], f"{s['median']:.2f}", f"{s['max']:.2f}",
                     figure(s["ratio"], 3), f"{s['lost']:g}", str(s["corrupt"])])
    print_rows(rows)
    if not cost_summary:
        return
    spans = cost_summary["_spans"]
    print(f"\ncost per minute, medians (qemu cache={COST_CACHE_MODE}; with the writer: {spans['MEASURE']} s after "
          f"{spans['WARM']} s of it; idle: {spans['IDLE']} s, nothing written)\n")
    rows = [["subject", "", "trials", "writes", "kB", "flushes", "CPU ms", "idle writes", "idle kB",
             "idle flushes", "idle CPU ms"]]
    for name in names:
        c = cost_summary.get(name)
        if c:
            rows.append([name, "", str(c["trials"]), *(figure(c[k], 0 if k.endswith(("writes_min", "kb_min")) else 1)
                                                       for k in COST_FIGURES)])
    print_rows(rows)


def write_csv(path, results, costs, summary, cost_summary, release, seed, spans):
    """Every window trial and cost guest, then the medians, in one file."""
    header = ["kind", "expire", "subject", "trial", "cut_s", "window_s", "ratio_to_no_flusher", "written", "lost",
              "corrupt", *COST_FIGURES, "dirty_expire_cs", "dirty_writeback_cs", "ext4_commit_s", "cost_spans_s",
              "kernel", "block_size", "qemu_cache", "seed"]
    spans_text = " ".join(f"{k.lower()}={v}" for k, v in spans.items())

    def row(**fields):
        return [fields.get(k, "") for k in header]

    def tuned(t):
        return {"dirty_expire_cs": t["EXPIRE"], "dirty_writeback_cs": t["WRITEBACK"] or "default",
                "ext4_commit_s": t["COMMIT"] or "default"}

    def costs_of(c):
        return {k: "" if c[k] is None else f"{c[k]:.2f}" for k in COST_FIGURES}

    with open(path, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(header)
        none = {(r["expire"], r["trial"]): r["window"] for r in results if r["subject"] == "no flusher"}
        tunings = {}
        for r in sorted(results, key=lambda r: (r["expire"], r["subject"], r["trial"])):
            base = none.get((r["expire"], r["trial"]))
            tunings[(r["expire"], r["subject"])] = r["tuning"]
            out.writerow(row(kind="trial", expire=r["expire"], subject=r["subject"], trial=r["trial"],
                             cut_s=f"{r['cut']:.3f}", window_s=f"{r['window']:.3f}",
                             ratio_to_no_flusher=f"{r['window'] / base:.4f}" if base else "",
                             written=r["written"], lost=r["lost"], corrupt=r["corrupt"], **tuned(r["tuning"]),
                             kernel=release, block_size=r["block_size"], qemu_cache=CACHE_MODE, seed=seed))
        for c in sorted(costs, key=lambda c: (c["subject"], c["trial"])):
            out.writerow(row(kind="cost", expire=c["tuning"]["EXPIRE"], subject=c["subject"], trial=c["trial"],
                             **costs_of(c), **tuned(c["tuning"]), cost_spans_s=spans_text, kernel=release,
                             qemu_cache=COST_CACHE_MODE, seed=seed))
        for (expire, subject), s in sorted(summary.items()):
            out.writerow(row(kind="median", expire=expire, subject=subject, window_s=f"{s['median']:.3f}",
                             ratio_to_no_flusher="" if s["ratio"] is None else f"{s['ratio']:.4f}",
                             lost=s["lost"], corrupt=s["corrupt"], **tuned(tunings[(expire, subject)]),
                             kernel=release, qemu_cache=CACHE_MODE, seed=seed))
            out.writerow(row(kind="max", expire=expire, subject=subject, window_s=f"{s['max']:.3f}",
                             **tuned(tunings[(expire, subject)]), kernel=release, qemu_cache=CACHE_MODE, seed=seed))
        for subject, c in cost_summary.items():
            if not subject.startswith("_"):
                out.writerow(row(kind="cost median", subject=subject, **costs_of(c), cost_spans_s=spans_text,
                                 kernel=release, qemu_cache=COST_CACHE_MODE, seed=seed))


def read_csv(path):
    """The window trials and cost guests of an earlier run, as run_matrix returned them,
    with its kernel release, seed and cost spans."""
    results, costs, release, seed, spans = [], [], "?", "?", dict(COST_SPANS)
    with open(path, newline="") as f:
        for r in csv.DictReader(f):
            if r["kind"] not in ("trial", "cost"):
                continue  # the medians are worked out again
            tuned = {"EXPIRE": int(r["dirty_expire_cs"]),
                     "WRITEBACK": "" if r["dirty_writeback_cs"] == "default" else int(r["dirty_writeback_cs"]),
                     "COMMIT": "" if r["ext4_commit_s"] == "default" else int(r["ext4_commit_s"])}
            release, seed = r["kernel"], r["seed"]
            if r["kind"] == "trial":
                results.append({"subject": r["subject"], "expire": int(r["expire"]), "trial": int(r["trial"]),
                                "cut": float(r["cut_s"]), "window": float(r["window_s"]), "written": int(r["written"]),
                                "lost": int(r["lost"]), "corrupt": int(r["corrupt"]), "block_size": r["block_size"],
                                "tuning": tuned})
            elif r["kind"] == "cost":
                costs.append({"subject": r["subject"], "trial": int(r["trial"]), "tuning": tuned,
                              **{k: float(r[k]) if r[k] else None for k in COST_FIGURES}})
                spans = {k.upper(): int(v) for k, v in (kv.split("=") for kv in r["cost_spans_s"].split())}
    return results, costs, release, seed, spans


def plot(summary, cost_summary, subjects, path, expire):
    """Window (maximum and median) against device writes a minute, one point a subject:
    corvel's interval sweep as a line, the kernel's tunings and the rest as points, the
    method's resolution (sanity's maximum) as a floor. Drawn by gnuplot, log scales."""
    groups = {"sweep": [], "kernel": [], "other": []}
    for name, command, tuned in subjects:
        if name not in cost_summary or (expire, name) not in summary:
            continue
        group = "sweep" if name in [f"corvel -S -s {n}" for n in SWEEP] else "kernel" if tuned else "other"
        s = summary[(expire, name)]
        label = name.replace("corvel -S -s ", "-S -s ") if group == "sweep" else name
        groups[group].append(f'{cost_summary[name]["writes_min"]:.1f} {s["max"]:.3f} {s["median"]:.3f} "{label}"\n')
    files = {}
    for group, lines in groups.items():
        files[group] = path.with_suffix(f".{group}.dat")
        files[group].write_text("".join(lines) or "1 1 1 \"\"\n")
    floor = summary.get((expire, "sanity"), {}).get("max", 0.2)
    script = f"""
set terminal pngcairo size 960,600 font "DejaVu Sans,10" noenhanced
set output "{path}"
set title "The window a power cut takes against what the flusher costs the disk (vm.dirty_expire_centisecs={expire} unless tuned)"
set xlabel "device write requests per minute, with the writer at steady state"
set ylabel "window: seconds of writes lost (filled: maximum, open: median)"
set logscale xy
set xrange [80:1000]
set yrange [0.1:60]
set grid xtics ytics mxtics mytics
set key top right box opaque
set arrow from graph 0, first {floor} to graph 1, first {floor} nohead dashtype 2 linecolor "gray40"
set label "method's resolution (sanity's maximum)" at graph 0.01, first {floor * 1.12} textcolor "gray40"
plot "{files['sweep']}" using 1:2 with linespoints pointtype 7 linecolor "blue" linewidth 2 title "corvel -S -s N: maximum", \\
     "{files['sweep']}" using 1:3 with linespoints pointtype 6 dashtype 2 linecolor "blue" title "corvel -S -s N: median", \\
     "{files['sweep']}" using 1:2:4 with labels offset -1.2,-0.6 right textcolor "blue" notitle, \\
     "{files['kernel']}" using 1:2 with points pointtype 5 pointsize 1.3 linecolor "red" title "kernel's own tuning: maximum", \\
     "{files['kernel']}" using 1:3 with points pointtype 4 pointsize 1.3 linecolor "red" title "kernel's own tuning: median", \\
     "{files['kernel']}" using 1:2:4 with labels offset 1.2,-0.6 left textcolor "red" notitle, \\
     "{files['other']}" using 1:2 with points pointtype 9 pointsize 1.3 linecolor "black" title "the rest: maximum", \\
     "{files['other']}" using 1:3 with points pointtype 8 pointsize 1.3 linecolor "black" title "the rest: median", \\
     "{files['other']}" using 1:2:4 with labels offset 1.2,0.3 left textcolor "black" notitle
"""
    try:
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
    finally:
        for f in files.values():
            f.unlink()


def check_quick(summary, cost_summary):
    """The quick mode's loose bounds: an error message for each figure outside them."""
    failed = []
    for (name, key), bounds in [*(((n, "window"), b) for n, b in QUICK_BOUNDS.items()), *QUICK_COST_BOUNDS.items()]:
        value = summary[(DEFAULT_EXPIRE, name)]["median"] if key == "window" else cost_summary[name][key]
        low, high = bounds
        if value is None or (low is not None and value <= low) or (high is not None and value >= high):
            failed.append(f"{name}, {key}: {figure(value, 2)}")
    return failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help=f"one trial each of {', '.join(QUICK_SUBJECTS)}, and a short cost guest of "
                             f"{', '.join(QUICK_COST_SUBJECTS)}, failing only outside loose bounds (for CI)")
    parser.add_argument("--trials", type=int, help="window trials a subject and expiry (default: 10 and 3)")
    parser.add_argument("--cost-trials", type=int, default=COST_TRIALS,
                        help=f"cost guests a subject ({COST_TRIALS}; 0: none)")
    parser.add_argument("--seed", type=int, default=20261218, help="for the cut times (20261218)")
    parser.add_argument("--jobs", type=int, default=max(1, min(8, (os.cpu_count() or 2) - 2)),
                        help="guests side by side")
    parser.add_argument("--csv", default=str(SOURCE / "build-bench" / "dataloss.csv"))
    parser.add_argument("--plot", help="also draw window against device writes into this PNG (needs gnuplot)")
    parser.add_argument("--from-csv", metavar="CSV",
                        help="boot nothing: print the tables of an earlier run's CSV (and --plot its picture)")
    opts = parser.parse_args()

    subjects = [s for s in SUBJECTS if not opts.quick or s[0] in QUICK_SUBJECTS]
    names = [s[0] for s in subjects]
    matrix = QUICK if opts.quick else MATRIX
    cost_subjects = QUICK_COST_SUBJECTS if opts.quick else [n for n in names if n != "sanity"]
    spans = QUICK_COST_SPANS if opts.quick else COST_SPANS
    cost_trials = 1 if opts.quick else opts.cost_trials
    started = time.monotonic()
    seed = opts.seed
    if opts.from_csv:
        results, costs, release, seed, spans = read_csv(opts.from_csv)
        present = {r["subject"] for r in results}
        subjects = [s for s in subjects if s[0] in present]
        names = [s[0] for s in subjects]
    else:
        pathlib.Path(opts.csv).parent.mkdir(parents=True, exist_ok=True)
        with tempfile.TemporaryDirectory(prefix="corvel-dataloss-") as tmp:
            workdir = pathlib.Path(tmp)
            programs, reader = prepare(workdir)
            release = guest.kernel_tree(KERNEL)[1].name
            results, costs = run_matrix(opts, programs, reader, workdir, subjects, matrix, cost_subjects, cost_trials,
                                        spans)
    summary = summarise(results)
    cost_summary = summarise_cost(costs)
    block_size = results[0]["block_size"]
    print_table(summary, {**cost_summary, "_spans": spans} if costs else {}, names, release, seed, block_size)
    if not opts.from_csv:
        write_csv(opts.csv, results, costs, summary, cost_summary, release, seed, spans)
        print(f"\nfigures written to {opts.csv}; {time.monotonic() - started:.0f} s in all")
    if opts.plot:
        plot(summary, cost_summary, subjects, pathlib.Path(opts.plot), DEFAULT_EXPIRE)
        print(f"picture drawn in {opts.plot}")
    if opts.quick:
        failed = check_quick(summary, cost_summary)
        if failed:
            sys.exit("dataloss: outside the quick mode's bounds: " + "; ".join(failed))
        print("quick mode: every figure within its bounds")


if __name__ == "__main__":
    main()
