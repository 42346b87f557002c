#!/bin/sh
# lint-tidy.sh CLANG_TIDY BUILD_DIR FILE...: clang-tidy over FILE..., failing on any finding.
# clang-tidy also counts on standard error the warnings it left out of system headers
# ("N warnings generated."): that line says nothing about the program, so it is dropped.
tidy=$1 build=$2
shift 2
output=$("$tidy" -p "$build" --quiet --warnings-as-errors='*' "$@" 2>&1)
status=$?
printf '%s\n' "$output" | grep -v '^[0-9]* warnings\{0,1\} generated\.$' | grep -v '^$' >&2
exit $status
