"""The source tree and its builds' places: the tree (CORVEL_SOURCE, else the one this file
is in), its build directory (CORVEL_BUILD), the daemon and the options checker under test
(CORVEL, CORVEL_CHECKER); what of the tree is source; and its version, from the newest
debian/changelog entry."""

import hashlib
import os
import pathlib
import shutil
import subprocess

SOURCE = pathlib.Path(os.environ.get("CORVEL_SOURCE") or pathlib.Path(__file__).resolve().parent.parent)
BUILD = pathlib.Path(os.environ.get("CORVEL_BUILD") or SOURCE / "build")
BINARY = pathlib.Path(os.environ.get("CORVEL") or BUILD / "corvel")  # the daemon under test
CHECKER = pathlib.Path(os.environ.get("CORVEL_CHECKER") or BUILD / "check-options")  # the options checker


def not_source(top=SOURCE):
    """What is not source in the tree at `top`, as shutil.copytree's `ignore`: what git
    would not hold (`git ls-files --cached --others --exclude-standard`: version control,
    and what .gitignore names, such as build directories and what building the package
    leaves in debian/). debian/source/options leaves the same out of the source package (a
    test in tests/test_packaging.py holds it to that). A tree that is not a checkout (a copy
    made here, an archive of a commit) holds only source, and is taken whole."""
    if not (top / ".git").exists():
        return lambda directory, names: set()
    listed = subprocess.run(["git", "-C", str(top), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            capture_output=True, check=True).stdout.decode()
    keep = set()
    for path in filter(None, listed.split("\0")):
        # A file removed but not yet committed is not there to copy.
        if os.path.lexists(top / path):
            keep.update(pathlib.PurePosixPath(path).parents)
            keep.add(pathlib.PurePosixPath(path))

    def ignore(directory, names):
        here = pathlib.PurePosixPath(pathlib.Path(directory).relative_to(top).as_posix())
        return {name for name in names if here / name not in keep}

    return ignore


def copy_source(dest):
    """A copy of the source tree at `dest` (which must not exist yet)."""
    shutil.copytree(SOURCE, dest, ignore=not_source(), symlinks=True)
    return dest


def source_state():
    """A digest of the source tree as a package is built from it (what not_source() leaves)."""
    digest = hashlib.sha256()
    ignore = not_source()
    for top, dirs, files in os.walk(SOURCE):
        ignored = ignore(top, dirs + files)
        dirs[:] = sorted(d for d in dirs if d not in ignored)
        for name in sorted(f for f in files if f not in ignored):
            path = pathlib.Path(top, name)
            digest.update(f"{path.relative_to(SOURCE)}\0{os.access(path, os.X_OK)}\0".encode())
            digest.update(os.readlink(path).encode() if path.is_symlink() else path.read_bytes())
    return digest.hexdigest()[:12]


def changelog_fields(tree, *fields):
    """The fields of the newest debian/changelog entry of `tree`, as dpkg-parsechangelog
    reads them."""
    return [subprocess.run(["dpkg-parsechangelog", "-l", str(tree / "debian" / "changelog"), "-S", field],
                           capture_output=True, text=True, check=True).stdout.strip()
            for field in fields]


def changelog(tree=SOURCE):
    """The version of the newest debian/changelog entry of `tree`, the version's one home,
    and that entry's date in seconds since the epoch."""
    version, timestamp = changelog_fields(tree, "Version", "Timestamp")
    return version, int(timestamp)


PACKAGE_VERSION = changelog()[0]


def signature(maintainer, date):
    """An entry's last line, as debian/changelog writes it."""
    return f" -- {maintainer}  {date}"


def redate_changelog(tree, date):
    """The newest debian/changelog entry of `tree` dated `date` (as the entry writes a
    date: "Fri, 01 Jan 2100 00:00:00 +0000"); nothing else changed."""
    maintainer, was = changelog_fields(tree, "Maintainer", "Date")
    path, signed = tree / "debian" / "changelog", signature(maintainer, was) + "\n"
    text = path.read_text()
    if signed not in text:
        raise ValueError(f"{path}: no line {signed.strip()!r}")
    path.write_text(text.replace(signed, signature(maintainer, date) + "\n", 1))
