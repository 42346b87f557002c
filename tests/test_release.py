"""A release as a user gets it, through apt. The release command (tools/release), run
twice from the same tree in fresh roots, gives the same packages, static builds (stripped)
and index bytes, and its signatures verify against the key it exports, which is the
signing key alone of the releaser's keys; a tree dated in the future or with uncommitted
changes is refused before anything is built. Fresh booted roots then set themselves up
with the lines the README shows (harness/release.py's BOARD_LINES and FLEET_LINES): a
board from a copy of the repository
(`file:`), which installs this tree's version with `apt install corvel`; a fleet's machine
from the repository served over HTTP on the loopback address, which installs 1.3.0 (the
release made from that commit's tree), has its options edited, and moves to this tree's
version with the unattended upgrade line (UPGRADE), keeping them, with exactly one daemon afterwards, the new
binary's. A repository altered after signing, or signed by a key the machine does not
hold, is refused by apt with its own error."""

import contextlib
import datetime
import email.utils
import functools
import hashlib
import http.server
import re
import shlex
import shutil
import subprocess
import threading

import pytest

from conftest import needs, needs_root_for
from harness import release
from harness.source import SOURCE, copy_source, redate_changelog
from harness.container import booted
from harness.deadline import remaining
from harness.mirror import arch
from harness.paths import PATH
from harness.process import wait_for
from harness.scratch import scratch_dir

TOOLS = ("debootstrap", "gpg", "gpgv", "git", "systemd-nspawn")

pytestmark = [
    needs_root_for("roots of its own, and containers"),
    needs(*TOOLS),
]

VERSION = release.changelog(SOURCE)[0]
DAEMON = "/usr/sbin/corvel"
CHANGED = "-S -s 3"
# The signatures carry the moment they were made; everything else is the same bytes.
SIGNATURES = ("InRelease", "Release.gpg")


def release_command(out, key, home, *options):
    """The release command, tools/release, for `out` and `key`, with `options` after it,
    run: its result."""
    return subprocess.run(["tools/release", str(out), "--key", key, "--gnupghome", str(home), *options],
                          cwd=SOURCE, capture_output=True, text=True, timeout=remaining(1800),
                          env={"PATH": PATH, "LC_ALL": "C.UTF-8"})


def make_release(out, key, home, *options):
    """The release made by the release command: (its directory, what the command said)."""
    result = release_command(out, key, home, *options)
    assert result.returncode == 0, result.stdout + result.stderr
    return out, result.stdout


def committed_tree(dest):
    """A copy of this tree at `dest` that is a git checkout holding all of it."""
    copy_source(dest)
    git = ["git", "-C", str(dest), "-c", "user.name=corvel", "-c", "user.email=corvel@example.org"]
    for args in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "the tree"]):
        subprocess.run([*git, *args], check=True, capture_output=True)
    return dest


def dated_tomorrow(tree):
    """The newest changelog entry's date moved a day after now; nothing else changed."""
    redate_changelog(tree, email.utils.format_datetime(datetime.datetime.now(datetime.timezone.utc) +
                                                       datetime.timedelta(1)))


def changed(tree):
    """A file git holds changed and not committed."""
    with (tree / "README.md").open("a") as readme:
        readme.write("A line not yet committed.\n")


# A tree the release refuses: (how it was made from a checkout of this one, what the
# refusal's first line names).
REFUSED = {
    "a changelog dated in the future": (dated_tomorrow, r"changelog.* dated"),
    "uncommitted changes": (changed, r"commit"),
}


@pytest.mark.parametrize("make, says", REFUSED.values(), ids=REFUSED.keys())
def test_a_tree_that_would_make_a_bad_release_is_refused_before_anything_is_built(workdir, make, says):
    tree = committed_tree(workdir / "corvel")
    make(tree)
    out = workdir / "out"
    result = release_command(out, "0" * 40, workdir / "no-gnupg", "--source", str(tree), "--arch", arch())
    first = result.stderr.partition("\n")[0]
    assert result.returncode == 1 and first.startswith("release: ") and re.search(says, first), result.stderr
    assert not out.exists(), "the refusal came after the release's directory was made"


