"""The options file's forms, the one table of them: each file as bytes, with what
check-options makes of it. ACCEPTED files give the option words the daemon is started
with; REFUSED ones the line and a part of the fault named. tests/test_check_options.py
runs them against the checker; the service tests can take rows from here to see each
init refuse a file and keep its flusher."""

# A line of comment that makes a file of about the bound's size.
_COMMENT = b"#" + b"x" * 62 + b"\n"

# {name: (file, the option words --print gives)}
ACCEPTED = {
    "the shipped line": (b'CORVEL_ARGS="-S -s 5"\n', "-S -s 5"),
    "an empty file": (b"", ""),
    "comments and blank lines alone": (b"# options\n\n   \n\t# indented\n", ""),
    "comments around the value": (b"# the interval\nCORVEL_ARGS=\"-S -s 5\"\n# end\n", "-S -s 5"),
    "an indented assignment": (b"  \tCORVEL_ARGS=\"-S -s 7\"\n", "-S -s 7"),
    "an indented comment": (b"   # a comment\nCORVEL_ARGS=-S\n", "-S"),
    "single quotes, as the last release ran them": (b"CORVEL_ARGS='-S -s 2'\n", "-S -s 2"),
    "a bare word": (b"CORVEL_ARGS=-s5\n", "-s5"),
    "an empty value": (b'CORVEL_ARGS=""\n', ""),
    "an empty bare value": (b"CORVEL_ARGS=\n", ""),
    "blanks after the closing quote": (b'CORVEL_ARGS="-S" \t\n', "-S"),
    "blanks after a bare word": (b"CORVEL_ARGS=-S  \n", "-S"),
    "runs of spaces in the value": (b'CORVEL_ARGS="  -S   -s  5 "\n', "-S -s 5"),
    "every character allowed": (b'CORVEL_ARGS="-S -s 5.5_x,:=+/ -f +09"\n', "-S -s 5.5_x,:=+/ -f +09"),
    "a backslash and quotes inside a comment": (b"# a\\b \"c' d\nCORVEL_ARGS=-S\n", "-S"),
    "UTF-8 in a comment": ("# intervalle en secondes, défaut 5\nCORVEL_ARGS=-S\n".encode(), "-S"),
    "the value at its bound": (b'CORVEL_ARGS="-s 5' + b" " * 1020 + b'"\n', "-s 5"),
    "the file at its bound": (_COMMENT * 1023 + b"CORVEL_ARGS=-S" + b" " * 49 + b"\n", "-S"),
    "options the daemon takes": (b'CORVEL_ARGS="-s 0 -s 10x -Ss2 -f 99999999999999999999 --"\n',
                                 "-s 0 -s 10x -Ss2 -f 99999999999999999999 --"),
}

