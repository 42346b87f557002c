"""The data-loss benchmark's tables, in Markdown, from a run's figures: the only place any
document takes a figure of the run from (tests/test_readme_figures.py ties each table,
cell for cell, to the document that carries it). In the order printed:

1. the summary (bench/README.md): each disk at corvel -S -s N for every N the run cut,
   the worst window measured, the bound the longest syncs make, and the cost;
2. the bound (bench/README.md): the spread and worst designs on each file system;
3. the damage (README.md or bench/README.md): what the next boot found, each file system
   apart;
4. every subject on shared cuts (bench/README.md): medians to compare, with the cost;
5. what the repairs, mounts and checks said (bench/README.md);
6. the choice (bench/README.md): each interval's worst case beside what the disk receives,
   a minute and a day, on each disk;
7. a laptop's settings (bench/README.md), where the run has them: the windows on shared
   cuts and what an idle disk receives."""

import collections
import re

from . import fs as fsys
from . import matrix
from . import trial as one


def figure(value, digits=0):
    return "-" if value is None else f"{value:.{digits}f}"


def cuts_max(values):
    return "0" if not values else f"{len(values)}, {max(values):.2f}"


def cost_cell(cost_summary, fs, name, key, digits=0):
    c = cost_summary.get((fs, name))
    return "-" if c is None or c[key] is None else f"{c[key]:.{digits}f}"


def table(header, rows):
    return "\n".join(["| " + " | ".join(header) + " |", "|" + "---|" * len(header),
                      *("| " + " | ".join(map(str, r)) + " |" for r in rows)]) + "\n"


def summary_table(phase, cost_summary):
    rows = []
    for (fs, n), s in sorted(phase.items(), key=lambda item: (fsys.ALL.index(item[0][0]), item[0][1])):
        cuts = f"{s['spread']['cuts']} + {s['worst']['cuts']} + {s['shared']['cuts']}"
        rows.append([fs, f"`corvel -S -s {n}`", figure(s["worst_window"], 2), figure(s["bound"], 2), cuts,
                     cost_cell(cost_summary, fs, matrix.corvel(n), "writes_min"),
                     cost_cell(cost_summary, fs, matrix.corvel(n), "idle_flushes_min")])
    return table(["file system", "flusher", "worst window measured, s", "bound: N + the longest two syncs in a row + a record, s",
                  "cuts: spread + at the worst phase + shared", "write requests / min while writing",
                  "cache flushes / min when idle"], rows)


def bound_table(phase):
    rows = []
    for (fs, n), s in sorted(phase.items(), key=lambda item: (fsys.ALL.index(item[0][0]), item[0][1])):
        sp, wo = s["spread"], s["worst"]
        rows.append([fs, n, sp["cuts"], figure(sp["median"], 2) + " / " + figure(sp["max"], 2), wo["cuts"],
                     figure(wo["median"], 2) + " / " + figure(wo["max"], 2), cuts_max(wo["before"]),
                     cuts_max(wo["inside"]),
                     figure(s["sync_median"], 3), figure(s["sync_max_median"], 3) + " / " + figure(s["sync_max"], 3),
                     figure(s["sync_pair_max"], 3), figure(s["bound"], 2)])
    return table(["file system", "N", "spread cuts", "window, median / max, s", "worst-phase cuts",
                  "window, median / max, s", "of them before the next sync was due: cuts, max window, s",
                  "after it was due: cuts, max window, s", "a sync's duration, median, s", "longest sync a trial saw, median / max, s",
                  "longest two in a row, s", f"bound: N + those two + a record's period ({one.RECORD_PERIOD_S} s), s"], rows)


def damage_table(damage):
    def pair(value):
        return f"{value[0]}, {value[1]}"

    def behind(values):
        return "0" if not values else f"{len(values)}, {max(values):.2f}"

    rows = [[fs, d["cuts"], pair(d["holes"]), pair(d["truncated"]), pair(d["truncated_before"]), pair(d["zeros"]),
             pair(d["corrupt"]),
             behind(d["files_behind"]), behind(d["log_behind"]), d["repaired"], d["mount_failed"], d["check_failed"]]
            for fs, d in damage.items()]
    return table(["file system", "cuts", "holes: cuts, copies", "record files empty or short: cuts, files",
                  "of them before the window: cuts, files",
                  "copies of zeros: cuts, copies", "records corrupt: cuts, records",
                  f"files behind the log by more than {matrix.OUT_OF_ORDER_S} s: cuts, at most s",
                  "the log behind the files: cuts, at most s", "cuts the repair changed",
                  "mounts failed", "checks that found a fault"], rows)


