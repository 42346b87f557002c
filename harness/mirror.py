"""The Debian mirror the machine's own apt uses, for everything that fetches Debian
packages under a configuration of its own (the VM guests, the fresh roots), and the
machine's own architecture."""

import pathlib
import re
import subprocess

# The archive keys the roots and guests are checked against (debian-archive-keyring).
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"


def arch():
    """The machine's Debian architecture, as dpkg names it (that of the packages it builds)."""
    return subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True,
                          text=True).stdout.strip()


def machine_mirror():
    """The Debian mirror the machine's own apt uses (its first entry that is not the
    security archive), read from its sources in either format."""
    sources = [pathlib.Path("/etc/apt/sources.list")]
    parts = pathlib.Path("/etc/apt/sources.list.d")
    if parts.is_dir():
        sources += sorted(parts.glob("*.list")) + sorted(parts.glob("*.sources"))
    for path in sources:
        if not path.is_file():
            continue
        text = path.read_text()
        if path.suffix == ".sources":
            for stanza in re.split(r"\n\s*\n", text):
                fields = dict(re.findall(r"^(\w[\w-]*):\s*(.*)$", stanza, re.M))
                if "deb" in fields.get("Types", "").split() and "security" not in fields.get("Suites", ""):
                    for uri in fields.get("URIs", "").split():
                        if "security" not in uri:
                            return uri.rstrip("/")
        else:
            for line in text.splitlines():
                m = re.match(r"\s*deb\s+(?:\[[^\]]*\]\s+)?(\S+)\s+(\S+)", line)
                if m and "security" not in m.group(1) and "security" not in m.group(2):
                    return m.group(1).rstrip("/")
    raise RuntimeError("no Debian mirror found in the machine's apt sources")
