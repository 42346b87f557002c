"""The data-loss benchmark's run file: every window trial and cost guest, then the figures
over them (the shared design's medians and maxima, the bound of corvel -S -s N on each
file system, the damage on each, the cost's medians), rewritten whole after each guest so
that a run stopped early leaves what it measured. Reading it back gives the trials and
guests again; the summaries are worked out anew from them."""

import csv
import pathlib

from . import fs as fsys
from . import matrix
from . import trial as one

HEADER = ["kind", "design", "fs", "expire", "subject", "trial", "cut_s", "window_s", "window_file_s", "window_log_s",
          "ratio_to_no_flusher", "written", "lost", "corrupt", "holes_file", "holes_log", "truncated", "truncated_before",
          "zeros", "probe", "interval_s", "syncs", "sync_median_s", "sync_max_s", "sync_pair_max_s",
          "since_sync_s", "into_sync_s", "aimed_s",
          "repair_status", "repair", "mount", "kernel_said", "check_status", "check",
          *one.COST_FIGURES, "cuts", "bound_s", "files_behind_cuts", "files_behind_max_s", "log_behind_cuts",
          "log_behind_max_s", "repaired_cuts", "mount_failed_cuts", "check_failed_cuts",
          "dirty_expire_cs", "dirty_writeback_cs", "mount_options", "sysctl", "fs_sysfs", "cost_spans_s", "kernel",
          "disk_mb", "block_size", "qemu_cache", "seed", "laptop_mode", "qemu_drive"]
SECONDS = ("cut", "window", "window_file", "window_log", "sync_median", "sync_max", "sync_pair_max", "since_sync",
           "into_sync", "aimed")
COUNTS = ("written", "lost", "corrupt", "holes_file", "holes_log", "truncated", "truncated_before", "zeros", "syncs")


def tuned(t):
    return {"dirty_expire_cs": t["EXPIRE"], "dirty_writeback_cs": t["WRITEBACK"] or "default",
            "mount_options": t["MOUNT_OPTIONS"] or "defaults", "sysctl": t["SYSCTL"], "fs_sysfs": t["FS_SYSFS"],
            "laptop_mode": t["LAPTOP"]}


def drive(fs):
    """qemu's options for the disk besides its image and cache: a slow disk's throttling."""
    return " ".join(fsys.FILE_SYSTEMS[fs].drive)


def seconds(value, digits=3):
    return "" if value is None else f"{value:.{digits}f}"