def shared_table(summary, cost_summary):
    rows = []
    for key in matrix.ordered(summary):
        fs, expire, name = key
        s, c = summary[key], cost_summary.get((fs, name)) if expire == matrix.DEFAULT_EXPIRE else None

        def three(prefix):
            return "-" if c is None else ", ".join(figure(c[prefix + k]) for k in ("writes_min", "kb_min", "flushes_min"))

        cpu = "-" if c is None else f"{figure(c['cpu_ms_min'], 1)} / {figure(c['idle_cpu_ms_min'], 1)}"
        rows.append([fs, expire, name, s["trials"], f"{s['median']:.2f}", f"{s['max']:.2f}", f"{s['latest_cut']:.2f}",
                     f"{s['corrupt']} / {s['holes']}", three(""), three("idle_"), cpu])
    return table(["file system", "expire", "subject", "cuts", "window, median, s", "max, s", "latest cut, s",
                  "records corrupt / holes", "write requests, kB, cache flushes / min while writing",
                  "the same when idle", "CPU ms / min, writing / idle"], rows)


MINUTES_A_DAY = 24 * 60


def choice_table(summary, phase, cost_summary):
    """No flusher and corvel at each interval on each disk: the worst case (corvel's bound;
    no flusher's longest shared cut, which is no bound) beside what the disk receives, a
    minute and, at that rate all day, a day: write requests and MB with the writer, cache
    flushes when idle."""
    rows = []
    for fs in fsys.ALL:
        names = [("no flusher", None)] + [(matrix.corvel(n), n) for f, n in sorted(phase) if f == fs]
        for name, n in names:
            c = cost_summary.get((fs, name))
            if n is not None:
                worst = f"{figure(phase[(fs, n)]['bound'], 2)} (bound)"
            elif (fs, matrix.DEFAULT_EXPIRE, name) in summary:
                worst = f"{figure(summary[(fs, matrix.DEFAULT_EXPIRE, name)]['max'], 2)} (longest cut)"
            else:
                continue

            def day(key, scale=1.0, digits=0):
                return "-" if c is None or c[key] is None else f"{c[key] * MINUTES_A_DAY * scale:.{digits}f}"

            rows.append([fs, name, worst, cost_cell(cost_summary, fs, name, "writes_min"),
                         cost_cell(cost_summary, fs, name, "kb_min"), cost_cell(cost_summary, fs, name, "idle_flushes_min"),
                         day("writes_min"), day("kb_min", 1e-3, 1), day("idle_flushes_min")])
    return table(["disk", "subject", "worst case, s", "write requests / min while writing", "kB / min while writing",
                  "cache flushes / min when idle", "a day of writing: write requests", "a day of writing: MB",
                  "a day idle: cache flushes"], rows)


def laptop_table(summary, cost_summary):
    """A laptop's settings, alone and with corvel, beside no flusher at Debian's: the
    windows of the shared cuts (bounded by the cut where longer) and what an idle disk
    receives."""
    laptop = [s[0] for s in matrix.laptop_subjects()]
    rows = []
    for fs, expire, name in matrix.ordered(summary):
        if name not in ("no flusher", *laptop) or expire != matrix.DEFAULT_EXPIRE:
            continue
        s, c = summary[(fs, expire, name)], cost_summary.get((fs, name))
        tuning = next((t for label, t in matrix.LAPTOP_SETTINGS.items() if name.startswith(label)),
                      {"EXPIRE": expire, "WRITEBACK": 500})
        settings = f"{tuning['EXPIRE']} / {tuning['WRITEBACK']} / {tuning.get('LAPTOP', 0)}"

        def cell(key, digits=0):
            return cost_cell(cost_summary, fs, name, key, digits)

        rows.append([fs, name, settings, s["trials"], f"{s['median']:.2f} / {s['max']:.2f}", f"{s['latest_cut']:.2f}",
                     cell("idle_writes_min"), cell("idle_flushes_min"), cell("idle_longest_s", 1),
                     cell("idle_bursts_min", 1), "-" if c is None or c["idle_flushes_min"] is None
                     else f"{c['idle_flushes_min'] * MINUTES_A_DAY:.0f}", cell("writes_min"), cell("kb_min")])
    # No flusher beside them, on the disks that have them.
    rows = [row for row in rows if any(r[0] == row[0] and r[1] in laptop for r in rows)]
    if not rows:
        return ""
    return table(["file system", "subject", "expire / writeback, cs / laptop_mode", "cuts",
                  "window, median / max, s", "latest cut, s", "idle: write requests / min", "idle: cache flushes / min",
                  "idle: the longest span with no request, s", "idle: wake-ups / min (a request after 1 s of none)",
                  "idle: cache flushes a day", "writing: write requests / min", "writing: kB / min"], rows)


