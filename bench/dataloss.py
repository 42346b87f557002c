#!/usr/bin/env python3
"""What a power cut costs: the seconds of recently written data lost, with each flusher.

A guest (Debian 12's amd64 kernel under qemu's software emulation, so that its page cache
is its own and nothing on the host can write its data for it) mounts an ext4 disk that
qemu writes through to the image file (cache=writethrough), sets vm.dirty_expire_centisecs,
starts the subject, and runs a writer that writes one 64-byte record every 200 ms to a new
file and appends it to a log file, never syncing. At a time drawn from a seeded generator
(trial i cuts every subject at the same moment) the host kills qemu. A copy of the image
is then repaired by e2fsck, as the next boot would, and read with debugfs: the window is
the cut time less the time of the newest record that is intact with every record before
it. Run as any user; needs qemu-system-x86, e2fsprogs, cpio, apt and, for the picture,
gnuplot."""

import argparse
import concurrent.futures
import csv
import os
import pathlib
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

TOP = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(TOP / "tests" / "vm"))
sys.path.insert(0, str(TOP))  # the shared harness, as bench/run and CTest put it on the path
import guest  # noqa: E402

KERNEL = guest.KERNELS["amd64-6.1"]
CACHE_MODE = "writethrough"
RECORD = struct.Struct("<QQQ40s")
PERIOD = 0.2  # seconds between records

# (name, what the guest runs). "sanity" syncs when the host tells it the cut is due, just
# before the cut: its window is the method's own resolution.
SUBJECTS = [
    ("no flusher", "none"),
    ("corvel (defaults)", "/corvel"),
    ("corvel -S -s 1", "/corvel -S -s 1"),
    ("corvel -S -s 5", "/corvel -S -s 5"),
    ("BusyBox loop", "busybox-loop"),
    ("sanity", "sanity"),
]
# (vm.dirty_expire_centisecs, range of cut times in seconds after the writer starts,
# trials a subject): the second one is the steady state of long intervals.
MATRIX = [(3000, (20, 60), 20), (60000, (70, 100), 5)]
QUICK_SUBJECTS = ["sanity", "no flusher", "corvel -S -s 1", "BusyBox loop"]
QUICK = [(3000, (14, 16), 1)]
# --quick fails only outside these loose bounds (seconds).
QUICK_BOUNDS = {"sanity": (None, 0.5), "corvel -S -s 1": (None, 2.0), "BusyBox loop": (None, 2.0),
                "no flusher": (3.0, None)}


def check_of(seq, mono_ns):
    return ((seq * 0x9E3779B97F4A7C15) ^ mono_ns ^ 0x636F7276656C2121) & (2**64 - 1)


def valid(data, seq):
    """The record's monotonic time in seconds, if `data` is record `seq` intact; else None."""
    if len(data) != RECORD.size:
        return None
    got, mono_ns, check, _ = RECORD.unpack(data)
    return mono_ns / 1e9 if got == seq and check == check_of(seq, mono_ns) else None


# --- set-up -------------------------------------------------------------------------------

def prepare(workdir):
    """The programs every guest runs, built once."""
    programs = {
        "corvel": guest.build_static_corvel(KERNEL.arch, workdir / "build-corvel"),
        "writer": guest.build_static_program(KERNEL.arch, TOP / "bench" / "dataloss_writer.cpp",
                                             workdir / "writer"),
    }
    guest.kernel_tree(KERNEL)
    guest.busybox(KERNEL.arch)
    return programs


# --- one trial ------------------------------------------------------------------------------

def trial(programs, workdir, subject, expire, cut_after):
    """Boots one guest, cuts its power `cut_after` seconds (guest time) after the writer
    starts, and reads what the disk kept. Returns the trial's figures."""
    name, command = subject
    workdir.mkdir(parents=True)
    initrd = guest.initramfs(KERNEL, workdir, programs,
                             {"SCENARIO": "dataloss", "SUBJECT": command, "EXPIRE": str(expire)})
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
    figures = read_disk(disk, workdir, start, cut)
    shutil.rmtree(workdir)
    return {"subject": name, "expire": expire, "cut": cut - start, **figures}


