"""The project as a distribution installs it: the staged install of a build, and the Debian
package, made as a user makes it (dpkg-buildpackage in a copy of the source tree, which it
writes its results beside), and the static builds, for small systems and for the guests."""

import hashlib
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import tempfile

from harness import debroot
from harness.mirror import arch
from harness.namespace import private_mounts
from harness.paths import PATH
from harness.process import run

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


def changelog(tree=SOURCE):
    """The version of the newest debian/changelog entry of `tree`, the version's one home,
    and that entry's date in seconds since the epoch, as dpkg-parsechangelog reads them."""
    said = [subprocess.run(["dpkg-parsechangelog", "-l", str(tree / "debian" / "changelog"), "-S", field],
                           capture_output=True, text=True, check=True).stdout.strip()
            for field in ("Version", "Timestamp")]
    return said[0], int(said[1])


PACKAGE_VERSION = changelog()[0]


def staged_install(dest, prefix, build=BUILD, component=None):
    """`build` installed for `prefix` below `dest`: all that a plain install installs, or
    `component` alone (openrc, which a plain install leaves out). Returns the prefix there."""
    chosen = ["--component", component] if component else []
    result = run("cmake", "--install", str(build), "--prefix", prefix, *chosen, env={"DESTDIR": str(dest)})
    assert result.returncode == 0, result.stderr
    return dest / prefix.lstrip("/")


def copy_source(dest):
    """A copy of the source tree at `dest` (which must not exist yet)."""
    shutil.copytree(SOURCE, dest, ignore=not_source(), symlinks=True)
    return dest


def add_changelog_entry(tree, version):
    """A newer entry on top of debian/changelog, as a rebuild for `version` would add; its
    date is the previous newest entry's, so that the timestamps stay the same."""
    changelog = tree / "debian" / "changelog"
    text = changelog.read_text()
    signature = re.search(r"^ -- .*$", text, re.M).group(0)
    changelog.write_text(f"corvel ({version}) unstable; urgency=medium\n\n"
                         f"  * Rebuilt as {version}.\n\n{signature}\n\n{text}")


