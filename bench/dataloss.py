#!/usr/bin/env python3
"""What a power cut costs, and what each flusher costs the disk, on each file system.

A guest (Debian 12's amd64 kernel under qemu's software emulation, so that its page cache
is its own and nothing on the host can write its data for it) mounts a disk of one of
ext4, xfs, btrfs, f2fs and vfat, made by its Debian tool and mounted with the kernel's
defaults, that qemu writes through to the image file (cache=writethrough). It sets the
kernel's tuning of the subject (vm.dirty_expire_centisecs, and for the kernel's own
subjects vm.dirty_writeback_centisecs and the file system's own knob), starts the subject,
and runs a writer that writes small records at a steady pace, each to a new file and
appended to a log file, never syncing (dataloss_writer.cpp, which alone knows the records,
and reads them back). At a time drawn from a seeded generator (trial i cuts every subject
on every file system at the same moment) the host kills qemu. The disk is then read as the
next boot would find it: the file system's own repair on the host where Debian's boot runs
one (e2fsck, fsck.f2fs -a, fsck.vfat -a), then a second guest that mounts it (xfs and btrfs
replay their logs there), reads the records, says on its console what it found and
unmounts it; a read-only check on the host last. The window is the cut time less the time
of the newest record that is intact with every record before it.

The cost, in guests of its own on a disk with a volatile write cache (cache=writeback):
the subject alone on an idle system, then with the same writer at steady state, reading
the guest's block statistics (write requests, sectors, cache flushes) and the subject's
CPU at the edges of each span. Run from the top of the tree as any user, with the tree on
PYTHONPATH as bench/run and the tests have it: `PYTHONPATH=. python3 bench/dataloss.py`.
Needs qemu-system-x86, cpio, apt, the file systems' tools (e2fsprogs, xfsprogs,
btrfs-progs, f2fs-tools, dosfstools) and, for the picture, gnuplot. bench/README.md has
the method at length."""

import argparse
import collections
import concurrent.futures
import csv
import os
import pathlib
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import traceback

try:
    from harness import build, guest
    from harness.build import SOURCE
except ImportError as error:
    sys.exit(f"dataloss: {error}: run it from the top of the tree as `PYTHONPATH=. python3 bench/dataloss.py`")

KERNEL = guest.pc("amd64-6.1", "bookworm", "amd64", r"linux-image-6\.1\.0-[0-9]+-amd64", "qemu-system-x86_64")
SCENARIO = SOURCE / "bench" / "dataloss_guest.sh"
# The writer in the guest, and in the reading guest the reader of what the disk kept of its
# records: their layout, period and check word are the writer's alone.
WRITER = SOURCE / "bench" / "dataloss_writer.cpp"
CACHE_MODE = "writethrough"
COST_CACHE_MODE = "writeback"  # a volatile write cache: the guest sends it flushes
FILE_SYSTEMS = ("ext4", "xfs", "btrfs", "f2fs", "vfat")
DISK_MB = 512  # sparse; xfs needs 300 MiB, and vfat is FAT32 from 512 MiB on, as on SD cards

# Each file system's own knob that a user would set with the kernel's expiry at 1 s, to
# make it commit sooner: (its name in the subject, what dataloss_guest.sh sets). ext4 and
# btrfs commit their journal or transaction every commit= seconds (5 and 30 by default);
# xfs forces its log every fs.xfs.xfssyncd_centisecs (3000, at least 100: set before the
# mount, as its log worker takes the interval then); f2fs writes a
# checkpoint, without which a new file does not survive, every cp_interval seconds (60);
# vfat has no journal, and its `flush` writes a file's data as it is closed.
OWN_TUNING = {
    "ext4": ("commit=1", {"MOUNT_OPTIONS": "commit=1"}),
    "xfs": ("xfssyncd_centisecs=100", {"SYSCTL": "fs.xfs.xfssyncd_centisecs=100"}),
    "btrfs": ("commit=1", {"MOUNT_OPTIONS": "commit=1"}),
    "f2fs": ("cp_interval=1", {"FS_SYSFS": "/sys/fs/f2fs/vda/cp_interval=1"}),
    "vfat": ("flush", {"MOUNT_OPTIONS": "flush"}),
}
KERNEL_1S = {"EXPIRE": 100, "WRITEBACK": 100}
# dataloss_guest.sh's settings, and the init's (SYSCTL, set before the disk is mounted, as
# sysctl.d's are before fstab's mounts: xfs reads its log worker's interval as it mounts).
TUNING = ("EXPIRE", "WRITEBACK", "MOUNT_OPTIONS", "SYSCTL", "FS_SYSFS")
SWEEP = (2, 3, 10, 30)  # the rest of corvel's intervals, on ext4 with --ext4-sweep


def own(fs):
    return f"kernel 1 s + {OWN_TUNING[fs][0]}"


def subjects_of(fs, sweep=False):
    """(name, what the guest runs, the tuning it sets in place of the series' own) for
    `fs`. "sanity" syncs when the host tells it the cut is due, just before the cut: its
    window is the method's own resolution."""
    subjects = [
        ("no flusher", "none", {}),
        ("corvel (defaults)", "/corvel", {}),
        ("corvel -S -s 1", "/corvel -S -s 1", {}),
        ("corvel -S -s 5", "/corvel -S -s 5", {}),
        ("kernel 1 s", "none", KERNEL_1S),
        (own(fs), "none", {**KERNEL_1S, **OWN_TUNING[fs][1]}),
        ("BusyBox loop", "busybox-loop", {}),
        ("sanity", "sanity", {}),
    ]
    if sweep and fs == "ext4":
        subjects[4:4] = [(f"corvel -S -s {n}", f"/corvel -S -s {n}", {}) for n in SWEEP]
        subjects.insert(-2, ("kernel 5 s", "none", {"EXPIRE": 500, "WRITEBACK": 500}))
    return subjects


