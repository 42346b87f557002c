"""The options files the service tests write, in one table: each file as bytes,
with the option words its two readers (systemd's EnvironmentFile= for the unit, sh for the
init script) both take from it and the daemon runs with, or the daemon's own refusal of
them ({0} for the daemon's name), or the note on a value that reads other than written."""

from harness.messages import INVALID, MISSING, NOT_POSITIVE, USAGE, reads_as

# {name: (file, the option words the daemon runs with)}
ACCEPTED = {
    "the shipped line": (b'CORVEL_ARGS="-S -s 5"\n', "-S -s 5"),
    "single quotes, as the last release ran them": (b"CORVEL_ARGS='-S -s 2'\n", "-S -s 2"),
    "an indented assignment after an indented comment": (b"   # a comment\n  \tCORVEL_ARGS=\"-S -s 7\"\n", "-S -s 7"),
    "a bare word, with no final newline": (b"# the interval\nCORVEL_ARGS=-S\n# end", "-S"),
    # Each reader splits the value at blanks, tabs too; the daemon takes "5," as 5.
    "a tab between the options": (b'CORVEL_ARGS="-S\t-s 6"\n', "-S -s 6"),
}

# {name: (file, the daemon's refusal)}
REFUSED = {
    "a zero interval": (b'# sync mode\nCORVEL_ARGS="-S -s 0"\n', NOT_POSITIVE),
    "an unknown option": (b'CORVEL_ARGS="-S -x"\n', INVALID.format("{0}", "x") + USAGE),
    "a missing value": (b'CORVEL_ARGS="-S -f"\n', MISSING.format("{0}", "f") + USAGE),
    "an operand": (b'CORVEL_ARGS="-S foo"\n', USAGE),
}

# {name: (file, the option words the daemon runs with, the check's note on them)}
NOTED = {
    "a letter O for a zero": (b'CORVEL_ARGS="-S -s 1O"\n', "-S -s 1O", reads_as("{0}", "s", "1O", 1, ignored="O")),
    "an interval past the largest": (b'CORVEL_ARGS="-S -s 99999999999"\n', "-S -s 99999999999",
                                     reads_as("{0}", "s", "99999999999", 2**31 - 1, largest=True)),
}

# A file the two readers take apart: {name: (file, the words sh takes, systemd's words'
# refusal)}. sh reads a comment after the value as a comment; systemd keeps it as words.
READ_APART = {
    "a comment after the value": (b'CORVEL_ARGS="-S -s 5" # -s 0 stops it\n', "-S -s 5", NOT_POSITIVE),
}