def debian_package(out, *args, version=None):
    """Builds the package from a copy of the source under `out` with dpkg-buildpackage and
    the given arguments (-b: the binary packages only; none: the source package too), with
    a newer changelog entry for `version` if given. Returns the directory holding the
    results and the build's output."""
    tree = copy_source(out / "corvel")
    if version:
        add_changelog_entry(tree, version)
    env = {"PATH": PATH, "LC_ALL": "C.UTF-8", "HOME": str(out)}
    result = subprocess.run(["dpkg-buildpackage", "-us", "-uc", *args], cwd=tree, env=env,
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    return out, result.stdout + result.stderr


def deb(results, version=PACKAGE_VERSION, package="corvel", target=None):
    """The binary package `package` of `version` for the Debian architecture `target`
    (None: the machine's own) among a build's results."""
    path = results / f"{package}_{version.split(':')[-1]}_{target or arch()}.deb"
    assert path.is_file(), sorted(p.name for p in results.iterdir())
    return path


def lintian(changes):
    """Debian's checker on the packages a .changes file lists: (its status with
    --fail-on error,warning, its error and warning lines, all it printed)."""
    # lintian leaves cache files in its TMPDIR: give it one of its own.
    with tempfile.TemporaryDirectory(prefix="corvel-lintian-") as tmp:
        result = run("lintian", "--fail-on", "error,warning", str(changes), env={"LC_ALL": "C.UTF-8", "TMPDIR": tmp})
    findings = [line for line in result.stdout.splitlines() if re.match(r"[EW]: ", line)]
    return result.returncode, findings, result.stdout + result.stderr


# --- packages for other architectures, built on this machine -----------------------------

# The script that builds the package, as users run it (tools/deb), and what it reads to set
# a machine up for the build: the roots it has set up are named by these.
DEB_SCRIPT = "tools/deb"
DEB_SETUP_READS = ("debian/control", DEB_SCRIPT)


def cross_root(target, then=None):
    """The cached root for `target` in which `tools/deb --tools TARGET` has installed all
    the build needs (then the shell commands `then`, if given), so that `tools/deb TARGET`
    run there again only builds. For the machine's own architecture too."""
    setup = f"sh {DEB_SCRIPT} --tools {shlex.quote(target)}" + (f" && {then}" if then else "")
    return debroot.cross_root(target, setup, {path: (SOURCE / path).read_text() for path in DEB_SETUP_READS})


def in_fresh_root(lower, work, script, trees=None, network=False):
    """The shell `script` run as root in a fresh overlay over the cached root `lower`, made
    in the new directory `work`, with a copy of each source tree of `trees` ({place under
    /build: tree}); with `network`, the machine's resolv.conf for it. The one runner of the
    overlay roots: (the root's /build as the host keeps it once the copy is gone, the
    subprocess result)."""
    top = work / "root"
    top.mkdir(parents=True)
    build = work / "root.upper" / "build"
    build.mkdir(parents=True, exist_ok=True)
    for place, tree in (trees or {}).items():
        shutil.copytree(tree, build / place, ignore=not_source(tree), symlinks=True)
    if network:
        (build.parent / "etc").mkdir(exist_ok=True)
        shutil.copy("/etc/resolv.conf", build.parent / "etc" / "resolv.conf")
    env = {"PATH": PATH, "LC_ALL": "C.UTF-8", "HOME": "/root", "DEBIAN_FRONTEND": "noninteractive"}
    result = subprocess.run([*debroot.entered(top, private_mounts(), lower=lower), "chroot", str(top),
                             "sh", "-c", script], capture_output=True, text=True, env=env)
    return build, result


def cross_build(target, work, elsewhere=None):
    """`tools/deb TARGET`, run as a user runs it, in a fresh copy of the cached root for
    `target` (made in `work`) at the top of a copy of the source, /build/corvel. With
    `elsewhere`, a directory such as /build/somewhere/else, a second copy of the source
    there is then built in the same root, the source package too (`dpkg-buildpackage -a
    TARGET -us -uc`). Returns the root's /build as it stays on the host once the copy is
    gone, and the subprocess result."""
    trees = {"corvel": SOURCE}
    script = f"cd /build/corvel && {DEB_SCRIPT} {shlex.quote(target)}"
    if elsewhere:
        trees[elsewhere.removeprefix("/build/")] = SOURCE
        script += f" && cd {shlex.quote(elsewhere)} && dpkg-buildpackage -a {shlex.quote(target)} -us -uc"
    return in_fresh_root(cross_root(target), work, script, trees, network=True)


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


def cross_deb(target, out):
    """The package for the Debian architecture `target` as tools/deb builds it on this
    machine, copied into the directory `out`: its path. Built in a fresh copy of the
    cached root for `target` and kept beside the roots for this state of the source (and
    of that root), so that only a change makes it again."""
    made = cross_root(target)
    name = f"corvel_{PACKAGE_VERSION.split(':')[-1]}_{target}.deb"
    kept = debroot.CACHE / "debs" / f"{target}-{source_state()}-{made.name}" / name
    with debroot.locked(f"deb-{target}"):
        if not kept.is_file():
            with tempfile.TemporaryDirectory(prefix=f"corvel-cross-{target}-") as work:
                results, result = cross_build(target, pathlib.Path(work))
                if result.returncode != 0 or not (results / name).is_file():
                    raise RuntimeError(f"building for {target}: {(result.stdout + result.stderr)[-3000:]}")
                for old in kept.parent.parent.glob(f"{target}-*"):
                    shutil.rmtree(old)
                kept.parent.mkdir(parents=True)
                shutil.copy2(results / name, kept.with_suffix(".partial"))
                kept.with_suffix(".partial").rename(kept)
    out.mkdir(parents=True, exist_ok=True)
    shutil.copy2(kept, out / name)
    return out / name


# --- static builds: for small systems, and for the guests ---------------------------------

def compiler(target=None):
    """How this machine's compilers build for `target`, a Debian architecture (None: the
    machine's own): the compiler command, and the CMake options that say the same. The one
    place these options are written: the tests, the benchmarks and .ci/run build through
    it (python3 -m harness.build --for ARCH, below)."""
    cxx = os.environ.get("CXX") or "c++"
    if target in (None, arch()):
        return [cxx], []
    if target == "i386":
        return [cxx, "-m32"], ["-DCMAKE_CXX_FLAGS=-m32", "-DCMAKE_EXE_LINKER_FLAGS=-m32"]
    if target == "armhf":
        # The toolchain file names the cross compiler and the cross libraries' root.
        return (["clang++", "--target=arm-linux-gnueabihf"],
                [f"-DCMAKE_TOOLCHAIN_FILE={SOURCE / 'cmake' / 'armhf-clang.cmake'}"])
    raise ValueError(f"no compiler here for {target}")


def static_program(source, out, *flags, target=None):
    """One C++ source file built into a static program (or, with "-c", an object) for
    `target`; a warning fails the build, as it does the project's."""
    cxx, _ = compiler(target)
    result = run(*cxx, "-static", "-O2", "-Wall", "-Wextra", *flags, "-o", str(out), str(source))
    if result.returncode != 0 or "warning:" in result.stderr:
        raise RuntimeError(f"building {source} for {target or arch()}:\n{result.stdout}{result.stderr}")
    return out


def cannot_build_for(target):
    """Why nothing can be built for `target` here (the compiler's first complaint), or None."""
    try:
        with tempfile.TemporaryDirectory(prefix="corvel-probe-") as tmp:
            probe = pathlib.Path(tmp) / "probe.cpp"
            probe.write_text("#include <cstdio>\nint main() { std::puts(\"\"); }\n")
            static_program(probe, pathlib.Path(tmp) / "probe", target=target)
    except (RuntimeError, FileNotFoundError) as e:
        lines = [line for line in str(e).splitlines()[1:] if line.strip()] or [str(e)]
        return lines[0]
    return None


def corvel_build(out, *options, env=None):
    """corvel configured in the build directory `out` with the given cmake options, the
    tests off, and built; a failure or a compiler warning raises. (The program, what
    configuring printed.)"""
    said = ""
    for step in (["cmake", "-S", str(SOURCE), "-B", str(out), "-DBUILD_TESTING=OFF", *options],
                 ["cmake", "--build", str(out), "--target", "corvel"]):
        result = run(*step, env=env)
        if result.returncode != 0 or "warning:" in result.stdout + result.stderr:
            raise RuntimeError(" ".join(step) + "\n" + result.stdout + result.stderr)
        said = said or result.stdout
    return out / "corvel", said


def compiler_env(target=None):
    """The environment for configuring a build for `target`: CXX, the compiler the options
    of compiler(target) go with; a cross build takes its compiler from the toolchain file
    alone."""
    return {"CXX": os.environ.get("CXX") or "c++"} if target in (None, arch(), "i386") else {}


def corvel_for(out, target, *options):
    """corvel for `target` (as compiler() names it) configured with the given cmake options
    in the build directory `out`, the tests off, and built as corvel_build() builds."""
    return corvel_build(out, *compiler(target)[1], *options, env=compiler_env(target))


def static_corvel(out, target=None, link_first=None):
    """The static build of corvel for `target` in the build directory `out`, configured as
    a user would: (the program, what its configuration says it links against: "musl" or
    "glibc"). `link_first`, a source file, is compiled and linked in ahead of the C
    library, so that what it defines stands in for the library's own."""
    _, options = compiler(target)
    if link_first:
        out.mkdir(parents=True, exist_ok=True)
        substitute = static_program(link_first, out / "link-first.o", "-c", target=target)
        linker = [f for f in options if f.startswith("-DCMAKE_EXE_LINKER_FLAGS=")]
        options = [f for f in options if f not in linker]
        base = linker[0].split("=", 1)[1] + " " if linker else ""
        options.append(f"-DCMAKE_EXE_LINKER_FLAGS={base}{substitute}")
    binary, said = corvel_build(out, "-DCORVEL_STATIC=ON", "-DCMAKE_BUILD_TYPE=MinSizeRel", *options,
                                env=compiler_env(target))
    return binary, re.search(r"corvel: static, against (\w+)", said).group(1)


if __name__ == "__main__":
    # python3 -m harness.build [--for ARCH] DIR [cmake options]: for the scripts (bench/run,
    # .ci/run) that build the way the tests do, for the Debian architecture ARCH (i386,
    # armhf; the machine's own without it); prints the program's path. A compiler warning
    # fails it.
    import sys

    args = sys.argv[1:]
    target = None
    if args[:1] == ["--for"]:
        target, args = args[1], args[2:]
    print(corvel_for(pathlib.Path(args[0]), target, *args[1:])[0])