def read_disk(disk, workdir, start, cut):
    after = guest.recovered_copy(disk, workdir / "after.img")
    dump = workdir / "dump"
    dump.mkdir()
    subprocess.run(["debugfs", "-R", f"rdump /r {dump}", str(after)], capture_output=True)
    subprocess.run(["debugfs", "-R", f"dump /log {dump}/log", str(after)], capture_output=True)
    files = dump / "r"
    log = (dump / "log").read_bytes() if (dump / "log").exists() else b""
    written = int((cut - start) / PERIOD) + 1  # records due before the cut
    newest, lost, corrupt, intact_prefix = None, 0, 0, True
    for seq in range(written):
        path = files / f"{seq:08d}"
        data = path.read_bytes() if path.exists() else b""
        in_log = log[seq * RECORD.size:(seq + 1) * RECORD.size]
        mono = valid(data, seq)
        if mono is not None and valid(in_log, seq) is not None:
            if intact_prefix:
                newest = mono
            continue
        intact_prefix = False
        # Corrupt: bytes on the disk, but not the record's (stale or torn). Lost: not on the
        # disk in both places.
        if (data.strip(b"\0") and mono is None) or (in_log.strip(b"\0") and valid(in_log, seq) is None):
            corrupt += 1
        else:
            lost += 1
    block = subprocess.run(["dumpe2fs", "-h", str(after)], capture_output=True, text=True).stdout
    block_size = next((line.split(":")[1].strip() for line in block.splitlines()
                       if line.startswith("Block size:")), "?")
    return {"window": cut - (newest if newest is not None else start), "written": written, "lost": lost,
            "corrupt": corrupt, "block_size": block_size}


# --- the matrix and the report ----------------------------------------------------------------

def run_matrix(opts, programs, workdir, subjects, matrix):
    rng = random.Random(opts.seed)
    plans = []
    for expire, (low, high), trials in matrix:
        for i in range(opts.trials or trials):
            cut = round(rng.uniform(low, high), 2)  # one draw a trial, the same for every subject
            plans += [(s, expire, i, cut) for s in subjects]
    results = []
    with concurrent.futures.ThreadPoolExecutor(opts.jobs) as pool:
        futures = {pool.submit(trial, programs, workdir / f"{expire}-{i}-{n}", s, expire, cut): (s, expire, i)
                   for n, (s, expire, i, cut) in enumerate(plans)}
        for done, future in enumerate(concurrent.futures.as_completed(futures), 1):
            subject, expire, i = futures[future]
            figures = future.result()
            figures["trial"] = i
            results.append(figures)
            print(f"[{done}/{len(plans)}] expire {expire}, {subject[0]}, trial {i}: cut at "
                  f"{figures['cut']:.1f} s, window {figures['window']:.2f} s", file=sys.stderr)
    return results


def summarise(results, release):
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


def print_table(summary, names, release, seed, block_size):
    print(f"\ndata-loss window, seconds (kernel {release}, ext4 block size {block_size}, qemu cache={CACHE_MODE}, "
          f"seed {seed}, {time.strftime('%Y-%m-%d')})\n")
    header = ["expire", "subject", "trials", "cuts, s", "median", "max", "median / no flusher",
              "lost (median)", "corrupt"]
    rows = [header]
    for (expire, subject) in sorted(summary, key=lambda k: (k[0], names.index(k[1]))):
        s = summary[(expire, subject)]
        rows.append([str(expire), subject, str(s["trials"]), s["cuts"], f"{s['median']:.2f}", f"{s['max']:.2f}",
                     "-" if s["ratio"] is None else f"{s['ratio']:.3f}", f"{s['lost']:g}", str(s["corrupt"])])
    widths = [max(len(r[i]) for r in rows) for i in range(len(header))]
    for r in rows:
        print("  ".join(c.ljust(w) if i < 2 else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths))))