ORDER = ["no flusher", "corvel (defaults)", *[f"corvel -S -s {n}" for n in (1, 2, 3, 5, 10, 30)], "kernel 1 s",
         *dict.fromkeys(own(fs) for fs in FILE_SYSTEMS), "kernel 5 s", "BusyBox loop", "sanity"]
DEFAULT_EXPIRE = 3000  # Debian's vm.dirty_expire_centisecs
CUTS = (21, 54)  # seconds after the writer starts
TRIALS, MAIN_TRIALS = 5, 10  # window trials a subject; the main ones' (below)


def main_subjects(fs):
    return {"no flusher", "corvel -S -s 1", "corvel -S -s 5", own(fs)}


def matrix(sweep):
    """The window series: (file system, vm.dirty_expire_centisecs, cut range, [(subject,
    trials)]). The long expiry (10 minutes) is the steady state of long intervals, where
    the kernel's own tuning has no place."""
    series = [(fs, DEFAULT_EXPIRE, CUTS, [(s, MAIN_TRIALS if s[0] in main_subjects(fs) else TRIALS)
                                          for s in subjects_of(fs, sweep)]) for fs in FILE_SYSTEMS]
    if sweep:
        long = ["no flusher", "corvel (defaults)", "corvel -S -s 1", "corvel -S -s 5", "BusyBox loop", "sanity"]
        series.append(("ext4", 60000, (70, 100), [(s, 3) for s in subjects_of("ext4") if s[0] in long]))
    return series


# The cost's spans, seconds: settling after the start, idle, the writer's warm-up (past the
# default expiry and the kernel's next pass), measured. Guests a subject.
COST_SPANS = {"SETTLE": 10, "IDLE": 60, "WARM": 40, "MEASURE": 60}
COST_TRIALS = 3
# The quick mode: ext4, a journalling file system besides (xfs) and one without (vfat).
QUICK_SUBJECTS = {"ext4": ["sanity", "no flusher", "corvel -S -s 1", own("ext4"), "BusyBox loop"],
                  "xfs": ["sanity", "no flusher", "corvel -S -s 1"],
                  "vfat": ["sanity", "no flusher", "corvel -S -s 1"]}
QUICK_CUTS = (14, 16)
QUICK_COST_SUBJECTS = [("ext4", "corvel -S -s 1")]
QUICK_COST_SPANS = {"SETTLE": 3, "IDLE": 12, "WARM": 4, "MEASURE": 10}
# --quick fails only outside these loose bounds: windows in seconds (on every file system
# it runs the subject on), then the cost; and on any cut whose repair or reading failed.
QUICK_BOUNDS = {"sanity": (None, 0.5), "corvel -S -s 1": (None, 2.0), "BusyBox loop": (None, 2.0),
                own("ext4"): (None, 5.0), "no flusher": (3.0, None)}
QUICK_COST_BOUNDS = {("ext4", "corvel -S -s 1", "idle_flushes_min"): (30, 90),
                     ("ext4", "corvel -S -s 1", "writes_min"): (10, None)}
COST_FIGURES = ["writes_min", "kb_min", "flushes_min", "cpu_ms_min",
                "idle_writes_min", "idle_kb_min", "idle_flushes_min", "idle_cpu_ms_min"]


# --- set-up -------------------------------------------------------------------------------

def prepare(workdir):
    """The programs every guest runs, built once: corvel and the writer, which reads too."""
    programs = {
        "corvel": build.static_corvel(workdir / "build-corvel", target=KERNEL.arch)[0],
        "writer": build.static_program(WRITER, workdir / "writer", target=KERNEL.arch),
    }
    guest.kernel_tree(KERNEL)
    guest.busybox(KERNEL.arch)
    return programs


# --- one trial ------------------------------------------------------------------------------

def tuning(subject, expire):
    """What the guest sets for `subject` in the series at `expire`."""
    return {**dict.fromkeys(TUNING, ""), "EXPIRE": expire, **subject[2]}


def trial(programs, workdir, fs, subject, expire, cut_after):
    """Boots one guest, cuts its power `cut_after` seconds (guest time) after the writer
    starts, and reads what the disk kept. Returns the trial's figures."""
    name, command, _ = subject
    workdir.mkdir(parents=True)
    initrd = guest.initramfs(KERNEL, workdir, programs, SCENARIO,
                             {"MODE": "window", "SUBJECT": command, **tuning(subject, expire)}, fs=fs)
    disk = workdir / "disk.img"
    guest.make_disk(disk, fs, DISK_MB)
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
        raise RuntimeError(f"{fs}, {name}: the guest failed\n{boot.tail()}")
    mono, host = state["last"]
    cut = mono + (boot.cut_at - host)  # the guest's clock at the cut
    start = state["start"][0]
    figures = read_disk(programs, workdir, fs, disk, start, cut)
    shutil.rmtree(workdir)
    return {"fs": fs, "subject": name, "expire": expire, "cut": cut - start, "tuning": tuning(subject, expire),
            **figures}


