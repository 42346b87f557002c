"""The data-loss benchmark's tables in README.md and bench/README.md are the committed run's
figures, cell for cell: what `bench/dataloss.py --from-csv bench/dataloss.csv --markdown`
prints from it, each table whole in one of the two."""

import os
import subprocess
import sys

from harness.build import SOURCE


def test_the_documents_tables_are_the_committed_runs():
    tables = subprocess.run(
        [sys.executable, str(SOURCE / "bench" / "dataloss.py"), "--from-csv", str(SOURCE / "bench" / "dataloss.csv"),
         "--markdown"], capture_output=True, text=True, check=True,
        env={**os.environ, "PYTHONPATH": str(SOURCE)}).stdout
    documents = {name: (SOURCE / name).read_text() for name in ("README.md", "bench/README.md")}
    for table in tables.strip().split("\n\n"):
        if any(table in text for text in documents.values()):
            continue
        # Name the rows that differ: those are what to mend.
        rows = {row for text in documents.values() for row in text.splitlines()}
        missing = [row for row in table.splitlines() if row not in rows]
        raise AssertionError("a table of the run that neither document has whole; its rows that neither has:\n"
                             + "\n".join(missing or table.splitlines()[:1]))
