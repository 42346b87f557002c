"""A release of corvel, made on any Debian 12 amd64 machine in roots of its own (nothing is
added to the machine's dpkg or apt): the package for each architecture and the source
package, the static builds for boards without Debian with their checksums, and an apt
repository holding the packages, signed by the releaser's key, with the public key and a
deb822 sources file for the machines that install from it.

    tools/release OUTDIR --key KEYID [--url URL] [--gnupghome DIR] [--source TREE] [--arch ARCH ...]

It lives in the harness because the tests make releases with it (tests/test_release.py)
and it builds in the roots the harness already keeps: those tools/deb has set up for each
architecture (harness.rootbuild.cross_root), amd64's with the tools below besides. Every build
runs in a fresh overlay over its cached root, at the same path, so that the same tree
gives the same bytes; the indices' dates are the changelog's (the packages'
SOURCE_DATE_EPOCH). The signatures are the releaser's gpg's, made on this machine, and
carry the moment they were made: they alone differ from one run to the next."""

import argparse
import concurrent.futures
import hashlib
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

from harness import debroot, rootbuild
from harness.compilers import RELEASE_STATIC_OPTIONS, root_options
from harness.mirror import arch
from harness.source import SOURCE, changelog

ARCHES = ("amd64", "arm64", "armhf", "i386")
SUITE = debroot.SUITE
KEYRING = "corvel-archive-keyring.gpg"
KEYRING_PATH = f"/usr/share/keyrings/{KEYRING}"
SOURCES = "corvel.sources"
# Where a board that is handed a copy of the repository keeps it.
DEFAULT_URL = "file:/srv/corvel"
POOL = "pool/main/c/corvel"
# The native root: what tools/deb installs for a PC's build, and what the repository's
# indices are made with; musl for the static build, as on any machine that has it.
NATIVE_EXTRA = "apt-get install -y --no-install-recommends apt-utils musl-tools"
# The last tree of 1.3.0, the release the tests upgrade from.
OLD_COMMIT, OLD_VERSION = "3f93883", "1.3.0"


def native_root():
    return rootbuild.cross_root(arch(), NATIVE_EXTRA)


def build_root(target):
    return native_root() if target == arch() else rootbuild.cross_root(target)


def in_fresh_root(lower, work, script, source=None):
    """The shell `script` run in a fresh overlay over the cached root `lower`, with a copy
    of the tree `source` at /build/corvel; returns the root's /build as the host keeps it."""
    made, result = rootbuild.in_fresh_root(lower, work, script, {"corvel": source} if source else None)
    if result.returncode != 0:
        said = (result.stdout + result.stderr).strip()
        raise RuntimeError(f"in a copy of the root {lower.name}, a step failed with status {result.returncode}: "
                           f"{said.splitlines()[-1] if said else 'it said nothing'}\n{script}\n{said[-4000:]}")
    return made


def static_configure(target):
    """The release's static build's cmake options for `target`, with its root's compiler."""
    return " ".join([*RELEASE_STATIC_OPTIONS, *root_options(target)])


def static_script(target):
    """The commands that make the static build for `target` of the tree at /build/corvel,
    in its root, as /build/static/corvel: the release's and the boards' alike."""
    return (f"cmake -S /build/corvel -B /build/static {static_configure(target)} && "
            f"cmake --build /build/static --target corvel")


def static_build(target, source, work):
    """The static build of the tree `source` for `target` alone (harness.static), made in a
    fresh copy of its root (in the new directory `work`): the program's path."""
    return in_fresh_root(build_root(target), work, static_script(target), source) / "static" / "corvel"


def static_name(version, target):
    return f"corvel-{version.split(':')[-1]}-{target}"


def put_static(out, programs, version):
    """The static builds `programs` ({target: path}) copied into the directory `out` as
    corvel-VERSION-TARGET, with their checksums in SHA256SUMS in the order given."""
    sums = []
    for target, program in programs.items():
        name = static_name(version, target)
        shutil.copy2(program, out / name)
        sums.append(f"{hashlib.sha256((out / name).read_bytes()).hexdigest()}  {name}\n")
    (out / "SHA256SUMS").write_text("".join(sums))