def files(top):
    return {p.relative_to(top).as_posix(): p for p in sorted(top.rglob("*")) if p.is_file()}


@pytest.fixture(scope="module")
def made():
    """The releases: this tree's twice, 1.3.0's once (amd64 alone), and the keys."""
    with scratch_dir("corvel-release-") as work, contextlib.ExitStack() as agents:
        for home in ("gnupg", "stranger"):
            agents.callback(release.end_agent, work / home)
        key = release.new_key(work / "gnupg", "corvel-release")
        # The releaser holds other keys besides the one that signs.
        release.gpg(work / "gnupg", "--passphrase", "", "--quick-gen-key", "another <another@example.org>",
                    "ed25519", "sign", "never")
        stranger = release.new_key(work / "stranger", "stranger")
        # 1.3.0's first, as it was made before this one: a web server answers apt's "if
        # modified since" by the files' times.
        old_tree = release.tree_of(release.OLD_COMMIT, work / "old-tree")
        old = make_release(work / "old", key, work / "gnupg", "--source", str(old_tree), "--arch", "amd64")
        # Copies of the tree at two paths: what it holds, not where it is, makes the bytes.
        first = make_release(work / "first", key, work / "gnupg", "--source",
                             str(copy_source(work / "tree" / "corvel")))
        second = make_release(work / "second", key, work / "gnupg", "--source",
                              str(copy_source(work / "tree-again" / "elsewhere" / "corvel")))
        yield {"work": work, "key": key, "gnupg": work / "gnupg", "stranger": (stranger, work / "stranger"),
               "first": first, "second": second, "old": old}


def test_a_release_holds_every_package_the_source_the_static_builds_and_a_signed_repository(made):
    out, said = made["first"]
    names = set(files(out))
    pool = f"repo/{release.POOL}"
    assert {f"{pool}/corvel_{VERSION}_{a}.deb" for a in release.ARCHES} <= names
    assert {f"{pool}/corvel_{VERSION}.dsc", f"{pool}/corvel_{VERSION}.tar.xz"} <= names
    for a in release.ARCHES:
        assert {f"repo/dists/bookworm/main/binary-{a}/Packages{z}" for z in ("", ".gz", ".xz")} <= names
    assert {"repo/dists/bookworm/Release", "repo/dists/bookworm/InRelease", "repo/dists/bookworm/Release.gpg",
            "repo/corvel-archive-keyring.gpg", "repo/corvel.sources", "static/SHA256SUMS"} <= names
    # The checksums check, with the static builds beside them.
    check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=out / "static", capture_output=True, text=True)
    assert check.returncode == 0 and check.stdout.count(": OK") == len(release.ARCHES), check.stdout
    for a in release.ARCHES:
        kind = subprocess.run(["file", "-b", str(out / "static" / f"corvel-{VERSION}-{a}")], capture_output=True,
                              text=True).stdout
        # Stripped: a board's copy is never debugged, and its symbols are most of its size.
        assert "statically linked" in kind and ", stripped" in kind, kind
    # The command says where everything went.
    for where in ("repo", "repo/corvel-archive-keyring.gpg", "repo/corvel.sources", "static"):
        assert str(out / where) in said, said
    sources = (out / "repo" / "corvel.sources").read_text()
    assert "Signed-By: /usr/share/keyrings/corvel-archive-keyring.gpg\n" in sources, sources


def test_the_same_tree_gives_the_same_bytes_but_for_the_signatures(made):
    first, second = files(made["first"][0]), files(made["second"][0])
    assert first.keys() == second.keys()
    differ = [name for name in first if first[name].read_bytes() != second[name].read_bytes()]
    assert sorted(differ) == [f"repo/dists/bookworm/{s}" for s in SIGNATURES]