def read_disk(programs, workdir, fs, disk, start, cut):
    """The next boot after a cut at `cut` of a writer that started at `start` (the guest's
    monotonic clock): the file system's repair where the boot runs one, a guest that
    mounts the disk and reads the records due by then, a read-only check of what that
    left. The figures of what was kept."""
    seconds = cut - start
    repair_status, repair_said = guest.repair(disk, fs)
    initrd = guest.initramfs(KERNEL, workdir, {"writer": programs["writer"]}, SCENARIO,
                             {"MODE": "read", "SUBJECT": "none", "READ_SECONDS": f"{seconds:.6f}"}, fs=fs)
    boot = guest.boot(KERNEL, initrd, disk, timeout=300, cache=CACHE_MODE)
    failed = boot.report("fail")
    mounted = boot.report("mounted")
    lines, reading = [], False
    for line in boot.console:
        if guest.MARK in line:
            key = guest.parse_report(line)[0]
            reading = key == "records"
        elif reading and re.fullmatch(r"\d+ \S+ \S+", line.strip()):
            lines.append(line.strip())
    end = boot.report("records-end")
    check_status, check_said = guest.check(disk, fs)
    figures = records(lines, start, cut) if end else unreadable(seconds)
    return {**figures, "repair_status": repair_status, "repair": repair_said,
            "mount": "failed: " + failed[0]["_"] if failed else "ok",
            "kernel_said": mounted[0].get("kernel", "").strip("|") if mounted else "",
            "check_status": check_status, "check": check_said,
            "block_size": end[0]["block_size"] if end else "?"}


def records(lines, start, cut):
    """The window and the damage from the reader's lines "SEQ FILE LOG" (each copy the
    record's time in nanoseconds where it is intact, "corrupt" or "absent"), the windows
    in seconds: in both places, in the files alone, in the log alone."""
    rows = [line.split() for line in lines]
    newest = {"both": None, "file": None, "log": None}
    whole = dict.fromkeys(newest, True)
    last_kept = {"file": -1, "log": -1}
    for seq, in_file, in_log in rows:
        for place, ok, value in (("both", in_file.isdigit() and in_log.isdigit(), in_file),
                                 ("file", in_file.isdigit(), in_file), ("log", in_log.isdigit(), in_log)):
            if ok and whole[place]:
                newest[place] = int(value) / 1e9
            whole[place] = whole[place] and ok
            if ok and place != "both":
                last_kept[place] = int(seq)
    corrupt = sum("corrupt" in (f, lg) for _, f, lg in rows)
    lost = sum(not (f.isdigit() and lg.isdigit()) and "corrupt" not in (f, lg) for _, f, lg in rows)
    # Lost or corrupt although the same place kept a later record: a hole, not the tail.
    holes = sum(not value.isdigit() and int(seq) < last_kept[place]
                for seq, f, lg in rows for place, value in (("file", f), ("log", lg)))
    return {**{f"window{'' if p == 'both' else '_' + p}": cut - (newest[p] if newest[p] is not None else start)
               for p in newest},
            "written": len(rows), "lost": lost, "corrupt": corrupt, "holes": holes}


def unreadable(seconds):
    due = int(seconds / 0.2) + 1
    return {"window": seconds, "window_file": seconds, "window_log": seconds, "written": due, "lost": due,
            "corrupt": 0, "holes": 0}


def cost(programs, workdir, fs, subject, spans):
    """Boots one guest on a disk with a volatile write cache and returns the subject's cost
    per minute: idle, and with the writer at steady state."""
    name, command, _ = subject
    workdir.mkdir(parents=True)
    initrd = guest.initramfs(KERNEL, workdir, programs, SCENARIO,
                             {"MODE": "cost", "SUBJECT": command, **tuning(subject, DEFAULT_EXPIRE), **spans},
                             fs=fs)
    disk = workdir / "disk.img"
    guest.make_disk(disk, fs, DISK_MB)
    boot = guest.boot(KERNEL, initrd, disk, timeout=sum(spans.values()) + 180, cache=COST_CACHE_MODE)
    counters = {fields["phase"]: fields for fields in boot.report("counters")}
    if boot.report("fail") or len(counters) != 4:
        raise RuntimeError(f"{fs}, {name}: the cost guest failed\n{boot.tail()}")
    figures = {"fs": fs, "subject": name, "tuning": tuning(subject, DEFAULT_EXPIRE)}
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


# --- the matrix and the report ----------------------------------------------------------------

def plans_of(opts, series, cost_plans, spans):
    """Every guest to boot, in the order they start: trial by trial, each trial on every
    file system, so that a run stopped early has covered them all alike; each cost guest
    with the window trial of its number. Trial i cuts every subject at the same moment."""
    rng = random.Random(opts.seed)
    cuts = {}
    for _, expire, (low, high), subjects in series:
        if expire not in cuts:
            most = opts.trials or max(trials for _, trials in subjects)
            cuts[expire] = [round(rng.uniform(low, high), 2) for _ in range(max(most, MAIN_TRIALS))]
    plans = collections.defaultdict(list)
    for fs, subject, i in cost_plans:
        plans[i].append((cost, (fs, subject, spans), ("cost", fs, subject[0], i)))
    for fs, expire, _, subjects in series:
        for subject, trials in subjects:
            for i in range(opts.trials or trials):
                plans[i].append((trial, (fs, subject, expire, cuts[expire][i]), (expire, fs, subject[0], i)))
    return [plan for i in sorted(plans) for plan in plans[i]]