def write_csv(path, results, summary, release, seed):
    with open(path, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["kind", "expire", "subject", "trial", "cut_s", "window_s", "ratio_to_no_flusher",
                      "written", "lost", "corrupt", "kernel", "block_size", "qemu_cache", "seed"])
        none = {(r["expire"], r["trial"]): r["window"] for r in results if r["subject"] == "no flusher"}
        for r in sorted(results, key=lambda r: (r["expire"], r["subject"], r["trial"])):
            base = none.get((r["expire"], r["trial"]))
            out.writerow(["trial", r["expire"], r["subject"], r["trial"], f"{r['cut']:.3f}", f"{r['window']:.3f}",
                          f"{r['window'] / base:.4f}" if base else "", r["written"], r["lost"], r["corrupt"],
                          release, r["block_size"], CACHE_MODE, seed])
        for (expire, subject), s in sorted(summary.items()):
            out.writerow(["median", expire, subject, "", "", f"{s['median']:.3f}",
                          "" if s["ratio"] is None else f"{s['ratio']:.4f}", "", s["lost"], s["corrupt"],
                          release, "", CACHE_MODE, seed])


def plot(results, names, path, expire):
    """The windows of each subject at one expiry, drawn by gnuplot (log scale)."""
    data, medians = path.with_suffix(".dat"), path.with_suffix(".medians")
    with open(data, "w") as f, open(medians, "w") as m:
        for i, name in enumerate(names):
            windows = [max(r["window"], 0.01) for r in results if r["subject"] == name and r["expire"] == expire]
            f.writelines(f"{i} {w:.3f}\n" for w in windows)
            m.write(f"{i} {statistics.median(windows):.3f}\n")
    labels = ", ".join(f'"{n}" {i}' for i, n in enumerate(names))
    script = f"""
set terminal pngcairo size 900,480 font "DejaVu Sans,10" noenhanced
set output "{path}"
set title "Data lost at a power cut: each trial, and the median (vm.dirty_expire_centisecs={expire}, cuts 20-60 s)"
set ylabel "window: seconds of writes lost"
set logscale y
set yrange [0.05:100]
set xrange [-0.6:{len(names) - 0.4}]
set xtics ({labels})
set grid ytics
unset key
plot "{data}" using ($1 + (rand(0) - 0.5) * 0.3):2 with points pointtype 7 pointsize 0.8, \
     "{medians}" using 1:2:(0.3) with xerrorbars pointtype -1 linewidth 2 linecolor "black"
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    data.unlink()
    medians.unlink()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="one trial each of sanity, no flusher, corvel -S -s 1 and the BusyBox loop, "
                             "failing only outside loose bounds (for CI)")
    parser.add_argument("--trials", type=int, help="trials a subject and expiry (default: 20 and 5)")
    parser.add_argument("--seed", type=int, default=20261218, help="for the cut times (20261218)")
    parser.add_argument("--jobs", type=int, default=max(1, min(12, (os.cpu_count() or 2) - 2)),
                        help="guests side by side")
    parser.add_argument("--csv", default=str(TOP / "build-bench" / "dataloss.csv"))
    parser.add_argument("--plot", help="also draw the windows at expire 3000 into this PNG (needs gnuplot)")
    opts = parser.parse_args()

    subjects = [s for s in SUBJECTS if not opts.quick or s[0] in QUICK_SUBJECTS]
    names = [s[0] for s in subjects]
    matrix = QUICK if opts.quick else MATRIX
    pathlib.Path(opts.csv).parent.mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="corvel-dataloss-") as tmp:
        workdir = pathlib.Path(tmp)
        programs = prepare(workdir)
        release = guest.kernel_tree(KERNEL)[1].name
        results = run_matrix(opts, programs, workdir, subjects, matrix)
    summary = summarise(results, release)
    block_size = results[0]["block_size"]
    print_table(summary, names, release, opts.seed, block_size)
    write_csv(opts.csv, results, summary, release, opts.seed)
    print(f"\nfigures written to {opts.csv}; {time.monotonic() - started:.0f} s in all")
    if opts.plot:
        plot(results, names, pathlib.Path(opts.plot), 3000)
        print(f"picture drawn in {opts.plot}")
    if opts.quick:
        failed = []
        for name, (low, high) in QUICK_BOUNDS.items():
            window = summary[(3000, name)]["median"]
            if (low is not None and window <= low) or (high is not None and window >= high):
                failed.append(f"{name}: {window:.2f} s")
        if failed:
            sys.exit("dataloss: outside the quick mode's bounds: " + "; ".join(failed))
        print("quick mode: every window within its bounds")


if __name__ == "__main__":
    main()
