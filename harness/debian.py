"""Debian packages for the guests, fetched with apt under a private configuration of their
own (sources list, package lists, cache), so that the machine's apt set-up is never read
for anything but the mirror and never written. Downloads are kept between runs."""

import fcntl
import os
import pathlib
import re
import subprocess
import time

from harness.mirror import KEYRING, machine_mirror

CACHE = pathlib.Path(os.environ.get("CORVEL_VM_CACHE") or
                     pathlib.Path(os.environ.get("XDG_CACHE_HOME") or pathlib.Path.home() / ".cache") / "corvel-vm")


class Apt:
    """apt for one suite and architecture, under its own directory in the cache."""

    def __init__(self, suite, arch):
        self.suite, self.arch = suite, arch
        self.root = CACHE / "apt" / f"{suite}-{arch}"
        self.debs = CACHE / "debs"

    def options(self):
        r = self.root
        return ["-o", f"Dir::Etc::sourcelist={r}/sources.list", "-o", "Dir::Etc::sourceparts=-",
                "-o", f"Dir::Etc::preferences={r}/preferences", "-o", "Dir::Etc::preferencesparts=-",
                "-o", f"Dir::State={r}/state", "-o", f"Dir::State::status={r}/state/status",
                "-o", f"Dir::Cache={r}/cache", "-o", f"APT::Architecture={self.arch}",
                "-o", f"APT::Architectures={self.arch}", "-o", "APT::Sandbox::User=root",
                "-o", "Acquire::Languages=none", "-o", "Debug::NoLocking=1", "-q"]

    def update(self):
        """Fetches the package lists unless they are less than a day old."""
        lists = self.root / "state" / "lists"
        stamp = self.root / "updated"
        if stamp.exists() and os.path.getmtime(stamp) > os.path.getmtime(self.root / "sources.list") \
                and os.path.getmtime(stamp) + 86400 > time.time():
            return
        lists.mkdir(parents=True, exist_ok=True)
        (lists / "partial").mkdir(exist_ok=True)
        (self.root / "cache" / "archives" / "partial").mkdir(parents=True, exist_ok=True)
        (self.root / "state" / "status").touch()
        (self.root / "preferences").touch()
        subprocess.run(["apt-get", *self.options(), "update"], check=True, capture_output=True)
        stamp.touch()

    def configure(self):
        self.root.mkdir(parents=True, exist_ok=True)
        line = f"deb [arch={self.arch} signed-by={KEYRING}] {machine_mirror()} {self.suite} main\n"
        sources = self.root / "sources.list"
        if not sources.exists() or sources.read_text() != line:
            sources.write_text(line)

    def newest(self, pattern):
        """The newest version of the newest package whose name matches `pattern` (a
        regular expression, anchored): the ABI number in kernel package names drifts."""
        out = subprocess.run(["apt-cache", *self.options(), "search", "--names-only", pattern],
                             check=True, capture_output=True, text=True).stdout
        names = [line.split(" - ")[0] for line in out.splitlines()]
        names = [n for n in names if re.fullmatch(pattern.strip("^$"), n)]
        if not names:
            raise RuntimeError(f"no package matches {pattern} in {self.suite}/{self.arch}")
        return max(names, key=version_key)

    def download(self, name):
        """The .deb of `name` in this suite, downloaded once."""
        show = subprocess.run(["apt-cache", *self.options(), "show", "--no-all-versions", name],
                              check=True, capture_output=True, text=True).stdout
        version = re.search(r"^Version: (.*)$", show, re.M).group(1)
        where = self.debs / f"{name}_{version.replace(':', '%3a')}_{self.arch}"
        debs = sorted(where.glob("*.deb")) if where.is_dir() else []
        if not debs:
            where.mkdir(parents=True, exist_ok=True)
            subprocess.run(["apt-get", *self.options(), "download", f"{name}={version}"], check=True,
                           capture_output=True, cwd=where)
            debs = sorted(where.glob("*.deb"))
        return debs[0], where.name


def version_key(name):
    return [int(n) for n in re.findall(r"\d+", name)]


def fetch(suite, arch, pattern):
    """Finds the newest package matching `pattern` in suite/arch and unpacks it under the
    cache; returns the directory it was unpacked into. Runs that share the cache wait for
    each other."""
    CACHE.mkdir(parents=True, exist_ok=True)
    with open(CACHE / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        apt = Apt(suite, arch)
        apt.configure()
        apt.update()
        deb, label = apt.download(apt.newest(pattern))
        tree = CACHE / "unpacked" / label
        if not tree.exists():
            partial = tree.with_name(tree.name + ".partial")
            subprocess.run(["rm", "-rf", str(partial)], check=True)
            partial.mkdir(parents=True)
            subprocess.run(["dpkg-deb", "--extract", str(deb), str(partial)], check=True)
            partial.rename(tree)
        return tree