def write(path, results, costs, release, seed, spans):
    """Every window trial and cost guest, then the summaries, in one file."""
    summary, phase = matrix.summarise(results), matrix.summarise_phase(results)
    damage, cost_summary = matrix.summarise_damage(results), matrix.summarise_cost(costs)
    spans_text = " ".join(f"{k.lower()}={v}" for k, v in spans.items())

    def row(**fields):
        return [fields.get(k, "") for k in HEADER]

    def costs_of(c):
        return {k: seconds(c[k], 2) for k in one.COST_FIGURES}

    def status(value):
        return "none" if value is None else value

    common = {"kernel": release, "disk_mb": fsys.DISK_MB, "seed": seed}
    partial = pathlib.Path(f"{path}.partial")
    with open(partial, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(HEADER)
        none = {(r["fs"], r["expire"], r["trial"]): r["window"] for r in results
                if r["subject"] == "no flusher" and r["design"] == "shared"}
        tunings = {}
        for r in sorted(results, key=lambda r: (r["design"], r["fs"], r["expire"], r["subject"], r["trial"])):
            base = none.get((r["fs"], r["expire"], r["trial"])) if r["design"] == "shared" else None
            tunings[(r["fs"], r["expire"], r["subject"])] = r["tuning"]
            out.writerow(row(kind="trial", design=r["design"], fs=r["fs"], expire=r["expire"], subject=r["subject"],
                             trial=r["trial"], **{f"{k}_s": seconds(r[k]) for k in SECONDS},
                             ratio_to_no_flusher=f"{r['window'] / base:.4f}" if base else "",
                             **{k: r[k] for k in COUNTS}, probe=r["probe"], interval_s=r["interval"] or "",
                             repair_status=status(r["repair_status"]), repair=r["repair"], mount=r["mount"],
                             kernel_said=r["kernel_said"], check_status=status(r["check_status"]), check=r["check"],
                             **tuned(r["tuning"]), block_size=r["block_size"], qemu_cache=one.CACHE_MODE,
                             qemu_drive=drive(r["fs"]), **common))
        for c in sorted(costs, key=lambda c: (c["fs"], c["subject"], c["trial"])):
            out.writerow(row(kind="cost", fs=c["fs"], expire=c["tuning"]["EXPIRE"], subject=c["subject"],
                             trial=c["trial"], **costs_of(c), **tuned(c["tuning"]), cost_spans_s=spans_text,
                             qemu_cache=one.COST_CACHE_MODE, qemu_drive=drive(c["fs"]), **common))
        for (fs, expire, name), s in sorted(summary.items()):
            t = tuned(tunings[(fs, expire, name)])
            out.writerow(row(kind="median", design="shared", fs=fs, expire=expire, subject=name, cuts=s["trials"],
                             window_s=seconds(s["median"]),
                             ratio_to_no_flusher="" if s["ratio"] is None else f"{s['ratio']:.4f}",
                             lost=s["lost"], corrupt=s["corrupt"], **t, qemu_cache=one.CACHE_MODE, **common))
            out.writerow(row(kind="max", design="shared", fs=fs, expire=expire, subject=name, cuts=s["trials"],
                             window_s=seconds(s["max"]), cut_s=seconds(s["latest_cut"]), **t,
                             qemu_cache=one.CACHE_MODE, **common))
        for (fs, n), s in sorted(phase.items()):
            out.writerow(row(kind="bound", fs=fs, expire=matrix.DEFAULT_EXPIRE, subject=matrix.corvel(n),
                             interval_s=n, cuts=s["all"], window_s=seconds(s["worst_window"]),
                             sync_median_s=seconds(s["sync_median"]), sync_max_s=seconds(s["sync_max"]),
                             sync_pair_max_s=seconds(s["sync_pair_max"]),
                             bound_s=seconds(s["bound"]), qemu_cache=one.CACHE_MODE, **common))
        for fs, d in damage.items():
            out.writerow(row(kind="damage", fs=fs, cuts=d["cuts"], holes_file=d["holes"][1], corrupt=d["corrupt"][1],
                             truncated=d["truncated"][1], truncated_before=d["truncated_before"][1], zeros=d["zeros"][1],
                             files_behind_cuts=len(d["files_behind"]),
                             files_behind_max_s=seconds(max(d["files_behind"], default=None)),
                             log_behind_cuts=len(d["log_behind"]),
                             log_behind_max_s=seconds(max(d["log_behind"], default=None)),
                             repaired_cuts=d["repaired"], mount_failed_cuts=d["mount_failed"],
                             check_failed_cuts=d["check_failed"], qemu_cache=one.CACHE_MODE, **common))
        for (fs, name), c in sorted(cost_summary.items()):
            out.writerow(row(kind="cost median", fs=fs, subject=name, cuts=c["trials"], **costs_of(c),
                             cost_spans_s=spans_text, qemu_cache=one.COST_CACHE_MODE, **common))
    partial.replace(path)


def read(path):
    """The window trials and cost guests of an earlier run, as run_matrix returned them,
    with its kernel release, seed and cost spans."""
    results, costs, release, seed, spans = [], [], "?", "?", {}

    def status(value):
        return None if value == "none" else int(value)

    def number(value, kind=float):
        return None if value == "" else kind(value)

    with open(path, newline="") as f:
        for r in csv.DictReader(f):
            if r["kind"] not in ("trial", "cost"):
                continue  # the summaries are worked out again
            t = {"EXPIRE": int(r["dirty_expire_cs"]),
                 "WRITEBACK": "" if r["dirty_writeback_cs"] == "default" else int(r["dirty_writeback_cs"]),
                 "MOUNT_OPTIONS": "" if r["mount_options"] == "defaults" else r["mount_options"],
                 "SYSCTL": r["sysctl"], "FS_SYSFS": r["fs_sysfs"], "LAPTOP": r.get("laptop_mode", "")}
            release, seed = r["kernel"], r["seed"]
            if r["kind"] == "trial":
                results.append({"design": r["design"], "fs": r["fs"], "subject": r["subject"],
                                "expire": int(r["expire"]), "trial": int(r["trial"]),
                                **{k: number(r[f"{k}_s"]) for k in SECONDS}, **{k: int(r[k]) for k in COUNTS},
                                "probe": r["probe"], "interval": number(r["interval_s"], int),
                                "repair_status": status(r["repair_status"]), "repair": r["repair"],
                                "mount": r["mount"], "kernel_said": r["kernel_said"],
                                "check_status": status(r["check_status"]), "check": r["check"],
                                "block_size": r["block_size"], "tuning": t})
            else:
                costs.append({"fs": r["fs"], "subject": r["subject"], "trial": int(r["trial"]), "tuning": t,
                              **{k: number(r.get(k, "")) for k in one.COST_FIGURES}})
                spans = {k.upper(): int(v) for k, v in (kv.split("=") for kv in r["cost_spans_s"].split())}
    return results, costs, release, seed, spans
