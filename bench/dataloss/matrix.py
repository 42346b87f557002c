"""The data-loss benchmark's matrix: the subjects, the three designs of cuts, the guests to
boot and the order they boot in, the guests side by side, and the figures summed up over
the trials.

The designs:
- shared: every subject on every file system cut at the same moments (trial i at the
  same time after the writer starts): common random numbers, right for comparing the
  subjects' medians, wrong for maxima (the latest phase among a few fixed cut times is
  everyone's maximum);
- spread: corvel -S -s N on each file system, each cut at a time drawn for that file
  system and interval alone, spread over the interval's whole phase;
- worst: corvel -S -s N on each file system, cut by the probe in the guest just before
  one of corvel's syncs starts (the worst phase: it loses the interval and the sync
  before), or inside it, at moments spread over the sync: the worst sought rather than
  sampled."""

import collections
import concurrent.futures
import random
import statistics
import sys
import traceback

from . import fs as fsys
from . import trial as one

DEFAULT_EXPIRE = 3000  # Debian's vm.dirty_expire_centisecs
KERNEL_1S = {"EXPIRE": 100, "WRITEBACK": 100}
SWEEP = (2, 3, 10, 30)  # corvel's intervals besides 1 and 5, on shared cuts on ext4 with --ext4-sweep
CUTS = (21, 54)  # the shared design's cuts, seconds after the writer starts
TRIALS = 10  # shared cuts a subject
INTERVALS = (1, 2, 3, 5, 10, 30)  # corvel -S -s N of the spread and worst designs: what a user would pick
WORST_AFTER = 16  # the worst design's probe cuts from then on, and the spread design's cuts start
PHASE_TRIALS = 10  # cuts of each design, file system and interval
# A laptop's own writeback, as the laptop tools set it on battery, each at its defaults:
# laptop-mode-tools (vm.laptop_mode=2, its LM_SECONDS_BEFORE_SYNC; the writeback and the
# expiry at its LM_BATT_MAX_LOST_WORK_SECONDS, 600 s, and ext4's journal commit with them;
# its LM_DIRTY_RATIO and LM_DIRTY_BACKGROUND_RATIO), and TLP (vm.laptop_mode=2, its
# DISK_IDLE_SECS_ON_BAT; both at its MAX_LOST_WORK_SECS_ON_BAT, 60 s). With and without
# corvel at the longer intervals.
LAPTOP_MODE_TOOLS = {"EXPIRE": 60000, "WRITEBACK": 60000, "LAPTOP": 2,
                     "SYSCTL": "vm.dirty_ratio=60 vm.dirty_background_ratio=1"}
TLP = {"EXPIRE": 6000, "WRITEBACK": 6000, "LAPTOP": 2}
LAPTOP_INTERVALS = (10, 30)
LAPTOP_SETTINGS = {"laptop-mode-tools": LAPTOP_MODE_TOOLS, "TLP": TLP}
# What a laptop tool also changes on a file system, where the disk has it.
LAPTOP_MOUNT = {("laptop-mode-tools", "ext4"): "commit=600"}


def phase_cuts(n):
    """The spread design's cuts of corvel -S -s N, seconds after the writer starts: two
    periods of the interval (of 5 s for the shorter ones), from when the probe's cuts may
    start."""
    return (WORST_AFTER, WORST_AFTER + 2 * max(n, 5))


def own(fs):
    return f"kernel 1 s + {fsys.FILE_SYSTEMS[fs].knob}"


def corvel(n):
    return f"corvel -S -s {n}"


def laptop_subjects(fs=None):
    """A laptop's settings, alone and with corvel at the longer intervals."""
    return [(f"{name}{'' if n is None else ' + ' + corvel(n)}", "none" if n is None else f"/corvel -S -s {n}",
             {**tuning, **({"MOUNT_OPTIONS": LAPTOP_MOUNT[(name, fs)]} if (name, fs) in LAPTOP_MOUNT else {})})
            for name, tuning in LAPTOP_SETTINGS.items() for n in (None, *LAPTOP_INTERVALS)]


def subjects_of(fs, sweep=False, laptop=False):
    """(name, what the guest runs, the tuning it sets in place of the series' own) for
    `fs` on shared cuts. "sanity" syncs when the host tells it the cut is due, just before
    the cut: its window is the method's own resolution. The laptop's subjects are for the
    disks in memory: a laptop's disk is no SD card."""
    subjects = [
        ("no flusher", "none", {}),
        ("corvel (defaults)", "/corvel", {}),
        (corvel(1), "/corvel -S -s 1", {}),
        (corvel(5), "/corvel -S -s 5", {}),
        ("kernel 1 s", "none", KERNEL_1S),
        (own(fs), "none", {**KERNEL_1S, **fsys.FILE_SYSTEMS[fs].knob_settings}),
        ("BusyBox loop", "busybox-loop", {}),
        ("sanity", "sanity", {}),
    ]
    if sweep and fs == "ext4":
        subjects[4:4] = [(corvel(n), f"/corvel -S -s {n}", {}) for n in SWEEP]
        subjects.insert(-2, ("kernel 5 s", "none", {"EXPIRE": 500, "WRITEBACK": 500}))
    if laptop and fs in fsys.NAMES:
        subjects[-2:-2] = laptop_subjects(fs)
    return subjects


