"""Processes, read from /proc, and waiting for a state rather than for a moment."""

import subprocess
import time


def clean_env():
    return {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"}


def run(*cmd, env=None, **kw):
    """cmd run to its end in the clean environment (with `env` added), its output kept."""
    return subprocess.run(cmd, capture_output=True, text=True, env={**clean_env(), **(env or {})}, **kw)


def proc_stat(pid):
    """The fields of /proc/PID/stat after the command name, numbered as in proc(5) from 3."""
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    rest = text[text.rindex(")") + 2:].split()
    return {"state": rest[0], "ppid": int(rest[1]), "pgrp": int(rest[2]), "session": int(rest[3]),
            "tty_nr": int(rest[4])}


def proc_status(pid):
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def wait_for(predicate, timeout=10.0, interval=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)
