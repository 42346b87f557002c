#!/usr/bin/env python3
"""What a power cut costs, and what each flusher costs the disk, on each file system.

A guest (Debian 12's amd64 kernel under qemu's software emulation, so that its page cache
is its own and nothing on the host can write its data for it) mounts a disk of one of
ext4, xfs, btrfs, f2fs and vfat, made by its Debian tool and mounted with the kernel's
defaults, that qemu writes through to the image file (cache=writethrough). It sets the
kernel's tuning of the subject (vm.dirty_expire_centisecs, and for the kernel's own
subjects vm.dirty_writeback_centisecs and the file system's own knob), starts the subject,
and runs a writer that writes small records at a steady pace, each to a new file and
appended to a log file, never syncing (writer.cpp, which alone knows the records,
and reads them back). The host kills qemu at a time drawn from a seeded
generator (the shared design: trial i cuts every subject on every file system at the same
moment; the spread design: corvel -S -s N cut at times drawn for each file system alone),
or a probe in the guest cuts just before one of corvel's syncs starts or inside it (the
worst design; probe.cpp). The disk is then read as the next boot would find it: the file
system's own repair on the host where Debian's boot runs one (e2fsck, fsck.f2fs -a,
fsck.vfat -a), then a second guest that mounts it (xfs and btrfs
replay their logs there), reads the records, says on its console what it found and
unmounts it; a read-only check on the host last. The window is the cut time less the time
of the newest record that is intact with every record before it.

The cost, in guests of its own on a disk with a volatile write cache (cache=writeback):
the subject alone on an idle system, then with the same writer at steady state, reading
the guest's block statistics (write requests, sectors, cache flushes) and the subject's
CPU at the edges of each span. Run from the top of the tree as any user, as a package
beside the harness it shares with the tests: `python3 -m bench.dataloss`.
Needs qemu-system-x86, cpio, apt, the file systems' tools (e2fsprogs, xfsprogs,
btrfs-progs, f2fs-tools, dosfstools) and, for the picture, gnuplot. bench/README.md has
the method at length.

The disks are the five file systems on images in memory and, for ext4 and vfat, a slow
disk of SD-card class (qemu's I/O throttling at the SD Association's A1 and Class 10
minimums); the subjects include a laptop's own writeback (laptop-mode-tools' and TLP's
settings), alone and with corvel at the longer intervals, whose cost guests also time the
idle disk's spans without a request. With no option it is the whole run: every interval a
user would pick on every disk; it says how many guests that boots, and for how long,
before it starts (`--estimate`: and boots none)."""

import argparse
import os
import pathlib
import sys
import tempfile
import time

from harness import guest
from harness.source import SOURCE

from . import fs as fsys
from . import matrix, plot, runfile
from . import tables as markdown_tables
from . import trial as one

# The cost's spans, seconds: settling after the start, idle (four periods of the longest
# interval), the writer's warm-up (past the default expiry and the kernel's next pass),
# measured. Guests a subject.
COST_SPANS = {"SETTLE": 10, "IDLE": 120, "WARM": 40, "MEASURE": 60}
COST_TRIALS = 3
# The quick mode: ext4, a journalling file system besides (xfs) and one without (vfat),
# and one cut of corvel -S -s 1 on ext4 at the worst phase.
QUICK_SUBJECTS = {"ext4": ["sanity", "no flusher", "corvel -S -s 1", matrix.own("ext4"), "BusyBox loop"],
                  "xfs": ["sanity", "no flusher", "corvel -S -s 1"],
                  "vfat": ["sanity", "no flusher", "corvel -S -s 1"]}
QUICK_CUTS = (14, 16)
QUICK_WORST = ("ext4", 1, 8)  # file system, N, the probe cuts from then on, before a sync starts
QUICK_COST_SUBJECTS = [("ext4", "corvel -S -s 1")]
QUICK_COST_SPANS = {"SETTLE": 3, "IDLE": 12, "WARM": 4, "MEASURE": 10}
# --quick fails only outside these loose bounds: windows in seconds (on every file system
# it runs the subject on; the worst-phase cut's at most N plus a few syncs), then the cost; and on
# any cut whose repair or reading failed.
QUICK_BOUNDS = {"sanity": (None, 0.5), "corvel -S -s 1": (None, 2.0), "BusyBox loop": (None, 2.0),
                matrix.own("ext4"): (None, 5.0), "no flusher": (3.0, None)}
QUICK_WORST_BOUND = 3.0
QUICK_COST_BOUNDS = {("ext4", "corvel -S -s 1", "idle_flushes_min"): (30, 90),
                     ("ext4", "corvel -S -s 1", "writes_min"): (10, None)}


