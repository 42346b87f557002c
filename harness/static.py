"""corvel's static builds for boards and systems without Debian's packages (BusyBox init,
other distributions), made on any Debian 12 amd64 machine as root, as a release makes its
own (harness.release.static_build): each in a fresh copy of the harness's cached root for
its architecture, so that nothing is added to the machine's dpkg or apt.

    tools/static-builds OUTDIR [ARCH ...]

OUTDIR (new) gets corvel-VERSION-ARCH for each ARCH (all of harness.release.ARCHES
without any) and their checksums, SHA256SUMS. The first run for an architecture makes its
root (debootstrap from the machine's mirror); later runs only build."""

import argparse
import concurrent.futures
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

from harness import release
from harness.compilers import PROGRAM_FLAGS, root_compiler
from harness.process import is_root
from harness.source import SOURCE, changelog


def cannot_build():
    """Why no static build can be made on this machine (what it lacks), or None."""
    if not is_root:
        return "root (the builds run chrooted in roots of their own)"
    missing = [t for t in ("debootstrap", "chroot", "unshare") if shutil.which(t) is None]
    return ", ".join(missing) or None


def make(out, arches, source=SOURCE):
    """The static builds of the tree `source` for `arches` in the new directory `out`,
    with SHA256SUMS: {architecture: path}."""
    source = pathlib.Path(source).resolve()
    out = pathlib.Path(out)
    version = changelog(source)[0]
    if out.exists():
        raise release.Refused(f"{out} exists: remove it, or name a new directory")
    out.mkdir(parents=True)
    with tempfile.TemporaryDirectory(prefix="corvel-static-") as tmp:
        with concurrent.futures.ThreadPoolExecutor(len(arches)) as pool:
            jobs = {t: pool.submit(release.static_build, t, source, pathlib.Path(tmp) / t) for t in arches}
            release.put_static(out, {t: job.result() for t, job in jobs.items()}, version)
    return {t: out / release.static_name(version, t) for t in arches}


def program(target, cpp, out, work):
    """The one C++ file `cpp` built into the static program `out` for `target` by its
    root's compiler, as the static build is, in a fresh copy of that root (in the new
    directory `work`): for the programs a guest runs beside it. A warning fails it."""
    inside = work / "root.upper" / "build"
    inside.mkdir(parents=True)
    shutil.copy(cpp, inside / cpp.name)
    script = f"cd /build && {root_compiler(target)} {' '.join(PROGRAM_FLAGS)} -o program {cpp.name}"
    shutil.copy(release.in_fresh_root(release.build_root(target), work, script) / "program", out)
    return out


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out", help="where the builds go (must not exist)")
    parser.add_argument("arch", nargs="*", help=f"of {', '.join(release.ARCHES)} (default: all)")
    release.one_line_errors(parser)
    args = parser.parse_args(argv)
    unknown = [a for a in args.arch if a not in release.ARCHES]
    if unknown:
        parser.error(f"no static build for {', '.join(unknown)}: choose from {', '.join(release.ARCHES)}")
    lacking = cannot_build()
    if lacking:
        print(f"static-builds: needs {lacking}", file=sys.stderr)
        return 1
    started = time.monotonic()
    try:
        made = make(args.out, tuple(dict.fromkeys(args.arch or release.ARCHES)))
    except (RuntimeError, OSError, subprocess.CalledProcessError) as e:
        print(f"static-builds: {release.refusal(pathlib.Path(args.out), e)}", file=sys.stderr)
        return 1
    print(f"static builds made in {time.monotonic() - started:.0f} s:")
    for path in [*made.values(), pathlib.Path(args.out) / "SHA256SUMS"]:
        print(f"  {path.stat().st_size:>9}  {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