def build_arch(target, source, version, work):
    """The packages for `target` (for the machine's own architecture, the source package
    too) and its static build, made in one fresh copy of its root: {kind: path}."""
    native = target == arch()
    package = "dpkg-buildpackage -us -uc" if native else f"dpkg-buildpackage -a {target} -b -us -uc"
    out = in_fresh_root(build_root(target), work, f"cd /build/corvel && {package} && {static_script(target)}", source)
    upstream = version.split(":")[-1]
    made = {"deb": out / f"corvel_{upstream}_{target}.deb", "static": out / "static" / "corvel"}
    if native:
        made["dsc"] = out / f"corvel_{upstream}.dsc"
        made["tar"] = out / f"corvel_{upstream}.tar.xz"
    return made


def release_fields(arches, date):
    fields = {"Origin": "corvel", "Label": "corvel", "Suite": SUITE, "Codename": SUITE,
              "Architectures": " ".join(arches), "Components": "main",
              "Description": "corvel, the periodic buffer flusher",
              "Date": time.strftime("%a, %d %b %Y %H:%M:%S UTC", time.gmtime(date))}
    return [a for k, v in fields.items() for a in ("-o", f"APT::FTPArchive::Release::{k}={v}")]


def index_repository(repo, arches, date, work):
    """The repository's indices (Packages and Sources, each plain, gzip and xz, and the
    unsigned Release) made by apt-ftparchive in a fresh copy of the native root."""
    dist = f"dists/{SUITE}"
    steps = ["cd /build/repo"]
    for target in arches:
        binary = f"{dist}/main/binary-{target}"
        steps += [f"mkdir -p {binary}", f"apt-ftparchive --arch {target} packages {POOL} > {binary}/Packages"]
    steps += [f"mkdir -p {dist}/main/source", f"apt-ftparchive sources {POOL} > {dist}/main/source/Sources"]
    steps += [f"for f in {dist}/main/*/*; do gzip -9nk $f && xz -9k $f; done",
              f"apt-ftparchive {shlex.join(release_fields(arches, date))} release {dist} > /build/Release",
              f"mv /build/Release {dist}/Release"]
    upper = work / "root.upper" / "build"
    upper.mkdir(parents=True)
    shutil.copytree(repo, upper / "repo")
    done = in_fresh_root(native_root(), work, " && ".join(steps))
    shutil.rmtree(repo)
    shutil.copytree(done / "repo", repo)


def gpg_env(gnupghome):
    return {**os.environ, **({"GNUPGHOME": str(gnupghome)} if gnupghome else {})}


def gpg(gnupghome, *args, tool="gpg", **kw):
    result = subprocess.run([tool, *(("--batch", "--yes") if tool == "gpg" else ()), *args], capture_output=True,
                            env=gpg_env(gnupghome), **kw)
    if result.returncode != 0:
        raise RuntimeError(f"{tool} {' '.join(args)}: {result.stderr.decode(errors='replace')}")
    return result.stdout


# gpg-agent's sockets, and its helpers', which live in the gpg home unless it says otherwise.
# A Unix socket's path holds at most 107 bytes: a home below a deep TMPDIR (a CI system's
# nested workspace) leaves no room for them, and gpg then fails with "No agent running".
SOCKETS = ("S.gpg-agent", "S.gpg-agent.extra", "S.gpg-agent.browser", "S.gpg-agent.ssh", "S.scdaemon",
           "S.dirmngr", "S.keyboxd")
SOCKET_PATH_MAX = 107


