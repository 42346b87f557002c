"""The data-loss benchmark's figures stand in the documents only in its tables, and those
are the committed run's, cell for cell: what `bench/dataloss.py --from-csv
bench/dataloss.csv --markdown` prints from it, each table whole in README.md or
bench/README.md. Elsewhere (their prose, corvel(8), the options file) the documents say
what the figures mean and point to the tables, so that a new run means new tables, not a
hunt through sentences."""

import os
import re
import subprocess
import sys

import pytest

from harness.build import SOURCE

TABLES_IN = ("README.md", "bench/README.md")
PROSE_IN = ("README.md", "bench/README.md", "dist/corvel.8.in", "debian/corvel.default")
# A measured figure written out: seconds to the hundredth (the windows and syncs), or a
# count or an amount a minute (the cost). Settings of the method (every 200 ms, cuts 21 to
# 54 s after the start, 3 guests a subject) are not measurements and do not match.
FIGURE_IN_PROSE = re.compile("|".join([
    r"\b\d+\.\d\d\s?s\b",
    r"\b\d+(?:\.\d+)? (?:(?:cache |empty )?flushes |write requests |writes |requests |[kM]B )?(?:a|per) minute\b",
]))


def tables_of_the_run():
    return subprocess.run(
        [sys.executable, str(SOURCE / "bench" / "dataloss.py"), "--from-csv", str(SOURCE / "bench" / "dataloss.csv"),
         "--markdown"], capture_output=True, text=True, check=True,
        env={**os.environ, "PYTHONPATH": str(SOURCE)}).stdout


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
                       "`bench/dataloss.py --from-csv bench/dataloss.csv --markdown` carry them:\n" + "\n".join(found))