def quick_plans():
    series = [(fs, matrix.DEFAULT_EXPIRE, QUICK_CUTS, [(s, 1) for s in matrix.subjects_of(fs) if s[0] in names])
              for fs, names in QUICK_SUBJECTS.items()]
    fs, n, after = QUICK_WORST
    worst = (one.trial, (fs, matrix.subject(fs, matrix.corvel(n)), matrix.DEFAULT_EXPIRE, ("worst", after, matrix.worst_at(0, 1))),
             ("worst", fs, matrix.corvel(n), 0))
    cost_plans = [(fs, matrix.subject(fs, name), 0) for fs, name in QUICK_COST_SUBJECTS]
    return [worst, *matrix.plans_of(0, series, [], cost_plans, QUICK_COST_SPANS)]


def check_quick(results, costs, failures):
    """The quick mode's loose bounds: an error message for each figure outside them."""
    failed = [f"{fs}, {name}, trial {i}: the guest failed" for _, fs, name, i in failures]
    for (fs, expire, name), s in matrix.summarise(results).items():
        low, high = QUICK_BOUNDS.get(name, (None, None))
        value = s["median"]
        if (low is not None and value <= low) or (high is not None and value >= high):
            failed.append(f"{fs}, {name}, window: {value:.2f}")
    for r in results:
        if r["mount"] != "ok" or not fsys.repair_mounts(r["fs"], r["repair_status"]):
            failed.append(f"{r['fs']}, {r['subject']}: repair {r['repair_status']} {r['repair']}, mount {r['mount']}")
        if r["design"] == "worst" and r["window"] >= QUICK_WORST_BOUND:
            failed.append(f"{r['fs']}, {r['subject']}, cut at the worst phase, window: {r['window']:.2f}")
    cost_summary = matrix.summarise_cost(costs)
    for (fs, name, key), (low, high) in QUICK_COST_BOUNDS.items():
        value = cost_summary.get((fs, name), {}).get(key)
        if value is None or (low is not None and value <= low) or (high is not None and value >= high):
            failed.append(f"{fs}, {name}, {key}: {markdown_tables.figure(value, 2)}")
    return failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="one trial each of a few subjects on ext4, xfs and vfat, one cut at the worst phase and "
                             "a short cost guest, failing only outside loose bounds (for CI)")
    parser.add_argument("--trials", type=int, default=matrix.TRIALS,
                        help=f"shared cuts a subject ({matrix.TRIALS})")
    parser.add_argument("--phase-trials", type=int, default=matrix.PHASE_TRIALS,
                        help=f"cuts spread over the phase, and as many at the worst phase, for each disk and "
                             f"corvel -S -s N ({matrix.PHASE_TRIALS}; 0: none)")
    parser.add_argument("--interval", type=int, action="append", dest="intervals",
                        help=f"only this N of the spread and worst designs' corvel -S -s N (repeatable; "
                             f"default: {', '.join(map(str, matrix.INTERVALS))})")
    parser.add_argument("--cost-trials", type=int, default=COST_TRIALS,
                        help=f"cost guests a subject ({COST_TRIALS}; 0: none)")
    parser.add_argument("--fs", action="append", choices=fsys.ALL,
                        help="only this disk (repeatable; default: the five file systems in memory and "
                             f"{' and '.join(fsys.SLOW)}, the slow disk)")
    parser.add_argument("--subject", action="append", dest="subjects",
                        help="only this subject on shared cuts and in the cost guests, besides corvel at the "
                             "designs' intervals (repeatable; default: all)")
    parser.add_argument("--laptop", action=argparse.BooleanOptionalAction, default=True,
                        help="a laptop's settings as subjects, alone and with corvel -S -s "
                             f"{' and '.join(map(str, matrix.LAPTOP_INTERVALS))}, on the disks in memory (on)")
    parser.add_argument("--ext4-sweep", action="store_true",
                        help=f"add corvel's intervals {', '.join(map(str, matrix.SWEEP))} and kernel 5 s to the "
                             "shared cuts on ext4, and the long expiry's series")
    parser.add_argument("--idle", type=int, default=COST_SPANS["IDLE"],
                        help=f"the cost guests' idle span, seconds ({COST_SPANS['IDLE']})")
    parser.add_argument("--estimate", action="store_true", help="say how many guests the run boots and how long "
                                                                 "it takes, and boot none")
    parser.add_argument("--resume", action="store_true",
                        help="go on with the run whose figures are in --csv, stopped before its end: boot only "
                             "the guests it lacks, with its seed and cost spans")
    parser.add_argument("--seed", type=int, default=20261219, help="for the cut times (20261219)")
    parser.add_argument("--jobs", type=int, default=max(1, min(8, (os.cpu_count() or 2) - 2)),
                        help="guests side by side")
    parser.add_argument("--csv", default=str(SOURCE / "build-bench" / "dataloss.csv"),
                        help="where the run's figures go, rewritten after each guest")
    parser.add_argument("--scratch", default="/dev/shm" if os.access("/dev/shm", os.W_OK) else None,
                        help="where the guests' disks and files go (/dev/shm: the disks' write-through ends in "
                             "memory, not on the host's disk, whose load would set the guests' sync times)")
    parser.add_argument("--plot", help="also draw the pictures: the run's into this PNG, the README's choice into "
                                       "the same name with -choice (needs gnuplot)")
    parser.add_argument("--markdown", action="store_true",
                        help="with --from-csv: print the documents' tables alone")
    parser.add_argument("--from-csv", metavar="CSV",
                        help="boot nothing: print the tables of an earlier run's CSV (and --plot its picture)")
    opts = parser.parse_args()

    started = time.monotonic()
    seed, failures, spans = opts.seed, [], QUICK_COST_SPANS if opts.quick else {**COST_SPANS, "IDLE": opts.idle}
    if opts.from_csv:
        results, costs, release, seed, spans = runfile.read(opts.from_csv)
    else:
        file_systems = tuple(opts.fs or fsys.ALL)
        if opts.quick:
            plans = quick_plans()
        else:
            intervals = tuple(opts.intervals or matrix.INTERVALS)
            phase = [(fs, n, opts.phase_trials, opts.phase_trials) for fs in file_systems for n in intervals]
            only = None if opts.subjects is None else {*opts.subjects, *(matrix.corvel(n) for n in intervals)}
            cost_plans = [(fs, s, i) for i in range(opts.cost_trials) for fs in file_systems
                          for s in matrix.cost_subjects(fs, opts.ext4_sweep, opts.laptop, intervals)
                          if only is None or s[0] in only]
            plans = matrix.plans_of(seed, matrix.shared_series(opts.ext4_sweep, opts.trials, file_systems,
                                                               opts.laptop, only), phase, cost_plans, spans)
        earlier = ([], [])
        if opts.resume:
            earlier_windows, earlier_costs, _, earlier_seed, earlier_spans = runfile.read(opts.csv)
            if (earlier_windows or earlier_costs) and earlier_seed != str(seed) or earlier_costs and earlier_spans != spans:
                sys.exit(f"dataloss: {opts.csv} is of seed {earlier_seed} and cost spans {earlier_spans}, not "
                         f"{seed} and {spans}")
            earlier = (earlier_windows, earlier_costs)
            measured = {matrix.key_of(f) for f in earlier_windows + earlier_costs}
            print(f"{len(measured)} guests measured already, in {opts.csv}", file=sys.stderr)
            plans = [plan for plan in plans if plan[2] not in measured]
        boots, hours = matrix.estimate(plans, opts.jobs)
        print(f"{len(plans)} guests to boot and cut, {boots} boots in all (each window trial boots a second to "
              f"read the disk), {opts.jobs} side by side: about {hours:.1f} hours", file=sys.stderr, flush=True)
        if opts.estimate:
            return
        pathlib.Path(opts.csv).parent.mkdir(parents=True, exist_ok=True)
        with tempfile.TemporaryDirectory(prefix="corvel-dataloss-", dir=opts.scratch) as tmp:
            workdir = pathlib.Path(tmp)
            programs = one.prepare(workdir)
            release = guest.kernel_tree(one.KERNEL)[1].name
            results, costs, failures = matrix.run_matrix(
                opts.jobs, programs, workdir, plans,
                lambda windows, costs_: runfile.write(opts.csv, windows, costs_, release, seed, spans), *earlier)
        runfile.write(opts.csv, results, costs, release, seed, spans)
    tables = markdown_tables.markdown(results, costs)
    if opts.markdown and opts.from_csv:
        print(tables, end="")
    else:
        spans_text = ", ".join(f"{k.lower()} {v} s" for k, v in spans.items())
        print(f"\nkernel {release}, {fsys.DISK_MB} MiB disks, qemu cache={one.CACHE_MODE} (the cost's "
              f"{one.COST_CACHE_MODE}: {spans_text}), seed {seed}\n\n{tables}")
    if not opts.from_csv:
        print(f"figures written to {opts.csv}; {len(failures)} guests failed; "
              f"{time.monotonic() - started:.0f} s in all")
    if opts.plot:
        choice = pathlib.Path(opts.plot).with_name(pathlib.Path(opts.plot).stem + "-choice.png")
        plot.plot(results, costs, pathlib.Path(opts.plot))
        plot.plot_choice(results, costs, choice)
        if not opts.markdown:
            print(f"pictures drawn in {opts.plot} and {choice}")
    if opts.quick:
        failed = check_quick(results, costs, failures)
        if failed:
            sys.exit("dataloss: outside the quick mode's bounds: " + "; ".join(failed))
        print("quick mode: every figure within its bounds")
    elif failures:
        sys.exit(f"dataloss: {len(failures)} guests failed: " + "; ".join(" ".join(map(str, f)) for f in failures))


if __name__ == "__main__":
    main()