def short_sockets(gnupghome):
    """Where the sockets of the gpg home `gnupghome` (None: GNUPGHOME's, or gpg's own) would
    not fit, they are moved where they do: first gpg's own way, a directory below
    /run/user/UID (where the machine has one), else by libassuan's redirection, which gpg and
    its agent follow: each socket's file in the home names the socket's path in a new short
    private directory below /tmp. Returns whether it moved them (end_agent puts them back)."""
    def longest():
        where = gpg(gnupghome, "--list-dirs", "socketdir", tool="gpgconf").decode().strip()
        return pathlib.Path(where), max(len(os.fsencode(f"{where}/{name}")) for name in SOCKETS)
    where, length = longest()
    if length <= SOCKET_PATH_MAX or (where / SOCKETS[0]).is_file():
        return False
    made = subprocess.run(["gpgconf", "--create-socketdir"], capture_output=True, env=gpg_env(gnupghome))
    where, length = longest()
    if made.returncode == 0 and length <= SOCKET_PATH_MAX:
        return True
    short = pathlib.Path(tempfile.mkdtemp(prefix="gpg-", dir="/tmp"))
    for name in SOCKETS:
        if not (where / name).exists():
            (where / name).write_text(f"%Assuan%\nsocket={short}/{name}\n")
    return True


def sign(repo, key, gnupghome):
    """InRelease and Release.gpg beside Release, and the public key for the machines."""
    dist = repo / "dists" / SUITE
    gpg(gnupghome, "--local-user", key, "--clearsign", "-o", str(dist / "InRelease"), str(dist / "Release"))
    gpg(gnupghome, "--local-user", key, "--armor", "--detach-sign", "-o", str(dist / "Release.gpg"),
        str(dist / "Release"))
    public = gpg(gnupghome, "--export-options", "export-minimal", "--export", key)
    if not public:
        raise RuntimeError(f"gpg has no public key {key}")
    (repo / KEYRING).write_bytes(public)


def sources_file(url):
    return (f"Types: deb\nURIs: {url}\nSuites: {SUITE}\nComponents: main\n"
            f"Signed-By: {KEYRING_PATH}\n")


def finish_repository(repo, arches, date, key, gnupghome, url, work):
    """The indices of the packages in `repo`'s pool, signed, with the key and the sources
    file beside them."""
    work.mkdir()
    index_repository(repo, arches, date, work)
    sign(repo, key, gnupghome)
    (repo / SOURCES).write_text(sources_file(url))


def new_key(home, name):
    """A throw-away signing key, for the tests, in the new gpg home `home`: its fingerprint.
    Its agent's sockets are where they fit (short_sockets) until end_agent."""
    home.mkdir(mode=0o700)
    short_sockets(home)
    gpg(home, "--passphrase", "", "--quick-gen-key", f"{name} <{name}@example.org>", "ed25519", "sign", "never")
    listed = gpg(home, "--list-keys", "--with-colons").decode()
    return re.search(r"^fpr:+([0-9A-F]+):", listed, re.M).group(1)


def end_agent(home):
    """Ends the gpg agent that signing started for the gpg home `home` (None: GNUPGHOME's,
    or gpg's own), and takes away what short_sockets made for it."""
    subprocess.run(["gpgconf", "--kill", "gpg-agent"], capture_output=True, env=gpg_env(home))
    # (gpgconf leaves a socket directory that is not below /run/user alone)
    subprocess.run(["gpgconf", "--remove-socketdir"], capture_output=True, env=gpg_env(home))
    where = pathlib.Path(home or gpg(home, "--list-dirs", "homedir", tool="gpgconf").decode().strip())
    for path in (where / name for name in SOCKETS):
        if path.is_file() and path.read_text().startswith("%Assuan%"):
            short = re.search(r"^socket=(.*)/", path.read_text(), re.M).group(1)
            path.unlink()
            shutil.rmtree(short, ignore_errors=True)


def repository_of(debs, repo, key, home, date, work):
    """A repository at `repo` (new) holding the packages `debs` alone, dated `date` and
    signed by `key` in the gpg home `home`, for a `file:` copy at DEFAULT_URL: for a guest
    that is handed a release's repository without a release being made for it."""
    (repo / POOL).mkdir(parents=True)
    for deb in debs:
        shutil.copy2(deb, repo / POOL)
    arches = sorted({deb.stem.rsplit("_", 1)[1] for deb in debs})
    finish_repository(repo, arches, date, key, home, DEFAULT_URL, work)
    return repo


def tree_of(commit, dest):
    """The tree of the commit `commit` of this checkout, at `dest` (new), as git archive
    gives it."""
    dest.mkdir(parents=True)
    archive = subprocess.run(["git", "-C", str(SOURCE), "archive", commit], capture_output=True, check=True)
    subprocess.run(["tar", "-x", "-C", str(dest)], input=archive.stdout, check=True)
    return dest


