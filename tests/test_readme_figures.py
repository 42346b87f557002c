"""The data-loss benchmark's figures stand in the documents only in its tables, and those
are the committed run's, cell for cell: what `python3 -m bench.dataloss --from-csv
bench/dataloss.csv --markdown` prints from it, each table whole in README.md or
bench/README.md, and the figures of the README's advice, row by row, for what the row's
line leaves running. Elsewhere (their prose, corvel(8), the options file) the documents
say what the figures mean and point to the tables, so that a new run means new tables,
not a hunt through sentences."""

import itertools
import re
import subprocess
import sys

import pytest

from bench.dataloss import fs as fsys
from bench.dataloss import matrix, runfile
from bench.dataloss import tables as run_tables
from harness.source import SOURCE

TABLES_IN = ("README.md", "bench/README.md")
PROSE_IN = ("README.md", "bench/README.md", "dist/corvel.8.in", "dist/corvel.default")
# A measured figure written out: seconds to the hundredth (the windows and syncs), or a
# count or an amount a minute (the cost). Settings of the method (every 200 ms, cuts 21 to
# 54 s after the start, 3 guests a subject) are not measurements and do not match.
FIGURE_IN_PROSE = re.compile("|".join([
    r"\b\d+\.\d\d\s?s\b",
    r"\b\d+(?:\.\d+)? (?:(?:cache |empty )?flushes |write requests |writes |requests |[kM]B )?(?:a|per) minute\b",
]))


def tables_of_the_run():
    return subprocess.run(
        [sys.executable, "-m", "bench.dataloss", "--from-csv", str(SOURCE / "bench" / "dataloss.csv"),
         "--markdown"], capture_output=True, text=True, check=True, cwd=SOURCE).stdout


def test_the_documents_tables_are_the_committed_runs():
    tables = tables_of_the_run()
    documents = {name: (SOURCE / name).read_text() for name in TABLES_IN}
    assert tables.strip(), "the committed run prints no table"
    for table in tables.strip().split("\n\n"):
        if any(table in text for text in documents.values()):
            continue
        # Name the rows that differ: those are what to mend.
        rows = {row for text in documents.values() for row in text.splitlines()}
        missing = [row for row in table.splitlines() if row not in rows]
        raise AssertionError("a table of the run that neither document has whole; its rows that neither has:\n"
                             + "\n".join(missing or table.splitlines()[:1]))


ADVICE_HEADER = "| the kind of machine | the line to type | the worst case measured | the cost |"


def advice_rows():
    """The README's rows of advice: (line number, [machine, line, worst case, cost])."""
    lines = (SOURCE / "README.md").read_text().splitlines()
    assert ADVICE_HEADER in lines, f"README.md has no table headed {ADVICE_HEADER!r}"
    first = lines.index(ADVICE_HEADER) + 2
    rows = itertools.takewhile(lambda row: row.startswith("|"), lines[first:])
    return [(first + 1 + i, [cell.strip() for cell in row.strip()[1:-1].split("|")]) for i, row in enumerate(rows)]


def subjects_of(machine, line):
    """{disk: subject of the run} for what a row's line leaves running on each disk its
    machine names: the SD card's where it names an SD card, else those in memory; the file
    systems it names (all where it names none). A laptop's row names its tool, whose
    settings the subject runs with."""
    disks = fsys.SLOW if "SD card" in machine else fsys.NAMES
    file_systems = [fs for fs in disks if re.search(rf"\b{fs.split()[0]}\b", machine)] or list(disks)
    tool = next((tool for tool in matrix.LAPTOP_SETTINGS if tool in machine), None)
    if "disable --now corvel" in line:
        # The kiosk's settings: the kernel's writeback and the file system's own commit at a second.
        alone = tool or "no flusher"
        return {fs: matrix.own(fs) if "kiosk" in line else alone for fs in file_systems}
    interval = re.search(r"-S -s (\d+)", line)
    assert interval, f"a row's line that names no subject of the run: {line!r}"
    name = matrix.corvel(int(interval.group(1)))
    return {fs: f"{tool} + {name}" if tool else name for fs in file_systems}


def test_the_readmes_advice_gives_the_committed_runs_figures():
    results, costs, *_ = runfile.read(SOURCE / "bench" / "dataloss.csv")
    rows = advice_rows()
    assert rows, "the README's advice has no row"
    wrong = []
    for number, cells in rows:
        assert len(cells) == 4, f"README.md:{number}: {len(cells)} cells, not 4"
        machine, line, *figures = cells
        expected = list(run_tables.advice_cells(results, costs, subjects_of(machine, line)))
        if figures != expected:
            wrong.append(f"README.md:{number}: should read\n| {machine} | {line} | {' | '.join(expected)} |")
    assert not wrong, "the advice's figures are not the committed run's:\n" + "\n".join(wrong)


def prose(text):
    """The lines of a document that are neither a table's row nor in a code block."""
    in_code = False
    for number, line in enumerate(text.splitlines(), 1):
        if line.startswith("```"):
            in_code = not in_code
        elif not in_code and not line.lstrip().startswith("|") and not line.startswith("    "):
            yield number, line


@pytest.mark.parametrize("name", PROSE_IN)
def test_no_measured_figure_stands_in_prose(name):
    # A sentence that wraps between a figure and its unit is joined to the next first.
    lines = list(prose((SOURCE / name).read_text()))
    found = [f"{name}:{number}: {match.group(0)!r} in {line.strip()!r}"
             for (number, line), (_, following) in zip(lines, lines[1:] + [(0, "")])
             for match in FIGURE_IN_PROSE.finditer(line + " " + following.lstrip())
             if match.start() < len(line)]
    assert not found, ("figures of the run written in prose; the tables of "
                       "`python3 -m bench.dataloss --from-csv bench/dataloss.csv --markdown` carry them:\n" + "\n".join(found))