def run_matrix(opts, programs, workdir, plans, saved):
    """The guests, side by side; `saved(windows, costs)` after each. Returns (windows,
    costs, failures): a guest that fails is reported and counted, and the rest go on."""
    windows, costs, failures = [], [], []
    with concurrent.futures.ThreadPoolExecutor(opts.jobs) as pool:
        futures = {pool.submit(run, programs, workdir / f"{key[0]}-{key[1]}-{key[3]}-{n}", *args): key
                   for n, (run, args, key) in enumerate(plans)}
        for done, future in enumerate(concurrent.futures.as_completed(futures), 1):
            series, fs, name, i = futures[future]
            try:
                figures = future.result()
            except Exception:  # noqa: BLE001 - one failed guest is reported, the run goes on
                failures.append((series, fs, name, i))
                print(f"[{done}/{len(plans)}] {series}, {fs}, {name}, trial {i}: FAILED\n{traceback.format_exc()}",
                      file=sys.stderr)
                continue
            figures["trial"] = i
            if series == "cost":
                costs.append(figures)
                said = (f"{figures['writes_min']:.0f} writes/min with the writer, "
                        f"{figures['idle_flushes_min']:.1f} flushes/min idle")
            else:
                windows.append(figures)
                said = (f"cut at {figures['cut']:.1f} s, window {figures['window']:.2f} s, repair "
                        f"{figures['repair_status']} {figures['repair']!r}, mount {figures['mount']}, check "
                        f"{figures['check_status']}")
            print(f"[{done}/{len(plans)}] {series}, {fs}, {name}, trial {i}: {said}", file=sys.stderr, flush=True)
            saved(windows, costs)
    return windows, costs, failures


def summarise(results):
    """(fs, expire, subject) -> figures over its trials, with each window as a ratio to no
    flusher's in the same trial, and what the repairs, mounts and checks said."""
    none = {(r["fs"], r["expire"], r["trial"]): r["window"] for r in results if r["subject"] == "no flusher"}
    table = {}
    for r in results:
        table.setdefault((r["fs"], r["expire"], r["subject"]), []).append(r)
    summary = {}
    for key, rows in table.items():
        windows = [r["window"] for r in rows]
        ratios = [r["window"] / none[(r["fs"], r["expire"], r["trial"])] for r in rows
                  if none.get((r["fs"], r["expire"], r["trial"]))]
        summary[key] = {"trials": len(rows), "median": statistics.median(windows), "max": max(windows),
                        "ratio": statistics.median(ratios) if ratios else None,
                        "lost": statistics.median(r["lost"] for r in rows),
                        "corrupt": sum(r["corrupt"] for r in rows), "holes": sum(r["holes"] for r in rows),
                        "repaired": sum(r["repair_status"] not in (None, 0) for r in rows),
                        "mount_failed": sum(r["mount"] != "ok" for r in rows),
                        "check_failed": sum(r["check_status"] not in (None, 0) for r in rows),
                        "cuts": f"{min(r['cut'] for r in rows):.0f}-{max(r['cut'] for r in rows):.0f}"}
    return summary


def summarise_cost(costs):
    """(fs, subject) -> the median of each cost figure over its guests, with their range."""
    summary = {}
    for key in dict.fromkeys((c["fs"], c["subject"]) for c in costs):
        rows = [c for c in costs if (c["fs"], c["subject"]) == key]
        summary[key] = {"trials": len(rows)}
        for figure_ in COST_FIGURES:
            values = [c[figure_] for c in rows if c[figure_] is not None]
            summary[key][figure_] = statistics.median(values) if values else None
            summary[key][figure_ + "_range"] = (min(values), max(values)) if values else None
    return summary


def print_rows(rows, left=2):
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for r in rows:
        print("  ".join(c.ljust(w) if i < left else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths))).rstrip())


def figure(value, digits=0):
    return "-" if value is None else f"{value:.{digits}f}"


def ordered(keys, subject_at=-1):
    return sorted(keys, key=lambda k: (FILE_SYSTEMS.index(k[0]), *k[1:subject_at],
                                       ORDER.index(k[subject_at]) if k[subject_at] in ORDER else len(ORDER)))


def normalised(message):
    """A kernel's or a tool's message with its numbers and identifiers blanked, so that the
    same message from every cut counts as one."""
    return re.sub(r"\b(?:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|[0-9a-f]{6,}|\d+)\b", "#", message)


def print_table(summary, cost_summary, spans, results, release, seed):
    print(f"\ndata-loss window, seconds (kernel {release}, {DISK_MB} MiB disks, qemu cache={CACHE_MODE}, seed {seed}, "
          f"{time.strftime('%Y-%m-%d')}; corrupt, holes: records over all cuts; repaired, mount failed, check "
          "failed: cuts)\n")
    rows = [["fs", "expire", "subject", "trials", "cuts, s", "median", "max", "/ no flusher", "lost", "corrupt",
             "holes", "repaired", "mount failed", "check failed"]]
    for key in ordered(summary):
        s = summary[key]
        rows.append([key[0], str(key[1]), key[2], str(s["trials"]), s["cuts"], f"{s['median']:.2f}", f"{s['max']:.2f}",
                     figure(s["ratio"], 3), f"{s['lost']:g}", str(s["corrupt"]), str(s["holes"]), str(s["repaired"]),
                     str(s["mount_failed"]), str(s["check_failed"])])
    print_rows(rows, left=3)
    print("\nwhat the next boot's repair, mount and check said, over every cut of each file system "
          "(numbers blanked as #; count: message)\n")
    for fs in FILE_SYSTEMS:
        mine = [r for r in results if r["fs"] == fs]
        if not mine:
            continue
        print(f"{fs}, {len(mine)} cuts:")
        for what, status, said in (("repair", "repair_status", "repair"), ("mount", None, "mount"),
                                   ("kernel", None, "kernel_said"), ("check", "check_status", "check")):
            if status:
                statuses = collections.Counter(str(r[status]) if r[status] is not None else "none" for r in mine)
                print(f"  {what} exit status: " + ", ".join(f"{k} x{v}" for k, v in sorted(statuses.items())))
            messages = collections.Counter(m for r in mine for m in normalised(r[said]).split("|") if m)
            for message, count in messages.most_common(8):
                print(f"  {what}: {count}: {message}")
    if not cost_summary:
        return
    print(f"\ncost per minute, medians (qemu cache={COST_CACHE_MODE}; with the writer: {spans['MEASURE']} s after "
          f"{spans['WARM']} s of it; idle: {spans['IDLE']} s, nothing written)\n")
    rows = [["fs", "subject", "trials", "writes", "kB", "flushes", "CPU ms", "idle writes", "idle kB",
             "idle flushes", "idle CPU ms"]]
    for key in ordered(cost_summary):
        c = cost_summary[key]
        rows.append([*key, str(c["trials"]), *(figure(c[k], 0 if k.endswith(("writes_min", "kb_min")) else 1)
                                               for k in COST_FIGURES)])
    print_rows(rows)