# {name: (file, the line named, a part of the fault)}
REFUSED = {
    "CR line ends": (b'# options\rCORVEL_ARGS="-S -s 0"\r', 1, "a carriage return"),
    "DOS line ends": (b'CORVEL_ARGS="-S -s 5"\r\n', 1, "a carriage return"),
    "a second assignment behind a CR": (b'CORVEL_ARGS="-S -s 5"\n#\rCORVEL_ARGS=-f1\n', 2, "a carriage return"),
    "a CR in a comment": (b"# one\n# two\r three\nCORVEL_ARGS=-S\n", 2, "a carriage return"),
    "a NUL on the first line": (b'\0CORVEL_ARGS="-S"\n', 1, "a NUL byte"),
    "a NUL further on": (b'# one\nCORVEL_ARGS="-S"\n# th\0ree\n', 3, "a NUL byte"),
    "a byte-order mark": (b'\xef\xbb\xbfCORVEL_ARGS="-S -s 5"\n', 1, "byte-order mark"),
    "a byte-order mark before a comment": (b"\xef\xbb\xbf# options\n", 1, "byte-order mark"),
    "a value past its bound": (b'CORVEL_ARGS="-s 5' + b" " * 1021 + b'"\n', 1, "longer than 1024 bytes"),
    "a huge value": (b"CORVEL_ARGS=\"-S" + b" -S" * 46672 + b"\"\n", 1, "goes on past 65536 bytes"),
    "a file past its bound": (_COMMENT * 1023 + b"CORVEL_ARGS=-S" + b" " * 51 + b"\n", 1024, "goes on past 65536"),
    "a comment continued by a backslash": (b'# no flush at all \\\nCORVEL_ARGS="-S -s 5"\n', 1, "backslash"),
    "a value continued by a backslash": (b'CORVEL_ARGS="-S \\\n-s 5"\n', 1, "backslash"),
    "export": (b'export CORVEL_ARGS="-S -s 7"\n', 1, '"export" is not allowed'),
    "export after a tab": (b'export\tCORVEL_ARGS="-S"\n', 1, '"export" is not allowed'),
    "a comment after the value": (b'CORVEL_ARGS="-S -s 5" # five seconds\n', 1, "text after the closing quote"),
    "text after single quotes": (b"CORVEL_ARGS='-S'x\n", 1, "text after the closing quote"),
    "an unquoted value with spaces": (b"CORVEL_ARGS=-S -s 5\n", 1, "text after the value"),
    "an unclosed double quote": (b'CORVEL_ARGS="-S -s 5\n', 1, "not closed on its line"),
    "a value over two lines": (b'CORVEL_ARGS="-S\n-s 5"\n', 1, "not closed on its line"),
    "quotes that do not match": (b"CORVEL_ARGS=\"-S'\n", 1, "not closed on its line"),
    "a second assignment": (b'# the interval\nCORVEL_ARGS="-S"\nCORVEL_ARGS="-S -s 7"\n', 3,
                            "CORVEL_ARGS is set a second time (first on line 2)"),
    "a misspelt variable": (b'CORVEL_ARG="-S -s 5"\n', 1, "sets CORVEL_ARG, which nothing reads"),
    "blanks around the equals sign": (b'CORVEL_ARGS = "-S"\n', 1, "not a comment, a blank line or CORVEL_ARGS="),
    "a semicolon comment, systemd's alone": (b"; options\n", 1, "not a comment, a blank line or CORVEL_ARGS="),
    "a vertical tab before the name": (b"\vCORVEL_ARGS=-S\n", 1, "not a comment, a blank line or CORVEL_ARGS="),
    "a command": (b"CORVEL_ARGS=-S\nsleep 5\n", 2, "not a comment, a blank line or CORVEL_ARGS="),
    "a variable in the value": (b'CORVEL_ARGS="-S -s $SECONDS"\n', 1, 'the value holds "$"'),
    "a quote inside a bare word": (b'CORVEL_ARGS=-s"5"\n', 1, 'the value holds """'),
    "a tab inside the quotes": (b'CORVEL_ARGS="-S\t-s 5"\n', 1, "the value holds"),
    "a comment inside the quotes": (b'CORVEL_ARGS="-S # every 30 s"\n', 1, 'the value holds "#"'),
    "UTF-8 in the value": ("CORVEL_ARGS=\"-s 5\u00a0\"\n".encode(), 1, "the value holds"),
    "a zero interval": (b'# sync mode\nCORVEL_ARGS="-S -s 0"\n', 2, "-s 0: an interval must be a positive whole number"),
    "a letter for a digit": (b"CORVEL_ARGS='-s l'\n", 1, "-s l: an interval must be a positive whole number"),
    "an unknown option": (b'CORVEL_ARGS="-S -x"\n', 1, "unknown option -x"),
    "a long option": (b'CORVEL_ARGS="--sync"\n', 1, "unknown option --"),
    "a missing value": (b'CORVEL_ARGS="-S -f"\n', 1, "-f without its value"),
    "an operand": (b'CORVEL_ARGS="-S foo"\n', 1, 'an operand "foo": corvel takes options only'),
}
