"""The identification string the program carries in its read-only data, as what(1) and
ident(1) read it, NUL-terminated: what the tests hold every build to. Configuring checks the
program's own copy (src/main.cpp) against the project's version."""

IDENTIFICATION = b"@(#) $Revision: 1.3 $\0"