def every_subject(fs):
    subjects = subjects_of(fs, sweep=True, laptop=True)
    return subjects + [(corvel(n), f"/corvel -S -s {n}", {}) for n in INTERVALS
                       if corvel(n) not in (s[0] for s in subjects)]


def subject(fs, name):
    return next(s for s in every_subject(fs) if s[0] == name)


def cost_subjects(fs, sweep, laptop, intervals):
    """The subjects that a cost guest measures on `fs`: every shared one but sanity (which
    syncs once), and corvel at each interval of the spread and worst designs."""
    names = [s[0] for s in subjects_of(fs, sweep, laptop) if s[0] != "sanity"]
    names += [corvel(n) for n in intervals if corvel(n) not in names]
    return [subject(fs, name) for name in names]


ORDER = ["no flusher", "corvel (defaults)", *[corvel(n) for n in INTERVALS], "kernel 1 s",
         *dict.fromkeys(own(fs) for fs in fsys.NAMES), "kernel 5 s", *[s[0] for s in laptop_subjects()],
         "BusyBox loop", "sanity"]


def shared_series(sweep, trials=TRIALS, file_systems=fsys.NAMES, laptop=False, only=None):
    """The shared design's series: (file system, vm.dirty_expire_centisecs, cut range,
    [(subject, trials)]), of the subjects named in `only` where it is given. The long
    expiry (10 minutes) is the steady state of long intervals, where the kernel's own
    tuning has no place. A laptop's subjects set their own expiry: their cuts are the
    default expiry's, the same moments as the rest."""
    series = [(fs, DEFAULT_EXPIRE, CUTS, [(s, trials) for s in subjects_of(fs, sweep, laptop)
                                          if only is None or s[0] in only]) for fs in file_systems]
    if sweep and "ext4" in file_systems:
        long = ["no flusher", "corvel (defaults)", corvel(1), corvel(5), "BusyBox loop", "sanity"]
        series.append(("ext4", 60000, (70, 100), [(s, 3) for s in subjects_of("ext4") if s[0] in long]))
    return series


def worst_at(i, trials):
    """Where the worst design's trial i cuts, in the shortest recent sync's durations after
    the next sync is due: a third of the cuts before it starts (the worst phase), the
    rest spread over the sync, since where in it the data becomes durable is the file
    system's."""
    return round(-0.5 + 1.5 * i / (trials - 1), 3) if trials > 1 else -0.5


def plans_of(seed, series, phase, cost_plans, spans):
    """Every guest to boot, in the order they start: the spread and worst designs first,
    trial by trial on every file system, then the cost guests of corvel -S -s N, then the
    shared design trial by trial with the other cost guests, so that a run stopped early
    has the bounds on every file system and has covered the rest alike. `phase` is [(fs,
    N, spread cuts, worst cuts)]. Each plan is (function, its arguments, (design or
    expire, fs, subject, trial))."""
    rng = random.Random(seed)
    cuts = {}
    for _, expire, (low, high), subjects in series:
        if expire not in cuts:
            most = max(trials for _, trials in subjects)
            cuts[expire] = [round(rng.uniform(low, high), 2) for _ in range(max(most, TRIALS))]
    plans = collections.defaultdict(list)
    for fs, n, spread, worst in phase:
        # Drawn for this file system and interval alone: independent of every other's.
        own_rng = random.Random(f"{seed}-{fs}-{n}")
        for i in range(max(spread, worst)):
            at = round(own_rng.uniform(*phase_cuts(n)), 2)
            if i < spread:
                plans[(0, i)].append((one.trial, (fs, subject(fs, corvel(n)), DEFAULT_EXPIRE, ("at", at)),
                                      ("spread", fs, corvel(n), i)))
            if i < worst:
                plans[(0, i)].append((one.trial, (fs, subject(fs, corvel(n)), DEFAULT_EXPIRE,
                                                  ("worst", WORST_AFTER, worst_at(i, worst))),
                                      ("worst", fs, corvel(n), i)))
    intervals = {corvel(n) for _, n, _, _ in phase}
    for fs, s, i in cost_plans:
        first = s[0] in intervals
        plans[(1 if first else 2, i)].append((one.cost, (fs, s, spans, DEFAULT_EXPIRE), ("cost", fs, s[0], i)))
    for fs, expire, _, subjects in series:
        for s, trials in subjects:
            for i in range(trials):
                plans[(2, i)].append((one.trial, (fs, s, expire, ("at", cuts[expire][i])), (expire, fs, s[0], i)))
    return [plan for key in sorted(plans) for plan in plans[key]]


