"""One trial of the data-loss benchmark: a guest cut at a chosen moment and a guest that
reads what its disk kept (the window and the damage), or a cost guest (what a subject
costs the disk). Everything a guest does is bench/dataloss_guest.sh's; the records are
bench/dataloss_writer.cpp's, the watch on the flusher bench/dataloss_probe.cpp's."""

import re
import shutil
import statistics
import time

from harness import build, guest
from harness.source import SOURCE

import dataloss_fs as fsys

KERNEL = guest.pc("amd64-6.1", "bookworm", "amd64", r"linux-image-6\.1\.0-[0-9]+-amd64", "qemu-system-x86_64")
SCENARIO = SOURCE / "bench" / "dataloss_guest.sh"
# The writer in the guest, and in the reading guest the reader of what the disk kept of its
# records: their layout, period and check word are the writer's alone.
WRITER = SOURCE / "bench" / "dataloss_writer.cpp"
PROBE = SOURCE / "bench" / "dataloss_probe.cpp"
CACHE_MODE = "writethrough"
COST_CACHE_MODE = "writeback"  # a volatile write cache: the guest sends it flushes
# dataloss_guest.sh's settings, and the init's (SYSCTL, set before the disk is mounted, as
# sysctl.d's are before fstab's mounts: xfs reads its log worker's interval as it mounts).
TUNING = ("EXPIRE", "WRITEBACK", "MOUNT_OPTIONS", "SYSCTL", "FS_SYSFS", "LAPTOP")
COST_FIGURES = ["writes_min", "kb_min", "flushes_min", "cpu_ms_min",
                "idle_writes_min", "idle_kb_min", "idle_flushes_min", "idle_cpu_ms_min",
                "idle_longest_s", "idle_bursts_min"]
# A copy of a record that the reader found intact is its time; anything else is what
# stands in its place (dataloss_writer.cpp).
SHORT = ("empty", "short")  # a record file cut short: truncated
RECORD_PERIOD_S = 0.2  # the writer's, which the window is measured in


def prepare(workdir):
    """The programs every guest runs, built once: corvel, the writer (which reads too) and
    the probe."""
    programs = {
        "corvel": build.static_corvel(workdir / "build-corvel", target=KERNEL.arch)[0],
        "writer": build.static_program(WRITER, workdir / "writer", target=KERNEL.arch),
        "probe": build.static_program(PROBE, workdir / "probe", target=KERNEL.arch),
    }
    guest.kernel_tree(KERNEL)
    guest.busybox(KERNEL.arch)
    return programs


def tuning(subject, expire):
    """What the guest sets for `subject` in the series at `expire`."""
    return {**dict.fromkeys(TUNING, ""), "EXPIRE": expire, **subject[2]}


def interval_of(command):
    """corvel's interval in a subject's command with -S -s N; None for any other."""
    found = re.fullmatch(r"/corvel -S -s (\d+)", command)
    return int(found.group(1)) if found else None


def initramfs(workdir, programs, fs, settings):
    return guest.initramfs(KERNEL, workdir, programs, SCENARIO, settings, fs=fsys.FILE_SYSTEMS[fs].kind,
                           fs_modules=fsys.FILE_SYSTEMS[fs].modules)