# --- the README's tables ------------------------------------------------------------------------

README_NAMES = {
    "no flusher": "no flusher (Debian's defaults)",
    "corvel (defaults)": "`corvel` (no options)",
    "corvel -S -s 1": "`corvel -S -s 1`",
    "corvel -S -s 5": "`corvel -S -s 5` (the package's)",
    "kernel 1 s": "kernel tuned to 1 s (`vm.dirty_expire_centisecs=100`, `vm.dirty_writeback_centisecs=100`)",
    own("ext4"): "kernel tuned to 1 s, ext4 mounted with `commit=1`",
    "kernel 5 s": "kernel tuned to 5 s (500 / 500)",
}
OWN_README = {"ext4": "`commit=1`", "xfs": "`fs.xfs.xfssyncd_centisecs=100`", "btrfs": "`commit=1`",
              "f2fs": "`cp_interval=1` (sysfs)", "vfat": "`flush`"}


def window_cell(summary, fs, subject):
    s = summary.get((fs, DEFAULT_EXPIRE, subject))
    return "-" if s is None else f"{s['median']:.2f} / {s['max']:.2f}"


def cost_cell(cost_summary, fs, subject, key):
    c = cost_summary.get((fs, subject))
    return "-" if c is None or c[key] is None else f"{c[key]:.0f}"


def markdown(summary, cost_summary, results):
    """The README's tables, from the run's figures: the headline on ext4, and each file
    system with the package's interval and its own best tuning."""
    out = ["| subject | seconds of writes lost, median / max | device write requests / min while writing "
           "| kB written / min | cache flushes / min when idle |", "|---|---|---|---|---|"]
    for name, label in README_NAMES.items():
        if ("ext4", DEFAULT_EXPIRE, name) in summary:
            out.append(f"| {label} | {window_cell(summary, 'ext4', name)} | "
                       f"{cost_cell(cost_summary, 'ext4', name, 'writes_min')} | "
                       f"{cost_cell(cost_summary, 'ext4', name, 'kb_min')} | "
                       f"{cost_cell(cost_summary, 'ext4', name, 'idle_flushes_min')} |")
    out += ["", "| file system | no flusher | `corvel -S -s 1` | `corvel -S -s 5` | kernel tuned to 1 s "
            "| kernel tuned to 1 s, and the file system's own knob | write requests / min: `-S -s 5`, own knob "
            "| cuts the next boot mended (repair's exit status 1, or log replayed) / left damaged "
            "| records corrupt, or lost before the window |",
            "|---|---|---|---|---|---|---|---|---|"]
    for fs in FILE_SYSTEMS:
        mine = [r for r in results if r["fs"] == fs and r["expire"] == DEFAULT_EXPIRE]
        if not mine:
            continue
        mended = sum(r["repair_status"] not in (None, 0) or "Starting recovery" in r["kernel_said"] for r in mine)
        left = sum(r["check_status"] not in (None, 0) or r["mount"] != "ok" for r in mine)
        damaged = sum(r["corrupt"] + r["holes"] for r in mine)
        out.append(f"| {fs} | {window_cell(summary, fs, 'no flusher')} | {window_cell(summary, fs, 'corvel -S -s 1')} "
                   f"| {window_cell(summary, fs, 'corvel -S -s 5')} | {window_cell(summary, fs, 'kernel 1 s')} "
                   f"| {OWN_README[fs]}: {window_cell(summary, fs, own(fs))} "
                   f"| {cost_cell(cost_summary, fs, 'corvel -S -s 5', 'writes_min')}, "
                   f"{cost_cell(cost_summary, fs, own(fs), 'writes_min')} "
                   f"| {mended} / {left} of {len(mine)} | {damaged} |")
    return "\n".join(out) + "\n"


