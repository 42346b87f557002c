"""The data-loss benchmark's picture, drawn by gnuplot: on the left each subject's worst
window against the device writes it costs; on the right, for corvel -S -s 1 and -S -s 5,
each cut's window against the time since the sync before it started (the sawtooth: a cut
after a sync returned loses what was written since it started, a cut before it returned
loses one interval more)."""

import subprocess

from . import fs as fsys
from . import matrix

COLOURS = {"ext4": "blue", "xfs": "dark-orange", "btrfs": "forest-green", "f2fs": "magenta", "vfat": "red",
           "ext4 on SD": "skyblue", "vfat on SD": "salmon"}
# Point types a subject: corvel's intervals are joined by a line for each file system.
POINTS = [("corvel -S -s N", 7), ("corvel (defaults)", 13), ("no flusher", 9), ("kernel 1 s", 12),
          ("kernel 1 s + the file system's knob", 5), ("kernel 5 s", 4), ("BusyBox loop", 2)]
DESIGN_POINTS = [("spread", 7, "cuts spread over the phase"), ("worst", 9, "cuts at the worst phase"),
                 ("shared", 6, "shared cuts")]


def point_of(name):
    if name.startswith("corvel -S -s "):
        return 7
    if name.startswith("kernel 1 s + "):
        return 5
    return dict(POINTS).get(name)


def panel_intervals(phase):
    """The intervals whose cuts the picture shows one by one: the shortest, 5 (the
    package's) and the longest of the run's."""
    intervals = sorted({n for _, n in phase})
    return sorted({n for n in intervals if n in (intervals[0], 5, intervals[-1])}) if intervals else []


def plot_choice(results, costs, path):
    """The choice, as the README shows it: on each disk, corvel's bound at each interval (and
    no flusher's longest cut, which is no bound) against the write requests a minute that
    it costs while a program writes, each point named by its interval."""
    summary, phase = matrix.summarise(results), matrix.summarise_phase(results)
    cost_summary = matrix.summarise_cost(costs)
    files, lines = [], []
    for fs in fsys.ALL:
        rows = [(cost_summary[(fs, matrix.corvel(n))]["writes_min"], s["bound"], f"{n} s")
                for (f, n), s in sorted(phase.items()) if f == fs and s["bound"] is not None
                and cost_summary.get((fs, matrix.corvel(n)), {}).get("writes_min") is not None]
        none = summary.get((fs, matrix.DEFAULT_EXPIRE, "no flusher"))
        if none and cost_summary.get((fs, "no flusher"), {}).get("writes_min") is not None:
            rows.append((cost_summary[(fs, "no flusher")]["writes_min"], none["max"], "off"))
        if not rows:
            continue
        data = path.with_suffix(f".{fs.replace(' ', '-')}.choice.dat")
        data.write_text("".join(f"{max(x, 1):.1f} {y:.3f} {label}\n" for x, y, label in sorted(rows, key=lambda r: r[1])))
        files.append(data)
        lines += [f'"{data}" using 1:2 with linespoints pointtype 7 pointsize 1.2 linewidth 2 '
                  f'linecolor "{COLOURS[fs]}" title "{fs}"',
                  f'"{data}" using 1:2:3 with labels offset 0.8,0.6 textcolor "{COLOURS[fs]}" notitle']
    script = f"""
set terminal pngcairo size 900,600 font "DejaVu Sans,10" noenhanced
set output "{path}"
set title "What a power cut can take, against what the disk receives: corvel -S -s N at each N, and no corvel (off)"
set xlabel "device write requests per minute while a program writes (log)"
set ylabel "seconds of writes lost: corvel's bound; off: the longest cut (log)"
set logscale xy
set grid xtics ytics mxtics mytics
set key outside right top box
{"plot " + ", ".join(lines) if lines else "plot NaN notitle"}
"""
    try:
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
    finally:
        for f in files:
            f.unlink()