def trial(programs, workdir, fs, subject, expire, cut):
    """Boots one guest and cuts its power, then reads what the disk kept. `cut` is ("at",
    seconds after the writer starts, guest time: the host cuts then) or ("worst", seconds
    after which the probe in the guest cuts, and where: that fraction of a sync's duration
    after the start of corvel's next sync, before it where negative). Returns the trial's
    figures."""
    name, command, _ = subject
    how, after, *at = cut
    interval = interval_of(command)
    probe = {} if interval is None else {"PROBE": "worst" if how == "worst" else "watch", "INTERVAL": interval,
                                         "PROBE_AFTER": after, "PROBE_AT": at[0] if at else ""}
    workdir.mkdir(parents=True)
    initrd = initramfs(workdir, programs, fs, {"MODE": "window", "SUBJECT": command, **tuning(subject, expire),
                                               **probe})
    disk = workdir / "disk.img"
    fsys.make_disk(disk, fs)
    state = {"start": None, "last": None, "asked": False}

    def on_report(key, fields, qemu):
        if key == "start":
            state["start"] = state["last"] = (float(fields["mono"]), fields["_host"])
        elif key == "tick" and how == "at":
            state["last"] = (float(fields["mono"]), fields["_host"])
            due = state["start"][0] + after - float(fields["mono"])
            if due <= 1.0 and not state["asked"]:  # before the next tick
                time.sleep(max(0.0, due))
                if command != "sanity":
                    return True
                state["asked"] = True
                qemu.stdin.write(b"cut\n")
                qemu.stdin.flush()
        # The kernel prints the probe's cut on the console as it comes, perhaps amid a line.
        return key == "synced" or CUT_NOW in fields["_"] or key == "cut-now"

    boot = guest.boot(KERNEL, initrd, disk, timeout=after + 120 + 10 * (interval or 0), on_report=on_report,
                      console_input=command == "sanity", cache=CACHE_MODE, drive_options=fsys.FILE_SYSTEMS[fs].drive)
    if boot.report("fail") or state["start"] is None:
        raise RuntimeError(f"{fs}, {name}: the guest failed\n{boot.tail()}")
    start = state["start"][0]
    cut_now = cut_now_of(boot)
    if how == "worst" and not cut_now:
        raise RuntimeError(f"{fs}, {name}: the probe did not cut\n{boot.tail()}")
    if cut_now:
        cut_at = float(cut_now[0]["mono"])  # the guest's own clock as it cut
    else:
        mono, host = state["last"]
        cut_at = mono + (boot.cut_at - host)  # the host's estimate of the guest's clock at the cut
    figures = read_disk(programs, workdir, fs, disk, start, cut_at)
    shutil.rmtree(workdir)
    return {"fs": fs, "subject": name, "expire": expire, "cut": cut_at - start, "tuning": tuning(subject, expire),
            "probe": probe.get("PROBE", ""), "interval": interval, **syncs_of(boot, cut_at), **figures}


CUT_NOW = f"{guest.MARK} cut-now "


def cut_now_of(boot):
    """The probe's cut-now report, as [fields], or []: wherever in a line it stands."""
    return [guest.parse_report(line[line.index(CUT_NOW):])[1] for line in boot.console if CUT_NOW in line][:1]


def syncs_of(boot, cut_at):
    """What the probe saw of corvel's syncs up to the cut: how many returned, the median and
    longest of their durations and the longest two in a row, the time since the last one
    started, and the time into it where it had not returned; where the probe cut, the
    time from the start of the sync that was due (negative: before it) and the moment it
    aimed at."""
    took = [float(f["took"]) for f in boot.report("sync-end")]
    starts = [float(f["mono"]) for f in boot.report("sync-start") if float(f["mono"]) <= cut_at]
    ends = [float(f["mono"]) for f in boot.report("sync-end")]
    # corvel sleeps its interval after each sync returns: a record written as one sync starts
    # may wait for it, the interval and the whole of the next.
    pairs = [a + b for a, b in zip(took, took[1:])]
    figures = {"syncs": len(took), "sync_median": statistics.median(took) if took else None,
               "sync_max": max(took) if took else None, "sync_pair_max": max(pairs) if pairs else None,
               "since_sync": None, "into_sync": None, "aimed": None}
    cut_now = cut_now_of(boot)
    if cut_now:
        # The probe's cut: relative to the sync that was due then (negative: before it).
        figures["into_sync"] = float(cut_now[0]["into"])
        figures["aimed"] = float(cut_now[0]["aimed"])
        figures["since_sync"] = figures["into_sync"] if figures["into_sync"] >= 0 or not starts else cut_at - starts[-1]
    elif starts:
        last = starts[-1]
        figures["since_sync"] = cut_at - last
        if not any(last < end <= cut_at for end in ends):
            figures["into_sync"] = cut_at - last
    return figures