def test_both_signatures_verify_against_the_exported_key_alone(made):
    dist = made["first"][0] / "repo" / "dists" / "bookworm"
    keyring = made["first"][0] / "repo" / "corvel-archive-keyring.gpg"
    for args in ([str(dist / "InRelease")], [str(dist / "Release.gpg"), str(dist / "Release")]):
        result = subprocess.run(["gpgv", "--keyring", str(keyring), *args], capture_output=True, text=True)
        assert result.returncode == 0, result.stderr
    # The machines that trust the keyring trust the signing key and no other key of the
    # releaser's.
    viewer = made["work"] / "viewer"
    viewer.mkdir(mode=0o700, exist_ok=True)
    listed = subprocess.run(["gpg", "--batch", "--show-keys", "--with-colons", str(keyring)], capture_output=True,
                            text=True, env={"PATH": PATH, "GNUPGHOME": str(viewer)})
    lines = listed.stdout.splitlines()
    primaries = [f.split(":")[9] for p, f in zip(lines, lines[1:]) if p.startswith("pub:") and f.startswith("fpr:")]
    assert listed.returncode == 0 and primaries == [made["key"]], listed.stdout + listed.stderr
    # The Release's date is the changelog's, as the packages' SOURCE_DATE_EPOCH.
    date = re.search(r"^Date: (.*)$", (dist / "Release").read_text(), re.M).group(1)
    assert date == release.release_fields(["amd64"], release.changelog(SOURCE)[1])[-1].split("Date=")[1]


# --- through apt ------------------------------------------------------------------------------

@contextlib.contextmanager
def served(site):
    """An HTTP server for the directory `site` on the loopback address: (its address, the
    paths asked for)."""
    asked = []

    class Handler(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            asked.append(self.path)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=str(site)))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}", asked
    finally:
        server.shutdown()
        server.server_close()


def serve(repo, site, name, url):
    """A copy of `repo` served as `name` under `site`, its sources file naming `url`, as a
    release made with `--url URL` writes it."""
    dest = site / name
    shutil.rmtree(dest, ignore_errors=True)
    shutil.copytree(repo, dest)
    (dest / release.SOURCES).write_text(release.sources_file(url))
    return dest


def sh(box, script):
    result = box.sh(script, timeout=remaining(600))
    return result.returncode, result.stdout + result.stderr


def offline(box):
    """The machine's other sources taken away: it reaches corvel's repository alone."""
    code, said = sh(box, "rm -f /etc/apt/sources.list /etc/apt/sources.list.d/* && rm -rf /var/lib/apt/lists/*")
    assert code == 0, said


def setup_lines(box, lines, replace=()):
    """The lines that set a machine up, as the README shows them, run in the machine (with
    `replace`'s (old, new) pairs replaced)."""
    for script in lines:
        for old, new in replace:
            script = script.replace(old, new)
        code, said = sh(box, script)
        assert code == 0, f"{script}\n{said}"


def daemons(box):
    """The container's corvel processes: {pid: (executable, command line)}."""
    return {pid: (exe, " ".join(words)) for pid, (exe, words) in box.processes(DAEMON).items()}


def running(box, options):
    """The one daemon, the installed binary's, running `options`, waited for: its pid."""
    def one():
        seen = daemons(box)
        return len(seen) == 1 and [pid for pid, it in seen.items() if it == (DAEMON, f"{DAEMON} {options}")]
    found = wait_for(one, timeout=remaining(60))
    assert found, daemons(box)
    return found[0]


def installed(box):
    return sh(box, "dpkg-query -W -f '${Version} ${db:Status-Status}' corvel")[1]


def test_a_board_installs_from_a_copy_of_the_repository_and_refuses_an_altered_one(made):
    work = made["work"] / "board"
    work.mkdir()
    repo = made["first"][0] / "repo"
    with booted("systemd", work, binds=[(repo, "/srv/corvel")]) as box:
        offline(box)
        setup_lines(box, release.BOARD_LINES)
        assert installed(box) == f"{VERSION} installed"
        running(box, "-S -s 5")
        assert sh(box, "systemctl is-active corvel")[1].strip() == "active"
        refusals(box, made, work)


