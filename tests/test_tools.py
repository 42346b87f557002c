"""The commands users type are scripts in tools/, and the documents show them: every
tools/NAME a document names exists and runs; each gives its usage with --help and refuses
wrong words, and a release that cannot be made, in one line of its own, before it builds
anything (a directory already there, as a second run into it finds; a tree with changes git
does not hold; a changelog entry dated after now; a key gpg does not hold). The lines a machine types to set itself
up from a release, which tests/test_release.py runs, stand in the README as written."""

import os
import re
import subprocess

import pytest

from conftest import needs
from harness import release
from harness.source import SOURCE, copy_source, redate_changelog
from harness.paths import PATH
from harness.process import is_root

DOCUMENTS = ["README.md", "HACKING.md", "docs/other-systems.md", "bench/README.md"]
TOOLS = sorted(p.name for p in (SOURCE / "tools").iterdir())


def run(*cmd, cwd=SOURCE):
    return subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, env={"PATH": PATH, "LC_ALL": "C.UTF-8"})


def test_every_script_a_document_names_is_in_tools():
    named = {(doc, name) for doc in DOCUMENTS
             for name in re.findall(r"(?<![\w/.-])tools/([\w.-]+)", (SOURCE / doc).read_text())}
    assert {name for _, name in named} >= {"deb", "release", "static-builds"}
    assert sorted((doc, name) for doc, name in named if name not in TOOLS) == []
    assert [name for name in TOOLS if not os.access(SOURCE / "tools" / name, os.X_OK)] == []


@pytest.mark.parametrize("tool", TOOLS)
def test_each_script_gives_its_usage(tool):
    result = run(f"tools/{tool}", "--help")
    assert result.returncode == 0 and result.stdout.startswith(f"usage: {tool}" if tool != "deb" else "usage: tools/deb")


# (the command, the one line it says on standard error); each refuses before it acts.
WRONG_WORDS = [
    (["tools/release", "out"], "release: the following arguments are required: --key (--help gives the usage)"),
    (["tools/release", "out", "--key", "K", "--arch", "s390x"],
     "release: argument --arch: invalid choice: 's390x' (choose from 'amd64', 'arm64', 'armhf', 'i386') "
     "(--help gives the usage)"),
    (["tools/static-builds", "out", "mips"],
     "static-builds: no static build for mips: choose from amd64, arm64, armhf, i386 (--help gives the usage)"),
    (["tools/deb", "--purge"],
     "tools/deb: unknown option --purge; usage: tools/deb [ARCH] | tools/deb --tools [ARCH] | tools/deb --undo ARCH"),
    (["tools/deb", "arm64", "armhf"],
     "tools/deb: usage: tools/deb [ARCH] | tools/deb --tools [ARCH] | tools/deb --undo ARCH"),
    (["tools/deb", "arm64;ls"],
     "tools/deb: arm64;ls is not a Debian architecture; usage: tools/deb [ARCH] | tools/deb --tools [ARCH] | "
     "tools/deb --undo ARCH"),
]


@pytest.mark.parametrize("cmd, said", WRONG_WORDS, ids=[" ".join(c) for c, _ in WRONG_WORDS])
def test_wrong_words_are_refused_in_one_line(cmd, said, tmp_path):
    result = run(*cmd)
    assert (result.returncode != 0, result.stdout, result.stderr) == (True, "", said + "\n")


def test_undoing_the_machines_own_architecture_is_refused_in_one_line():
    own = run("dpkg", "--print-architecture").stdout.strip()
    result = run("tools/deb", "--undo", own)
    said = (f"tools/deb: {own} is this machine's own architecture: nothing to undo" if is_root
            else "tools/deb: run it as root: it installs packages")
    assert (result.returncode, result.stderr) == (1, said + "\n")


def committed_tree(top):
    """A copy of this tree at `top`, every file committed in a checkout of its own."""
    copy_source(top)
    git = ["git", "-C", str(top), "-c", "user.name=t", "-c", "user.email=t@example.org"]
    for step in (["init", "-q"], ["add", "-A"], ["commit", "-qm", "tree"]):
        subprocess.run(git + step, check=True, capture_output=True)
    return top


def future_changelog(tree):
    redate_changelog(tree, "Fri, 01 Jan 2100 00:00:00 +0000")
    subprocess.run(["git", "-C", str(tree), "-c", "user.name=t", "-c", "user.email=t@example.org", "commit", "-qam",
                    "later"], check=True)


# (what is wrong, what is done to the committed tree or the release's directory first, the
# line that says so); {out} and {tree} stand for those two.
REFUSALS = [
    ("a second run into the same directory", lambda tree, out: out.mkdir(),
     "release: {out} exists: remove it, or name a new directory"),
    ("changes git does not hold", lambda tree, out: (tree / "README.md").write_text("edited\n"),
     "release: {tree} has 1 changes git does not hold (the first: M README.md): commit them first"),
    ("an entry dated after now", lambda tree, out: future_changelog(tree),
     "release: debian/changelog's entry for {version} is dated after now: apt refuses a repository whose "
     "Release is dated in the future"),
    ("a key gpg does not hold", lambda tree, out: None,
     "release: gpg holds no secret key NONE to sign with (gpg --list-secret-keys lists those it holds)"),
]


@needs("git", "gpg")
@pytest.mark.parametrize("case, change, said", REFUSALS, ids=[c for c, _, _ in REFUSALS])
def test_a_release_that_cannot_be_made_is_refused_in_one_line(case, change, said, tmp_path):
    tree, out, home = committed_tree(tmp_path / "tree"), tmp_path / "out", tmp_path / "gnupg"
    change(tree, out)
    home.mkdir(mode=0o700)
    try:
        result = run(str(SOURCE / "tools" / "release"), str(out), "--key", "NONE", "--gnupghome", str(home),
                     "--source", str(tree))
    finally:
        release.end_agent(home)
    expected = said.format(out=out, tree=tree, version=release.changelog(tree)[0])
    assert (result.returncode, result.stdout, result.stderr) == (1, "", expected + "\n")
    # Nothing was made: the directory a second run found is as it was.
    assert list(out.iterdir()) == [] if out.exists() else case != "a second run into the same directory"


@pytest.mark.parametrize("lines", [release.BOARD_LINES, release.FLEET_LINES, release.UPGRADE],
                         ids=["board", "fleet", "upgrade"])
def test_the_readme_shows_the_lines_a_machine_sets_itself_up_with(lines):
    shown = r"\n\1".join(re.escape(line) for line in lines)
    assert re.search(rf"^( {{4,}}){shown}$", (SOURCE / "README.md").read_text(), re.M), lines