def read_disk(programs, workdir, fs, disk, start, cut):
    """The next boot after a cut at `cut` of a writer that started at `start` (the guest's
    monotonic clock): the file system's repair where the boot runs one, a guest that
    mounts the disk and reads the records due by then, a read-only check of what that
    left. The figures of what was kept."""
    seconds = cut - start
    repair_status, repair_said = fsys.repair(disk, fs)
    initrd = initramfs(workdir, {"writer": programs["writer"]}, fs,
                       {"MODE": "read", "SUBJECT": "none", "READ_SECONDS": f"{seconds:.6f}"})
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
    check_status, check_said = fsys.check(disk, fs)
    figures = records(lines, start, cut) if end else unreadable(seconds)
    return {**figures, "repair_status": repair_status, "repair": repair_said,
            "mount": "failed: " + failed[0]["_"] if failed else "ok",
            "kernel_said": mounted[0].get("kernel", "").strip("|") if mounted else "",
            "check_status": check_status, "check": check_said,
            "block_size": end[0]["block_size"] if end else "?"}


def records(lines, start, cut):
    """The window and the damage from the reader's lines "SEQ FILE LOG" (each copy the
    record's time in nanoseconds where it is intact, else what stands in its place), the
    windows in seconds: in both places, in the files alone, in the log alone. The damage:
    records corrupt (other bytes), holes (a copy lost although the same place kept a later
    record: damage before the window, not its tail), record files truncated (fewer bytes
    than a record; and of them those before the window), copies holding zeros."""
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

    def holes(place):
        column = 1 if place == "file" else 2
        return sum(not row[column].isdigit() and int(row[0]) < last_kept[place] for row in rows)

    return {**{f"window{'' if p == 'both' else '_' + p}": cut - (newest[p] if newest[p] is not None else start)
               for p in newest},
            "written": len(rows), "lost": lost, "corrupt": corrupt, "holes_file": holes("file"),
            "holes_log": holes("log"), "truncated": sum(f in SHORT for _, f, _ in rows),
            "truncated_before": sum(f in SHORT and int(seq) < last_kept["file"] for seq, f, _ in rows),
            "zeros": sum((f == "zeros") + (lg == "zeros") for _, f, lg in rows)}


def unreadable(seconds):
    due = int(seconds / 0.2) + 1
    return {"window": seconds, "window_file": seconds, "window_log": seconds, "written": due, "lost": due,
            "corrupt": 0, "holes_file": 0, "holes_log": 0, "truncated": 0, "truncated_before": 0, "zeros": 0}


def cost(programs, workdir, fs, subject, spans, expire):
    """Boots one guest on a disk with a volatile write cache and returns the subject's cost
    per minute: idle, and with the writer at steady state."""
    name, command, _ = subject
    workdir.mkdir(parents=True)
    initrd = initramfs(workdir, programs, fs, {"MODE": "cost", "SUBJECT": command, **tuning(subject, expire),
                                               **spans})
    disk = workdir / "disk.img"
    fsys.make_disk(disk, fs)
    boot = guest.boot(KERNEL, initrd, disk, timeout=sum(spans.values()) + 180, cache=COST_CACHE_MODE,
                      drive_options=fsys.FILE_SYSTEMS[fs].drive)
    counters = {fields["phase"]: fields for fields in boot.report("counters")}
    idle = boot.report("idle-spans")
    if boot.report("fail") or len(counters) != 4 or not idle:
        raise RuntimeError(f"{fs}, {name}: the cost guest failed\n{boot.tail()}")
    figures = {"fs": fs, "subject": name, "tuning": tuning(subject, expire)}
    for prefix, first, last in (("idle_", "idle-start", "idle-end"), ("", "writer-start", "writer-end")):
        a, b = counters[first], counters[last]
        minutes = (float(b["mono"]) - float(a["mono"])) / 60

        def rate(key, scale=1.0):
            return (int(b[key]) - int(a[key])) * scale / minutes

        figures[prefix + "writes_min"] = rate("writes")
        figures[prefix + "kb_min"] = rate("sectors", 0.5)
        figures[prefix + "flushes_min"] = rate("flushes")
        figures[prefix + "cpu_ms_min"] = None if a["cpu_us"] == "-" else rate("cpu_us", 1e-3)
    # What a disk that sleeps when idle sees of the idle span: the longest time it received
    # nothing, and how often a request woke it (a request after a second of none).
    figures["idle_longest_s"] = float(idle[0]["longest"])
    figures["idle_bursts_min"] = int(idle[0]["bursts"]) / (float(idle[0]["seconds"]) / 60)
    shutil.rmtree(workdir)
    return figures