def old_deb(target, commit, out):
    """The package for `target` built from the tree of `commit` (an earlier release's) in a
    fresh copy of `target`'s root, copied into `out`: its path. Kept beside the roots for
    that commit and root, which never change, so that it is built once."""
    lower = build_root(target)
    kept_dir = debroot.CACHE / "debs" / f"release-{target}-{commit}-{lower.name}"
    with debroot.locked(f"release-deb-{target}"):
        if not kept_dir.is_dir():
            with tempfile.TemporaryDirectory(prefix=f"corvel-old-{target}-") as tmp:
                tree = tree_of(commit, pathlib.Path(tmp) / "tree")
                version = changelog(tree)[0].split(":")[-1]
                package = "dpkg-buildpackage -us -uc -b" + ("" if target == arch() else f" -a {target}")
                made = in_fresh_root(lower, pathlib.Path(tmp) / "work", f"cd /build/corvel && {package}", tree)
                partial = kept_dir.with_name(kept_dir.name + ".partial")
                shutil.rmtree(partial, ignore_errors=True)
                partial.mkdir(parents=True)
                shutil.copy2(made / f"corvel_{version}_{target}.deb", partial)
                (partial / "date").write_text(str(changelog(tree)[1]))
                partial.rename(kept_dir)
    deb = next(kept_dir.glob("*.deb"))
    out.mkdir(parents=True, exist_ok=True)
    shutil.copy2(deb, out / deb.name)
    return out / deb.name, int((kept_dir / "date").read_text())


def guest_repositories(deb, target, commit, work):
    """For a guest of `target` that installs an earlier release and upgrades to this one:
    a repository of `commit`'s package and one of `deb`, signed by one throw-away key,
    made in `work`: their directories."""
    work.mkdir(parents=True)
    home = work / "gnupg"
    key = new_key(home, "corvel-test")
    older, older_date = old_deb(target, commit, work / "old-deb")
    try:
        return (repository_of([older], work / "repo-old", key, home, older_date, work / "index-old"),
                repository_of([deb], work / "repo", key, home, changelog(SOURCE)[1], work / "index"))
    finally:
        end_agent(home)


# The lines that set a machine up from a release's repository, as README.md shows them (a
# test holds it to these): a board handed a copy of the repository at /srv/corvel, and a
# fleet's machine that fetches the key and the sources file from the address FLEET_URL
# stands for.
FLEET_URL = "http://apt.example.lan/corvel"
INSTALL = "apt update && apt install corvel"
BOARD_LINES = ("install -m 644 /srv/corvel/corvel-archive-keyring.gpg /usr/share/keyrings/ && "
               "install -m 644 /srv/corvel/corvel.sources /etc/apt/sources.list.d/", INSTALL)
FLEET_LINES = (f"url={FLEET_URL} && for f in {KEYRING} {SOURCES}; do /usr/lib/apt/apt-helper download-file "
               f"$url/$f /tmp/$f; done && install -m 644 /tmp/{KEYRING} /usr/share/keyrings/ && "
               f"install -m 644 /tmp/{SOURCES} /etc/apt/sources.list.d/", INSTALL)
# A machine's upgrade from a script or a timer: dpkg keeps an edited conffile without asking.
UPGRADE = ("apt-get update && apt-get -y -o Dpkg::Options::=--force-confold upgrade",)


def on_disk(repo, at):
    """The directories and files of `repo` as harness.guest.put_files takes them, at `at`."""
    dirs = [at] + [f"{at}/{p.relative_to(repo)}" for p in sorted(repo.rglob("*")) if p.is_dir()]
    files = [(f"{at}/{p.relative_to(repo)}", p) for p in sorted(repo.rglob("*")) if p.is_file()]
    return dirs, files


def dirty(source):
    """What git says is changed or new in `source`, if it is a checkout ('' if clean)."""
    if not (source / ".git").exists():
        return ""
    return subprocess.run(["git", "-C", str(source), "status", "--porcelain"], capture_output=True, text=True,
                          check=True).stdout