def key_of(figures):
    """The plan's key (design or expire, fs, subject, trial) that a trial's or cost guest's
    figures came from."""
    if "design" not in figures:
        return ("cost", figures["fs"], figures["subject"], figures["trial"])
    design = figures["design"] if figures["design"] in ("spread", "worst") else figures["expire"]
    return (design, figures["fs"], figures["subject"], figures["trial"])


def run_matrix(jobs, programs, workdir, plans, saved, windows=(), costs=()):
    """The guests, side by side, after the `windows` and `costs` an earlier part of the
    run measured; `saved(windows, costs)` after each. Returns (windows, costs, failures):
    a guest that fails is reported and counted, and the rest go on."""
    windows, costs, failures = list(windows), list(costs), []
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        # A disk's name may hold spaces ("ext4 on SD"); its tools' messages name the image's path.
        futures = {pool.submit(run, programs, workdir / f"{key[0]}-{key[1].replace(' ', '-')}-{key[3]}-{n}", *args): key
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
                figures["design"] = series if series in ("spread", "worst") else "shared"
                windows.append(figures)
                into = "" if figures["into_sync"] is None else f", {figures['into_sync']:.3f} s into a sync"
                said = (f"cut at {figures['cut']:.2f} s{into}, window {figures['window']:.2f} s, repair "
                        f"{figures['repair_status']} {figures['repair']!r}, mount {figures['mount']}, check "
                        f"{figures['check_status']}")
            print(f"[{done}/{len(plans)}] {series}, {fs}, {name}, trial {i}: {said}", file=sys.stderr, flush=True)
            saved(windows, costs)
    return windows, costs, failures


# --- the figures over the trials ------------------------------------------------------------

def summarise(results):
    """The shared design: (fs, expire, subject) -> figures over its trials, with each window
    as a ratio to no flusher's in the same trial, and what the repairs, mounts and checks
    said."""
    shared = [r for r in results if r["design"] == "shared"]
    none = {(r["fs"], r["expire"], r["trial"]): r["window"] for r in shared if r["subject"] == "no flusher"}
    table = {}
    for r in shared:
        table.setdefault((r["fs"], r["expire"], r["subject"]), []).append(r)
    summary = {}
    for key, rows in table.items():
        windows = [r["window"] for r in rows]
        ratios = [r["window"] / none[(r["fs"], r["expire"], r["trial"])] for r in rows
                  if none.get((r["fs"], r["expire"], r["trial"]))]
        summary[key] = {"trials": len(rows), "median": statistics.median(windows), "max": max(windows),
                        "ratio": statistics.median(ratios) if ratios else None,
                        "lost": statistics.median(r["lost"] for r in rows),
                        "corrupt": sum(r["corrupt"] for r in rows),
                        "holes": sum(r["holes_file"] + r["holes_log"] for r in rows),
                        "repaired": sum(r["repair_status"] not in (None, 0) for r in rows),
                        "mount_failed": sum(r["mount"] != "ok" for r in rows),
                        "check_failed": sum(r["check_status"] not in (None, 0) for r in rows),
                        "latest_cut": max(r["cut"] for r in rows),
                        "cuts": f"{min(r['cut'] for r in rows):.0f}-{max(r['cut'] for r in rows):.0f}"}
    return summary


def summarise_phase(results):
    """(fs, N) -> the spread and worst designs' figures of corvel -S -s N: for each design
    its cuts and windows, for the worst those before the next sync was due (the probe's
    estimate: the last return, plus N) and those after; the longest
    sync each trial saw (of every design with corvel -S -s N: median and max over the
    trials), the longest two in a row and the bound they make, N plus those two (corvel
    sleeps N after a sync returns: a record written as one sync starts waits for it, the
    interval and the next; and the newest record the first one kept may be one writer's
    period older); the worst window measured over
    every cut of corvel -S -s N at the default expiry, of any design."""
    summary = {}
    intervals = sorted({r["interval"] for r in results if r["interval"] and r["subject"] == corvel(r["interval"])})
    for fs in fsys.ALL:
        for n in intervals:
            mine = [r for r in results if r["fs"] == fs and r["subject"] == corvel(n)
                    and r["expire"] == DEFAULT_EXPIRE]
            if not mine:
                continue
            s = {"all": len(mine), "worst_window": max(r["window"] for r in mine)}
            for design in ("spread", "worst", "shared"):
                rows = [r for r in mine if r["design"] == design]
                windows = [r["window"] for r in rows]
                s[design] = {"cuts": len(rows), "median": statistics.median(windows) if rows else None,
                             "max": max(windows) if rows else None,
                             "before": [r["window"] for r in rows if r["into_sync"] is not None and r["into_sync"] < 0],
                             "inside": [r["window"] for r in rows if r["into_sync"] is not None and r["into_sync"] >= 0]}
            longest = [r["sync_max"] for r in mine if r["sync_max"] is not None]
            s["sync_max"] = max(longest) if longest else None
            s["sync_max_median"] = statistics.median(longest) if longest else None
            s["sync_median"] = statistics.median(r["sync_median"] for r in mine if r["sync_median"] is not None) \
                if any(r["sync_median"] is not None for r in mine) else None
            pairs = [r["sync_pair_max"] for r in mine if r["sync_pair_max"] is not None]
            s["sync_pair_max"] = max(pairs) if pairs else None
            # The newest record that a sync kept was written up to one writer's period before it.
            s["bound"] = None if s["sync_pair_max"] is None else n + s["sync_pair_max"] + one.RECORD_PERIOD_S
            summary[(fs, n)] = s
    return summary


OUT_OF_ORDER_S = 0.3  # more than one record's period (0.2 s) between the files and the log


def summarise_damage(results):
    """fs -> the damage as the next boot found it, over every cut of every design on it:
    (cuts with it, how much) for holes, record files truncated (anywhere, and before the
    window), copies of zeros, records corrupt; cuts where the files survived less far than the log, or the log less far
    than the files, by more than a record, and by how much at most; cuts the repair
    changed something in (exit status not 0), mounts failed, checks that found a fault."""
    summary = {}
    for fs in fsys.ALL:
        mine = [r for r in results if r["fs"] == fs]
        if not mine:
            continue

        def counted(value):
            values = [value(r) for r in mine]
            return (sum(v > 0 for v in values), sum(values))

        behind = [r["window_file"] - r["window_log"] for r in mine]
        summary[fs] = {"cuts": len(mine), "holes": counted(lambda r: r["holes_file"] + r["holes_log"]),
                       "truncated": counted(lambda r: r["truncated"]),
                       "truncated_before": counted(lambda r: r["truncated_before"]),
                       "zeros": counted(lambda r: r["zeros"]),
                       "corrupt": counted(lambda r: r["corrupt"]),
                       "files_behind": [b for b in behind if b > OUT_OF_ORDER_S],
                       "log_behind": [-b for b in behind if -b > OUT_OF_ORDER_S],
                       "repaired": sum(r["repair_status"] not in (None, 0) for r in mine),
                       "mount_failed": sum(r["mount"] != "ok" for r in mine),
                       "check_failed": sum(r["check_status"] not in (None, 0) for r in mine)}
    return summary


def summarise_cost(costs):
    """(fs, subject) -> the median of each cost figure over its guests, with their range."""
    summary = {}
    for key in dict.fromkeys((c["fs"], c["subject"]) for c in costs):
        rows = [c for c in costs if (c["fs"], c["subject"]) == key]
        summary[key] = {"trials": len(rows)}
        for figure_ in one.COST_FIGURES:
            values = [c[figure_] for c in rows if c[figure_] is not None]
            summary[key][figure_] = statistics.median(values) if values else None
            summary[key][figure_ + "_range"] = (min(values), max(values)) if values else None
    return summary


def ordered(keys, subject_at=-1):
    return sorted(keys, key=lambda k: (fsys.ALL.index(k[0]), *k[1:subject_at],
                                       ORDER.index(k[subject_at]) if k[subject_at] in ORDER else len(ORDER)))


# What a guest takes besides its cut, seconds, as a small run took them (4 side by side on
# a 15-core machine): the boot to the writer's start, and the next boot's repair, read and
# check. A busier machine takes longer.
BOOT_S, READ_S = 5, 10


def estimate(plans, jobs):
    """(boots, hours) for `plans`, `jobs` side by side: each window trial boots twice (the
    cut and the read), a cost guest once; a worst-phase cut waits for three syncs and for
    its moment, the next sync."""
    boots, seconds = 0, 0.0
    for run, args, _ in plans:
        if run is one.cost:
            boots += 1
            seconds += BOOT_S + sum(args[2].values())
            continue
        _, subject_, _, cut = args
        boots += 2
        if cut[0] == "worst":
            n = one.interval_of(subject_[1]) or 1
            seconds += BOOT_S + max(cut[1], 3 * n) + n + READ_S
        else:
            seconds += BOOT_S + cut[1] + READ_S
    return boots, seconds / max(1, jobs) / 3600