def tamper(repo, case, made):
    """The repository `repo` changed after signing as `case` says."""
    dist = repo / "dists" / "bookworm"
    if case == "another key":
        stranger, home = made["stranger"]
        for name in SIGNATURES:
            (dist / name).unlink()
        release.sign(repo, stranger, home)
        return
    # Packages that offer another version: the same size, other bytes.
    for packages in dist.glob("main/binary-*/Packages"):
        text = packages.read_text().replace(f"Version: {VERSION}", f"Version: 9{VERSION[1:]}")
        packages.write_text(text)
        for tool, suffix in (("gzip", ".gz"), ("xz", ".xz")):
            subprocess.run([tool, "-9", "-f", "-k"] + (["-n"] if tool == "gzip" else []) + [str(packages)],
                           check=True)
            assert (packages.parent / f"Packages{suffix}").exists()
    if case == "Release":
        # ... and a Release (both of them) that says so, under the old signatures.
        for name in ("Release", "InRelease"):
            text = (dist / name).read_text()
            for line in re.findall(r"^ (\S+) +(\d+) (main/\S+)$", text, re.M):
                digest, size, path = line
                data = (dist / path).read_bytes()
                algorithm = {32: "md5", 40: "sha1", 64: "sha256", 128: "sha512"}[len(digest)]
                new = f" {hashlib.new(algorithm, data).hexdigest()} {len(data):>16} {path}"
                text = re.sub(rf"^ {digest} +{size} {re.escape(path)}$", new, text, flags=re.M)
            (dist / name).write_text(text)


# (how the repository was changed after it was signed, what apt says)
REFUSALS = [
    ("Packages", r"Hash Sum mismatch|File has unexpected size"),
    ("Release", r"The following signatures were invalid: BADSIG"),
    ("another key", r"NO_PUBKEY"),
]


def refusals(box, made, work):
    """Each altered repository served in turn: apt update fails with apt's own error,
    and the version it offers is never a candidate."""
    site = work / "site"
    site.mkdir()
    with served(site) as (address, _):
        for n, (case, error) in enumerate(REFUSALS):
            served_repo = serve(made["first"][0] / "repo", site, f"case-{n}", f"{address}/case-{n}")
            tamper(served_repo, case, made)
            sources = (served_repo / "corvel.sources").read_text()
            code, said = sh(box, f"printf %s {shlex.quote(sources)} > /etc/apt/sources.list.d/corvel.sources && "
                                 f"apt-get update")
            assert code != 0 and re.search(error, said), f"{case}:\n{said}"
            policy = sh(box, "apt-cache policy corvel")[1]
            assert f"9{VERSION[1:]}" not in policy, f"{case}:\n{policy}"


def test_a_fleet_machine_installs_1_3_0_over_http_and_upgrades_to_this_release_keeping_its_options(made):
    work = made["work"] / "fleet"
    work.mkdir()
    site = work / "site"
    site.mkdir()
    with served(site) as (address, asked), booted("systemd", work) as box:
        url = f"{address}/corvel"
        serve(made["old"][0] / "repo", site, "corvel", url)
        offline(box)
        setup_lines(box, release.FLEET_LINES, [(release.FLEET_URL, url)])
        assert "/corvel/dists/bookworm/InRelease" in asked
        assert installed(box) == f"{release.OLD_VERSION} installed"
        running(box, "-S -s 5")
        code, said = sh(box, f"sed -i 's/^CORVEL_ARGS=.*/CORVEL_ARGS=\"{CHANGED}\"/' /etc/default/corvel && "
                             "systemctl restart corvel")
        assert code == 0, said
        edited = sh(box, "cat /etc/default/corvel")[1]
        old_pid = running(box, CHANGED)
        # The next release at the same address.
        serve(made["first"][0] / "repo", site, "corvel", url)
        # Unattended, as a script answers dpkg's question about an edited conffile whose
        # shipped version changed: keep the administrator's.
        setup_lines(box, release.UPGRADE)
        assert installed(box) == f"{VERSION} installed"
        assert sh(box, "cat /etc/default/corvel")[1] == edited
        # One daemon, the new binary's with the edited options; the old one's is gone (its
        # executable would show as deleted).
        assert running(box, CHANGED) != old_pid
        assert sh(box, "systemctl is-active corvel")[1].strip() == "active"