class Refused(RuntimeError):
    """A release that cannot be made, and why, in one line; a longer account (a build's
    output) follows on the lines after it."""


def make(out, key, gnupghome=None, url=DEFAULT_URL, source=SOURCE, arches=ARCHES):
    """The release of the tree `source` in the new directory `out`: `out`/repo (the
    repository, its key and sources file) and `out`/static. Returns {what: path}."""
    source = pathlib.Path(source).resolve()
    out = pathlib.Path(out)
    version, date = changelog(source)
    if date > time.time():
        raise Refused(f"debian/changelog's entry for {version} is dated after now: apt refuses a "
                      f"repository whose Release is dated in the future")
    changed = dirty(source).splitlines()
    if changed:
        raise Refused(f"{source} has {len(changed)} changes git does not hold (the first: "
                      f"{changed[0].strip()}): commit them first")
    if out.exists():
        raise Refused(f"{out} exists: remove it, or name a new directory")
    try:
        gpg(gnupghome, "--list-secret-keys", key)
    except RuntimeError:
        raise Refused(f"gpg holds no secret key {key} to sign with (gpg --list-secret-keys lists those it holds)")
    out.mkdir(parents=True)
    repo, static = out / "repo", out / "static"
    (repo / POOL).mkdir(parents=True)
    static.mkdir()
    with tempfile.TemporaryDirectory(prefix="corvel-release-") as tmp:
        tmp = pathlib.Path(tmp)
        with concurrent.futures.ThreadPoolExecutor(len(arches)) as pool:
            jobs = {t: pool.submit(build_arch, t, source, version, tmp / t) for t in arches}
            made = {t: job.result() for t, job in jobs.items()}
        for target in arches:
            for kind in ("deb", "dsc", "tar"):
                if kind in made[target]:
                    shutil.copy2(made[target][kind], repo / POOL)
        put_static(static, {t: made[t]["static"] for t in arches}, version)
        moved = short_sockets(gnupghome)
        try:
            finish_repository(repo, arches, date, key, gnupghome, url, tmp / "index")
        finally:
            if moved:
                end_agent(gnupghome)
    return {"repository": repo, "key": repo / KEYRING, "sources file": repo / SOURCES,
            "packages and source package": repo / POOL, "static builds": static}


def refusal(out, e):
    """The one line that says why `e` stopped the release into `out`; what more it says is
    kept in out/failed.log, where out was made."""
    first, *more = str(e).splitlines() or [type(e).__name__]
    if more and out.is_dir():
        (out / "failed.log").write_text(str(e) + "\n")
        return f"{first} (the rest: {out / 'failed.log'})"
    return first


def one_line_errors(parser):
    """`parser`'s complaints about the words it is given in one line, the usage named."""
    def error(message):
        parser.exit(2, f"{parser.prog}: {message} (--help gives the usage)\n")
    parser.error = error


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out", help="the release's directory (must not exist)")
    parser.add_argument("--key", required=True, help="the gpg key that signs the repository")
    parser.add_argument("--url", default=DEFAULT_URL,
                        help=f"where the machines find the repository, for its sources file (default {DEFAULT_URL})")
    parser.add_argument("--gnupghome", help="the keys' gpg home (default: GNUPGHOME, or gpg's own)")
    parser.add_argument("--source", default=SOURCE, help="the tree to release (default: this one)")
    parser.add_argument("--arch", action="append", choices=ARCHES, help="only these architectures")
    one_line_errors(parser)
    args = parser.parse_args(argv)
    started = time.monotonic()
    try:
        where = make(args.out, args.key, args.gnupghome, args.url, args.source, tuple(args.arch or ARCHES))
    except (RuntimeError, OSError, subprocess.CalledProcessError) as e:
        print(f"release: {refusal(pathlib.Path(args.out), e)}", file=sys.stderr)
        return 1
    print(f"release made in {time.monotonic() - started:.0f} s:")
    for what, path in where.items():
        print(f"  {what}: {path}")
    for path in sorted(p for p in pathlib.Path(args.out).rglob("*") if p.is_file()):
        print(f"    {path.stat().st_size:>9}  {path.relative_to(args.out)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
