#!/bin/sh
# lint-scripts.sh PYFLAKES SHELLCHECK, from the top of a git checkout: pyflakes over every
# Python file and shellcheck over every shell script of the tree, failing on any finding.
# The files are found by rule, not by name, so that a new script is checked without being
# listed here: every file git tracks or would track (not ignored), Python when it is named
# *.py or its first line is a shebang naming python, shell when it is named *.sh or its
# shebang names sh, bash, dash or ash (BusyBox's `sh` included) or openrc-run.
# Exceptions are written where they apply, each beside its reason: a `# shellcheck
# disable=...` directive in the script. A script whose shell shellcheck cannot tell from
# its first line (a fragment that another sources, an openrc-run service) says it in a
# `# shellcheck shell=...` directive of its own, so that shellcheck run on the file alone
# checks it as this does; one without is a finding.
set -f  # the file names are split at white space below, never expanded
pyflakes=$1 shellcheck=$2
if ! files=$(git ls-files --cached --others --exclude-standard); then
    echo "lint-scripts.sh: needs a git checkout to list the tree's files" >&2
    exit 2
fi

python="" shell=""
# Names with white space are not the tree's: they would be split here.
for f in $files; do
    [ -f "$f" ] || continue  # deleted, not yet committed
    first=$(head -n 1 "$f" | tr -d '\0')
    case $f:$first in
    *.py:* | *:'#!'*python*) python="$python $f" ;;
    *:'#!'*/openrc-run* | *.sh:*) shell="$shell $f" ;;
    *:'#!'*[/\ ]sh | *:'#!'*[/\ ]sh\ * | *:'#!'*bash* | *:'#!'*dash* | *:'#!'*[/\ ]ash*) shell="$shell $f" ;;
    esac
done

status=0
# shellcheck disable=SC2086 # the lists are split into their file names on purpose
{
    [ -z "$python" ] || "$pyflakes" $python || status=1
    [ -z "$shell" ] || "$shellcheck" $shell || status=1
}
exit $status
