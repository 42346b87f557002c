"""System calls by number, and running a program under tests/seccomp_exec's filters."""

import functools
import os
import subprocess


@functools.cache
def _table():
    """This architecture's {name: number}, read from the C library's headers by the compiler
    that built the program."""
    cxx = os.environ.get("CXX") or "c++"
    defines = subprocess.run([cxx, "-E", "-dM", "-x", "c++", "-include", "sys/syscall.h", "/dev/null"],
                             check=True, capture_output=True, text=True).stdout
    table = {}
    for line in defines.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1].startswith("__NR_") and parts[2].isdigit():
            table[parts[1][5:]] = int(parts[2])
    return table


def syscall_numbers(names):
    """The numbers of the named system calls (unknown names are left out)."""
    return sorted({_table()[n] for n in names if n in _table()})


def seccomp_exec(helper, mode, names):
    """A command prefix running the rest under `helper`, the built tests/seccomp_exec (see
    there), in `mode` for the named calls."""
    return [str(helper), mode, ",".join(map(str, syscall_numbers(names)))]


def without_real_sync(prefix, program, argv0):
    """A command running `program` as `argv0` with sync answered 0 without syncing: for the
    tests about messages and statuses, which would otherwise make a real, host-wide sync
    for every accepted command line. `prefix(mode, names)` is seccomp_exec bound to its
    helper (the tests' seccomp_exec fixture)."""
    return [*prefix("--succeed", ["sync"]), "--argv0", argv0, program]