def plot(results, costs, path):
    """Draws the picture into the PNG `path`."""
    summary, phase = matrix.summarise(results), matrix.summarise_phase(results)
    cost_summary = matrix.summarise_cost(costs)
    expire = matrix.DEFAULT_EXPIRE
    files, left = [], []
    for fs in fsys.ALL:
        points, sweep = [], []
        for (fs_, expire_, name), s in summary.items():
            c = cost_summary.get((fs, name))
            if fs_ != fs or expire_ != expire or c is None or point_of(name) is None:
                continue
            # corvel -S -s N's worst is the worst of every design's cuts.
            n = next((n for f, n in phase if f == fs and name == matrix.corvel(n)), None)
            worst = phase[(fs, n)]["worst_window"] if (fs, n) in phase else s["max"]
            points.append(f'{c["writes_min"]:.1f} {worst:.3f} {point_of(name)}\n')
            if name.startswith("corvel -S -s "):
                sweep.append((c["writes_min"], worst))
        # The intervals that only the spread and worst designs cut.
        for (fs_, n), ph in phase.items():
            c = cost_summary.get((fs, matrix.corvel(n)))
            if fs_ == fs and c is not None and (fs, expire, matrix.corvel(n)) not in summary:
                points.append(f'{c["writes_min"]:.1f} {ph["worst_window"]:.3f} 7\n')
                sweep.append((c["writes_min"], ph["worst_window"]))
        if not points:
            continue
        data = path.with_suffix(f".{fs.replace(' ', '-')}.dat")
        data.write_text("".join(points))
        line = path.with_suffix(f".{fs.replace(' ', '-')}.line.dat")
        line.write_text("".join(f"{x:.1f} {y:.3f}\n" for x, y in sorted(sweep)) or "NaN NaN\n")
        files += [data, line]
        left += [f'"{line}" using 1:2 with lines linewidth 2 linecolor "{COLOURS[fs]}" title "{fs}"',
                 f'"{data}" using 1:2:3 with points pointtype variable pointsize 1.4 linecolor "{COLOURS[fs]}" '
                 'notitle']
    left += [f'NaN with points pointtype {pt} pointsize 1.4 linecolor "black" title "{name}"' for name, pt in POINTS
             if any(point_of(n) == pt for (_, e, n) in summary if e == expire)]
    floor = max((s["max"] for (_, e, n), s in summary.items() if n == "sanity" and e == expire), default=0.2)

    panels = []
    for n in panel_intervals(phase):
        lines = []
        for fs in fsys.ALL:
            rows = [r for r in results if r["fs"] == fs and r["subject"] == matrix.corvel(n)
                    and r["expire"] == expire and r["since_sync"] is not None]
            if not rows:
                continue
            data = path.with_suffix(f".{fs.replace(' ', '-')}.{n}.phase.dat")
            data.write_text("".join(f'{r["since_sync"]:.3f} {r["window"]:.3f} {dict((d, p) for d, p, _ in DESIGN_POINTS)[r["design"]]}\n'
                                    for r in rows))
            files.append(data)
            lines += [f'"{data}" using 1:2:3 with points pointtype variable pointsize 1.2 '
                      f'linecolor "{COLOURS[fs]}" notitle',
                      f'NaN with points pointtype 5 pointsize 1.2 linecolor "{COLOURS[fs]}" title "{fs}"']
        if not lines:
            continue
        lines += ['x with lines dashtype 2 linecolor "gray40" title "window = time since the sync started"',
                  f"x + {n} with lines dashtype 3 linecolor \"gray40\" title \"the same + {n} s (cut before it returned)\""]
        lines += [f'NaN with points pointtype {pt} pointsize 1.2 linecolor "black" title "{label}"'
                  for _, pt, label in DESIGN_POINTS]
        top = max(r["since_sync"] for r in results if r["subject"] == matrix.corvel(n) and r["since_sync"] is not None)
        panels.append(f"""
set title "corvel -S -s {n}: each cut's window against the time since the last sync started"
set xlabel "seconds since the last sync before the cut started"
set ylabel "window, s"
unset logscale
unset arrow
unset label
set xrange [0:{max(top, n) * 1.05:.2f}]
set yrange [0:*]
set key inside left top box
plot {", ".join(lines)}
""")
    script = f"""
set terminal pngcairo size {800 + 640 * len(panels)},640 font "DejaVu Sans,10" noenhanced
set output "{path}"
set multiplot layout 1,{1 + len(panels)}
set title "Worst window against writes (expire {expire} unless tuned)"
set xlabel "device write requests per minute, with the writer at steady state"
set ylabel "window: seconds of writes lost, the worst cut"
set logscale xy
set yrange [0.1:100]
set grid xtics ytics mxtics mytics
set key outside right top box
set arrow from graph 0, first {floor} to graph 1, first {floor} nohead dashtype 2 linecolor "gray40"
set label "method's resolution (sanity's worst)" at graph 0.01, first {floor * 1.12} textcolor "gray40"
{"plot " + ", ".join(left) if left else "plot NaN notitle"}
{"".join(panels)}
unset multiplot
"""
    try:
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
    finally:
        for f in files:
            f.unlink()
