# shellcheck shell=sh # sourced: by Debian's dash, BusyBox's ash, or run by sh -c
# The tests' own finder of a program's processes and of its daemon, read from the kernel
# inside the system that runs them: sourced by the checks written in sh (check.sh in a
# guest, debian/tests/daemon-syncs in autopkgtest's testbed), and run inside a container
# by harness/container.py (and in its sendsigs, by the shutdown checks). It is the check
# on the package's own finder, dist/own-daemon, so it neither calls nor copies that.
#
#   processes_running PROGRAM  each process running PROGRAM, one a line:
#                              "PID|LEADS|EXECUTABLE|ARGUMENTS", LEADS "leads" for one
#                              that leads its own session and "-" for any other
#   daemons_running PROGRAM    the pids of those that lead their own session, one a line;
#                              1 if none does
#
# A process runs PROGRAM while its executable is that file, or was until an upgrade
# replaced it ("PROGRAM (deleted)"): a daemon an upgrade left running still flushes, and a
# check must see it. One that has ended runs nothing (a zombie has no executable left to
# read). Every such process is listed, daemon or not: the parent about to exit, an
# ordinary user's corvel (refused after its one sync), another PID namespace's daemon seen
# in this /proc; where a check wants one corvel running, a second of any kind is a fault
# it must see. Of those, a daemon is one that leads its own session: the daemon makes one
# once it has forked away from its caller, and its parent never does. Owner, parent and
# namespace are not read here: a check that is about them reads them itself.
#
# The functions run in subshells, so that they leave the caller's variables alone.

processes_running() (
    program=$1
    for dir in /proc/[0-9]*; do
        exe=$(readlink "$dir/exe" 2>/dev/null) || continue
        [ "$exe" = "$program" ] || [ "$exe" = "$program (deleted)" ] || continue
        { read -r stat <"$dir/stat"; } 2>/dev/null || continue
        # After the name, which may hold spaces and parentheses: state, parent, process
        # group, session.
        # shellcheck disable=SC2086 # the fields of stat are words
        set -- ${stat##*) }
        leads=-
        [ "$4" != "${dir#/proc/}" ] || leads=leads
        # The braces take the shell's own error too, should the process end first.
        args=$({ tr '\0' ' ' <"$dir/cmdline"; } 2>/dev/null) || continue
        echo "${dir#/proc/}|$leads|$exe|${args% }"
    done
)

daemons_running() (
    processes_running "$1" | awk -F'|' '$2 == "leads" { print $1; found = 1 } END { exit !found }'
)