def advice_cells(results, costs, subjects):
    """The figure cells of a row of the README's advice, for the subject that row's line
    leaves running on each of its file systems ({fs: subject}): the worst case (for corvel
    -S -s N its bound, for any other subject the longest window of its shared cuts, which is
    no bound) and the cost (write requests a minute while writing, cache flushes a minute
    when idle), each as its least and greatest value over the file systems, with the file
    systems at each end."""
    summary, phase = matrix.summarise(results), matrix.summarise_phase(results)
    cost_summary = matrix.summarise_cost(costs)

    def worst(fs, name):
        # corvel's bound holds whatever the kernel's own writeback: each sync writes all
        # there is. Beside a laptop's settings, the longest cut of its own stands with it.
        n = re.search(r"corvel -S -s (\d+)$", name)
        cut = summary.get((fs, matrix.DEFAULT_EXPIRE, name), {}).get("max")
        if n and (fs, int(n.group(1))) in phase:
            return max(phase[(fs, int(n.group(1)))]["bound"], cut or 0)
        return cut

    def ends(values, digits, unit=""):
        shown = {fs: figure(value, digits) for fs, value in values.items()}
        at = {text: ", ".join(fs for fs in values if shown[fs] == text) for text in shown.values()}
        low, high = (shown[pick(values, key=values.get)] for pick in (min, max))
        return " to ".join(f"{text}{unit} ({at[text]})" for text in dict.fromkeys((low, high)))

    def cost(key, unit=""):
        return ends({fs: cost_summary[(fs, name)][key] for fs, name in subjects.items()}, 0, unit)

    laptop = any(name.startswith(tuple(matrix.LAPTOP_SETTINGS)) for name in subjects.values())
    return (ends({fs: worst(fs, name) for fs, name in subjects.items()}, 2, " s"),
            f"{cost('writes_min')} write requests a minute while writing; "
            f"{cost('idle_flushes_min')} cache flushes a minute when idle"
            + (f"; the idle disk's longest span without a request: {cost('idle_longest_s', ' s')}" if laptop else ""))


def normalised(message):
    """A kernel's or a tool's message with its numbers and identifiers blanked, so that the
    same message from every cut counts as one."""
    return re.sub(r"\b(?:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|[0-9a-f]{6,}|\d+)\b", "#", message)


def said_table(results):
    rows = []
    for fs in fsys.ALL:
        mine = [r for r in results if r["fs"] == fs]
        if not mine:
            continue

        def counted(key):
            values = collections.Counter("none" if r[key] is None else str(r[key]) for r in mine)
            return ", ".join(f"{v} ({n})" for v, n in sorted(values.items()))

        def said(key, skip=()):
            messages = collections.Counter(m for r in mine for m in dict.fromkeys(normalised(r[key]).split(
                "; " if key == "repair" else "|")) if m and not m.startswith(skip) and not re.fullmatch(r"/\S*(?: \(# times\))?", m))
            # A message the summary's length cut short counts as the whole one it begins.
            for cut in [m for m in messages if m.endswith("...")]:
                whole = next((m for m in messages if m != cut and m.startswith(cut[:-3])), None)
                if whole:
                    messages[whole] += messages.pop(cut)
            return "; ".join(f"{m} ({n})" for m, n in messages.most_common()) or "nothing"

        failed = sum(r["mount"] != "ok" for r in mine)
        rows.append([fs, len(mine), counted("repair_status"), said("repair"),
                     f"{failed}; {said('kernel_said', ('EXT4-fs (vda): mounted', 'BTRFS info', 'XFS (vda): Mounting'))}",
                     counted("check_status")])
    return table(["file system", "cuts", "the repair's exit status", "what it said (cuts)",
                  "the mount: failed, what the kernel said (cuts)", "the check's exit status"], rows)


def markdown(results, costs):
    """Every table the documents carry, in the order of this module's list, one blank line
    between them."""
    summary, phase = matrix.summarise(results), matrix.summarise_phase(results)
    damage, cost_summary = matrix.summarise_damage(results), matrix.summarise_cost(costs)
    tables = []
    if phase:
        tables += [summary_table(phase, cost_summary), bound_table(phase)]
    if damage:
        tables.append(damage_table(damage))
    if summary:
        tables.append(shared_table(summary, cost_summary))
    if results:
        tables.append(said_table(results))
    if phase:
        tables.append(choice_table(summary, phase, cost_summary))
    laptop = laptop_table(summary, cost_summary) if summary else ""
    if laptop:
        tables.append(laptop)
    return "\n".join(tables)
