"""The daemon's contract, word for word, as corvel(8) gives it: its messages (with {0} for
the name it was invoked by), its defaults, the range of an interval and its identification
string; and the options checker's note on an interval that reads other than it is written. Every test and check of these takes them from here; the program has them once more
in src/ (src/messages.h, src/settings.h), and tests/test_cli.py holds the built binary to
this file without root."""

import re

USAGE = "Usage: {0} [-S] [-s secs] [-f secs]\n"
NOT_POSITIVE = "{0}: argument must be positive integer.\n"
NOT_ROOT = "{0}: should only be run by root.\n"
# The one message to the system log, as the log receives it (with its identifier).
LOG_MESSAGE = "corvel: Switching to sync(2) instead of bdflush(2)"
# The datagram a syslog socket receives: priority daemon.info (<30>), a timestamp, the
# message; musl ends it with a newline, glibc does not.
SYSLOG_DATAGRAM = re.compile(r"<30>[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d " + re.escape(LOG_MESSAGE) + "\n?")

# The C library's getopt diagnostics (glibc's words), which come before the usage line.
INVALID = "{0}: invalid option -- '{1}'\n"
MISSING = "{0}: option requires an argument -- '{1}'\n"

# How C writes these characters in a string; the others below space, and DEL, in octal.
C_ESCAPES = {'"': '\\"', "\\": "\\\\", "\t": "\\t", "\n": "\\n", "\v": "\\v", "\f": "\\f", "\r": "\\r"}


def c_quoted(text):
    return '"' + "".join(C_ESCAPES.get(c) or (f"\\{ord(c):03o}" if ord(c) < 32 or ord(c) == 127 else c)
                         for c in text) + '"'


def reads_as(prog, letter, arg, seconds, largest=False, ignored=""):
    """The options checker's note on the argument `arg` of -`letter`, which reads other than
    it is written: as `seconds`, the `largest` an interval can be, `ignored` after its
    digits. One line, the arguments quoted as C quotes a string."""
    line = f"{prog}: -{letter} {c_quoted(arg)} reads as {seconds} second{'' if seconds == 1 else 's'}"
    if largest:
        line += ", the largest interval"
    if ignored:
        line += f" ({c_quoted(ignored)} after the digits is ignored)"
    return line + "\n"


# The seconds waited before each sync and each buffer-flush call when not told otherwise.
SYNC_INTERVAL = 30
FLUSH_INTERVAL = 5
# An interval is a signed 32-bit number: a larger argument reads as the nearest limit.
INT_MAX = 2**31 - 1
INT_MIN = -2**31

# In the binary's read-only data, for what(1) and ident(1).
IDENTIFICATION = "@(#) $Revision: 1.3 $"
