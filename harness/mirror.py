"""The Debian mirror the machine's own apt uses, for everything that fetches Debian
packages under a configuration of its own (the VM guests, the fresh roots), and the
machine's own architecture."""

import subprocess

# The archive keys the roots and guests are checked against (debian-archive-keyring).
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"


def arch():
    """The machine's Debian architecture, as dpkg names it (that of the packages it builds)."""
    return subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True,
                          text=True).stdout.strip()


def machine_mirror():
    """The Debian mirror the machine's own apt uses (the site of its first package index
    that is not the security archive's), as apt itself reads its sources, in either
    format. It reads the sources alone (`--no-release-info`): without it, apt lists only
    the indexes already downloaded, none before the first `apt-get update`."""
    listed = subprocess.run(["apt-get", "--no-release-info", "indextargets", "--format", "$(SITE) $(RELEASE)", "Created-By: Packages"],
                            check=True, capture_output=True, text=True).stdout
    for line in listed.splitlines():
        site, _, release = line.partition(" ")
        if site and "security" not in site and "security" not in release:
            return site.rstrip("/")
    raise RuntimeError("no Debian mirror found in the machine's apt sources (apt-get indextargets)")