def markdown_full(summary, cost_summary, results):
    """bench/README.md's tables: every subject on every file system, and what the next
    boot's repair, mount and check said over each file system's cuts."""
    out = ["| file system | expire | subject | cuts | window, median / max, s | records corrupt / holes "
           "| write requests, kB, cache flushes / min while writing | the same when idle | CPU ms / min, writing / idle |",
           "|---|---|---|---|---|---|---|---|---|"]
    for key in ordered(summary):
        fs, expire, name = key
        s, c = summary[key], cost_summary.get((fs, name)) if expire == DEFAULT_EXPIRE else None

        def three(prefix):
            return "-" if c is None else ", ".join(figure(c[prefix + k]) for k in ("writes_min", "kb_min", "flushes_min"))

        cpu = "-" if c is None else f"{figure(c['cpu_ms_min'], 1)} / {figure(c['idle_cpu_ms_min'], 1)}"
        out.append(f"| {fs} | {expire} | {name} | {s['trials']} | {s['median']:.2f} / {s['max']:.2f} "
                   f"| {s['corrupt']} / {s['holes']} | {three('')} | {three('idle_')} | {cpu} |")
    out += ["", "| file system | cuts | the repair's exit status | what it said (cuts) | the mount: failed, "
            "what the kernel said (cuts) | the check's exit status |", "|---|---|---|---|---|---|"]
    for fs in FILE_SYSTEMS:
        mine = [r for r in results if r["fs"] == fs]
        if not mine:
            continue

        def counted(key):
            values = collections.Counter("none" if r[key] is None else str(r[key]) for r in mine)
            return ", ".join(f"{v} ({n})" for v, n in sorted(values.items()))

        def said(key, skip=()):
            messages = collections.Counter(m for r in mine for m in dict.fromkeys(normalised(r[key]).split("; "
                                           if key == "repair" else "|")) if m and not m.startswith(skip))
            # A message the summary's length cut short counts as the whole one it begins.
            for cut in [m for m in messages if m.endswith("...")]:
                whole = next((m for m in messages if m != cut and m.startswith(cut[:-3])), None)
                if whole:
                    messages[whole] += messages.pop(cut)
            return "; ".join(f"{m} ({n})" for m, n in messages.most_common()) or "nothing"

        failed = sum(r["mount"] != "ok" for r in mine)
        out.append(f"| {fs} | {len(mine)} | {counted('repair_status')} | {said('repair')} "
                   f"| {failed}; {said('kernel_said', ('EXT4-fs (vda): mounted', 'BTRFS info', 'XFS (vda): Mounting'))} "
                   f"| {counted('check_status')} |")
    return "\n".join(out) + "\n"


# --- the run's file -----------------------------------------------------------------------------

HEADER = ["kind", "fs", "expire", "subject", "trial", "cut_s", "window_s", "window_file_s", "window_log_s",
          "ratio_to_no_flusher", "written", "lost", "corrupt", "holes", "repair_status", "repair", "mount",
          "kernel_said", "check_status", "check", *COST_FIGURES, "dirty_expire_cs", "dirty_writeback_cs",
          "mount_options", "sysctl", "fs_sysfs", "cost_spans_s", "kernel", "disk_mb", "block_size", "qemu_cache",
          "seed"]


def tuned(t):
    return {"dirty_expire_cs": t["EXPIRE"], "dirty_writeback_cs": t["WRITEBACK"] or "default",
            "mount_options": t["MOUNT_OPTIONS"] or "defaults", "sysctl": t["SYSCTL"], "fs_sysfs": t["FS_SYSFS"]}


