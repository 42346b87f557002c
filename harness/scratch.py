"""Directories of a run's own."""

import contextlib
import os
import pathlib
import shutil
import tempfile


@contextlib.contextmanager
def scratch_dir(prefix="corvel-work-"):
    """A directory of the caller's own that anyone may enter (for runs as nobody), removed
    with everything in it at the end."""
    tmp = tempfile.mkdtemp(prefix=prefix)
    os.chmod(tmp, 0o755)
    try:
        yield pathlib.Path(tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