def write_csv(path, results, costs, release, seed, spans):
    """Every window trial and cost guest, then the medians, in one file."""
    summary, cost_summary = summarise(results), summarise_cost(costs)
    spans_text = " ".join(f"{k.lower()}={v}" for k, v in spans.items())

    def row(**fields):
        return [fields.get(k, "") for k in HEADER]

    def costs_of(c):
        return {k: "" if c[k] is None else f"{c[k]:.2f}" for k in COST_FIGURES}

    def status(value):
        return "none" if value is None else value

    common = {"kernel": release, "disk_mb": DISK_MB, "seed": seed}
    partial = pathlib.Path(f"{path}.partial")
    with open(partial, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(HEADER)
        none = {(r["fs"], r["expire"], r["trial"]): r["window"] for r in results if r["subject"] == "no flusher"}
        tunings = {}
        for r in sorted(results, key=lambda r: (r["fs"], r["expire"], r["subject"], r["trial"])):
            base = none.get((r["fs"], r["expire"], r["trial"]))
            tunings[(r["fs"], r["expire"], r["subject"])] = r["tuning"]
            out.writerow(row(kind="trial", fs=r["fs"], expire=r["expire"], subject=r["subject"], trial=r["trial"],
                             cut_s=f"{r['cut']:.3f}", window_s=f"{r['window']:.3f}",
                             window_file_s=f"{r['window_file']:.3f}", window_log_s=f"{r['window_log']:.3f}",
                             ratio_to_no_flusher=f"{r['window'] / base:.4f}" if base else "",
                             written=r["written"], lost=r["lost"], corrupt=r["corrupt"], holes=r["holes"],
                             repair_status=status(r["repair_status"]), repair=r["repair"], mount=r["mount"],
                             kernel_said=r["kernel_said"], check_status=status(r["check_status"]), check=r["check"],
                             **tuned(r["tuning"]), block_size=r["block_size"], qemu_cache=CACHE_MODE, **common))
        for c in sorted(costs, key=lambda c: (c["fs"], c["subject"], c["trial"])):
            out.writerow(row(kind="cost", fs=c["fs"], expire=c["tuning"]["EXPIRE"], subject=c["subject"],
                             trial=c["trial"], **costs_of(c), **tuned(c["tuning"]), cost_spans_s=spans_text,
                             qemu_cache=COST_CACHE_MODE, **common))
        for (fs, expire, subject), s in sorted(summary.items()):
            t = tuned(tunings[(fs, expire, subject)])
            out.writerow(row(kind="median", fs=fs, expire=expire, subject=subject, window_s=f"{s['median']:.3f}",
                             ratio_to_no_flusher="" if s["ratio"] is None else f"{s['ratio']:.4f}",
                             lost=s["lost"], corrupt=s["corrupt"], holes=s["holes"], **t, qemu_cache=CACHE_MODE,
                             **common))
            out.writerow(row(kind="max", fs=fs, expire=expire, subject=subject, window_s=f"{s['max']:.3f}", **t,
                             qemu_cache=CACHE_MODE, **common))
        for (fs, subject), c in sorted(cost_summary.items()):
            out.writerow(row(kind="cost median", fs=fs, subject=subject, **costs_of(c), cost_spans_s=spans_text,
                             qemu_cache=COST_CACHE_MODE, **common))
    partial.replace(path)


def read_csv(path):
    """The window trials and cost guests of an earlier run, as run_matrix returned them,
    with its kernel release, seed and cost spans."""
    results, costs, release, seed, spans = [], [], "?", "?", dict(COST_SPANS)

    def status(value):
        return None if value == "none" else int(value)

    with open(path, newline="") as f:
        for r in csv.DictReader(f):
            if r["kind"] not in ("trial", "cost"):
                continue  # the medians are worked out again
            t = {"EXPIRE": int(r["dirty_expire_cs"]),
                 "WRITEBACK": "" if r["dirty_writeback_cs"] == "default" else int(r["dirty_writeback_cs"]),
                 "MOUNT_OPTIONS": "" if r["mount_options"] == "defaults" else r["mount_options"],
                 "SYSCTL": r["sysctl"], "FS_SYSFS": r["fs_sysfs"]}
            release, seed = r["kernel"], r["seed"]
            if r["kind"] == "trial":
                results.append({"fs": r["fs"], "subject": r["subject"], "expire": int(r["expire"]),
                                "trial": int(r["trial"]), "cut": float(r["cut_s"]), "window": float(r["window_s"]),
                                "window_file": float(r["window_file_s"]), "window_log": float(r["window_log_s"]),
                                "written": int(r["written"]), "lost": int(r["lost"]), "corrupt": int(r["corrupt"]),
                                "holes": int(r["holes"]), "repair_status": status(r["repair_status"]),
                                "repair": r["repair"], "mount": r["mount"], "kernel_said": r["kernel_said"],
                                "check_status": status(r["check_status"]), "check": r["check"],
                                "block_size": r["block_size"], "tuning": t})
            elif r["kind"] == "cost":
                costs.append({"fs": r["fs"], "subject": r["subject"], "trial": int(r["trial"]), "tuning": t,
                              **{k: float(r[k]) if r[k] else None for k in COST_FIGURES}})
                spans = {k.upper(): int(v) for k, v in (kv.split("=") for kv in r["cost_spans_s"].split())}
    return results, costs, release, seed, spans


# --- the picture ------------------------------------------------------------------------------

COLOURS = {"ext4": "blue", "xfs": "dark-orange", "btrfs": "forest-green", "f2fs": "magenta", "vfat": "red"}
# Point types a subject: corvel's intervals are joined by a line for each file system.
POINTS = [("corvel -S -s N", 7), ("corvel (defaults)", 13), ("no flusher", 9), ("kernel 1 s", 12),
          ("kernel 1 s + the file system's knob", 5), ("kernel 5 s", 4), ("BusyBox loop", 2)]


def point_of(name):
    if name.startswith("corvel -S -s "):
        return 7
    if name.startswith("kernel 1 s + "):
        return 5
    return dict(POINTS).get(name)


def plot(summary, cost_summary, path, expire):
    """Window (maximum) against device writes a minute, one point a subject and file
    system: corvel's intervals joined by a line, one colour a file system, the method's
    resolution (sanity's worst over every file system) as a floor. Drawn by gnuplot, log
    scales."""
    files, lines = [], []
    for fs in FILE_SYSTEMS:
        points, sweep = [], []
        for (fs_, expire_, name), s in summary.items():
            c = cost_summary.get((fs, name))
            if fs_ != fs or expire_ != expire or c is None or point_of(name) is None:
                continue
            points.append(f'{c["writes_min"]:.1f} {s["max"]:.3f} {point_of(name)}\n')
            if name.startswith("corvel -S -s "):
                sweep.append((c["writes_min"], s["max"]))
        if not points:
            continue
        data = path.with_suffix(f".{fs}.dat")
        data.write_text("".join(points))
        line = path.with_suffix(f".{fs}.line.dat")
        line.write_text("".join(f"{x:.1f} {y:.3f}\n" for x, y in sorted(sweep)) or "NaN NaN\n")
        files += [data, line]
        lines += [f'"{line}" using 1:2 with lines linewidth 2 linecolor "{COLOURS[fs]}" title "{fs}"',
                  f'"{data}" using 1:2:3 with points pointtype variable pointsize 1.4 linecolor "{COLOURS[fs]}" '
                  'notitle']
    lines += [f'NaN with points pointtype {pt} pointsize 1.4 linecolor "black" title "{name}"' for name, pt in POINTS
              if any(point_of(n) == pt for (_, e, n) in summary if e == expire)]
    floor = max((s["max"] for (_, e, n), s in summary.items() if n == "sanity" and e == expire), default=0.2)
    script = f"""
set terminal pngcairo size 1000,640 font "DejaVu Sans,10" noenhanced
set output "{path}"
set title "The worst cut's window against the disk's writes (vm.dirty_expire_centisecs={expire} unless tuned)"
set xlabel "device write requests per minute, with the writer at steady state"
set ylabel "window: seconds of writes lost, the worst cut"
set logscale xy
set yrange [0.1:100]
set grid xtics ytics mxtics mytics
set key outside right top box
set arrow from graph 0, first {floor} to graph 1, first {floor} nohead dashtype 2 linecolor "gray40"
set label "method's resolution (sanity's worst)" at graph 0.01, first {floor * 1.12} textcolor "gray40"
plot {", ".join(lines)}
"""
    try:
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
    finally:
        for f in files:
            f.unlink()


# --- the quick mode and the command line ------------------------------------------------------

def check_quick(summary, cost_summary, results, failures):
    """The quick mode's loose bounds: an error message for each figure outside them."""
    failed = [f"{fs}, {name}, trial {i}: the guest failed" for _, fs, name, i in failures]
    for (fs, expire, name), s in summary.items():
        low, high = QUICK_BOUNDS.get(name, (None, None))
        value = s["median"]
        if (low is not None and value <= low) or (high is not None and value >= high):
            failed.append(f"{fs}, {name}, window: {value:.2f}")
    for r in results:
        if r["mount"] != "ok" or r["repair_status"] not in (None, *guest.FILE_SYSTEMS[r["fs"]].repair_ok):
            failed.append(f"{r['fs']}, {r['subject']}: repair {r['repair_status']} {r['repair']}, mount {r['mount']}")
    for (fs, name, key), (low, high) in QUICK_COST_BOUNDS.items():
        value = cost_summary.get((fs, name), {}).get(key)
        if value is None or (low is not None and value <= low) or (high is not None and value >= high):
            failed.append(f"{fs}, {name}, {key}: {figure(value, 2)}")
    return failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="one trial each of a few subjects on ext4, xfs and vfat, and a short cost guest, "
                             "failing only outside loose bounds (for CI)")
    parser.add_argument("--trials", type=int,
                        help=f"window trials a subject (default: {MAIN_TRIALS} for no flusher, -S -s 1, -S -s 5 and "
                             f"the file system's own tuning, {TRIALS} for the rest)")
    parser.add_argument("--cost-trials", type=int, default=COST_TRIALS,
                        help=f"cost guests a subject ({COST_TRIALS}; 0: none)")
    parser.add_argument("--fs", action="append", choices=FILE_SYSTEMS, help="only this file system (repeatable)")
    parser.add_argument("--ext4-sweep", action="store_true",
                        help=f"add corvel's intervals {', '.join(map(str, SWEEP))}, kernel 5 s and the long "
                             "expiry's series on ext4")
    parser.add_argument("--seed", type=int, default=20261219, help="for the cut times (20261219)")
    parser.add_argument("--jobs", type=int, default=max(1, min(8, (os.cpu_count() or 2) - 2)),
                        help="guests side by side")
    parser.add_argument("--csv", default=str(SOURCE / "build-bench" / "dataloss.csv"),
                        help="where the run's figures go, rewritten after each guest")
    parser.add_argument("--plot", help="also draw window against device writes into this PNG (needs gnuplot)")
    parser.add_argument("--markdown", action="store_true",
                        help="also print the README's tables (with --from-csv: print them alone)")
    parser.add_argument("--from-csv", metavar="CSV",
                        help="boot nothing: print the tables of an earlier run's CSV (and --plot its picture)")
    opts = parser.parse_args()

    if opts.quick:
        series = [(fs, DEFAULT_EXPIRE, QUICK_CUTS, [(s, 1) for s in subjects_of(fs) if s[0] in names])
                  for fs, names in QUICK_SUBJECTS.items()]
        cost_plans = [(fs, s, 0) for fs, name in QUICK_COST_SUBJECTS for s in subjects_of(fs) if s[0] == name]
        spans = QUICK_COST_SPANS
    else:
        series = [s for s in matrix(opts.ext4_sweep) if not opts.fs or s[0] in opts.fs]
        cost_plans = [(fs, s, i) for i in range(opts.cost_trials) for fs in FILE_SYSTEMS if not opts.fs or fs in opts.fs
                      for s in subjects_of(fs, opts.ext4_sweep) if s[0] != "sanity"]
        spans = COST_SPANS
    started = time.monotonic()
    seed, failures = opts.seed, []
    if opts.from_csv:
        results, costs, release, seed, spans = read_csv(opts.from_csv)
    else:
        pathlib.Path(opts.csv).parent.mkdir(parents=True, exist_ok=True)
        plans = plans_of(opts, series, cost_plans, spans)
        print(f"{len(plans)} guests to boot (each window trial boots a second to read the disk), "
              f"{opts.jobs} side by side", file=sys.stderr, flush=True)
        with tempfile.TemporaryDirectory(prefix="corvel-dataloss-") as tmp:
            workdir = pathlib.Path(tmp)
            programs = prepare(workdir)
            release = guest.kernel_tree(KERNEL)[1].name
            results, costs, failures = run_matrix(
                opts, programs, workdir, plans,
                lambda windows, costs_: write_csv(opts.csv, windows, costs_, release, seed, spans))
        write_csv(opts.csv, results, costs, release, seed, spans)
    summary = summarise(results)
    cost_summary = summarise_cost(costs)
    if opts.markdown and opts.from_csv:
        print(markdown(summary, cost_summary, results) + "\n" + markdown_full(summary, cost_summary, results), end="")
        if opts.plot:
            plot(summary, cost_summary, pathlib.Path(opts.plot), DEFAULT_EXPIRE)
        return
    print_table(summary, cost_summary, spans, results, release, seed)
    if opts.markdown:
        print("\nthe README's tables:\n")
        print(markdown(summary, cost_summary, results))
    if not opts.from_csv:
        print(f"\nfigures written to {opts.csv}; {len(failures)} guests failed; "
              f"{time.monotonic() - started:.0f} s in all")
    if opts.plot:
        plot(summary, cost_summary, pathlib.Path(opts.plot), DEFAULT_EXPIRE)
        print(f"picture drawn in {opts.plot}")
    if opts.quick:
        failed = check_quick(summary, cost_summary, results, failures)
        if failed:
            sys.exit("dataloss: outside the quick mode's bounds: " + "; ".join(failed))
        print("quick mode: every figure within its bounds")
    elif failures:
        sys.exit(f"dataloss: {len(failures)} guests failed: " + "; ".join(" ".join(map(str, f)) for f in failures))


if __name__ == "__main__":
    main()
