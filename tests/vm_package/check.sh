#!/bin/sh
# The package's life on a booted Debian system, run at each boot of the guest's disk by
# package-check.service (beside this file). It reports what it sees on the console as
# "CORVEL-VM key field=value ..." lines, which the host reads (tests/test_vm_package.py),
# and ends each boot by asking the host to cut the power ("CORVEL-VM cut"): nothing syncs
# the disk at the end. /root/check/settings holds the host's settings: CHANGED, the
# options then written to /etc/default/corvel, and INTERVAL, their sync interval;
# TOKEN_WITH and TOKEN_WITHOUT, what the files written without fsync hold (BYTES bytes of
# it), and PUT_OFF, the kernel's writeback settings then (centiseconds).
#
# First boot: install the package from this directory, see it run, change its options and
# restart it, see it run with them; then, with the kernel's own writeback put off by an
# hour, write a file and cut the power one interval later. Second boot (the same disk
# after that cut): see it run again; remove and purge it; write another file and cut the
# power after the same time, with no flusher. Between the purge and that file, the second
# boot installs it again as the README says from a release's repository on the disk, sees
# it run, and purges it.
set -u
cd /root/check || exit 1
# shellcheck source=/dev/null
. ./settings

# Fields whose values may hold spaces are written in double quotes: daemons="...".
# shellcheck source=harness/guest_functions.sh
. ./functions
# A command whose output is shown only when it fails.
quietly() {
    "$@" > /tmp/output 2>&1 && return
    tail -n 20 /tmp/output | while read -r line; do mark output "$line"; done
    fail "$*"
}

# The tests' finder of the daemon (harness/daemons.sh).
# shellcheck source=harness/daemons.sh
. ./daemons

# The processes running /usr/sbin/corvel, or the file an upgrade replaced, as "pid:command
# line", one a line: the parent about to exit, or a daemon left from before an upgrade, is
# one more.
daemons() {
    processes_running /usr/sbin/corvel | awk -F'|' '{ print $1 ":" $4 }'
}

# The processes whose executable was /usr/sbin/corvel before an upgrade replaced it.
old_daemons() {
    processes_running /usr/sbin/corvel | awk -F'|' '$3 ~ / \(deleted\)$/ { print $1 }'
}

show_service() {
    found=$(daemons)
    mark service when="$1" active="$(systemctl is-active corvel)" \
        enabled="$(systemctl is-enabled corvel 2>/dev/null)" \
        count="$(echo "$found" | grep -c .)" daemons=\""$(echo "$found" | tr '\n' '|' | sed 's/|$//')"\"
}

# The daemon's sleeps and syncs under strace until it has synced three times (at most
# five intervals and half a minute), each line of the trace as "CORVEL-VM trace WHEN
# LINE": the host reads them as any trace.
show_syncs() {
    pid=$(daemons_running /usr/sbin/corvel | head -n 1)
    [ -n "$pid" ] || fail "no daemon to watch ($1)"
    : > /tmp/trace
    strace -qq -ttt -e trace=sync,clock_nanosleep,nanosleep -p "$pid" -o /tmp/trace &
    tracer=$!
    polls=$((($2 * 5 + 30) * 5))
    while [ "$(grep -c ' sync() *= 0$' /tmp/trace)" -lt 3 ] && [ "$polls" -gt 0 ]; do
        sleep 0.2
        polls=$((polls - 1))
    done
    kill "$tracer"
    wait "$tracer"
    while read -r line; do mark trace "$1" "$line"; done < /tmp/trace
    mark traced when="$1" pid="$pid"
}

# Files named after the package anywhere on the root, but for this directory's.
show_files() {
    mark files when="$1" status="$(dpkg-query -W -f='${db:Status-Status}' corvel 2>/dev/null)" \
        left=\""$(find / -xdev -name '*corvel*' -not -path '/root/check/*' | sort | tr '\n' ' ')"\"
}

# A file written with no fsync, one interval and two seconds (for the flush itself on a
# slow emulated disk) before the power is cut; the host looks for it on the disk.
contrast() {
    # A change of the writeback settings wakes the kernel's flusher once: before the write.
    for setting in dirty_expire_centisecs dirty_writeback_centisecs; do
        echo "$PUT_OFF" > "/proc/sys/vm/$setting" || fail "vm.$setting"
    done
    yes "$2" 2>/dev/null | head -c "$BYTES" > "/root/check/$1"
    written=$(now)
    sleep $((INTERVAL + 2))
    mark contrast file="$1" written="$written" cut="$(now)" dirty_kb="$(dirty_kb)" \
        expire="$(cat /proc/sys/vm/dirty_expire_centisecs)" writeback="$(cat /proc/sys/vm/dirty_writeback_centisecs)"
    mark cut
    exec sleep 3600
}

boot=$(($(cat boots 2>/dev/null || echo 0) + 1))
echo "$boot" > boots
sync boots  # this file alone (fsync), so that the next boot knows it follows this one
mark booted boot="$boot" init="$(cat /proc/1/comm)" release="$(uname -r)" machine="$(uname -m)" \
    arch="$(dpkg --print-architecture)" uptime="$(now)"

case "$boot" in
1)
    started=$(now)
    quietly apt-get install -y ./corvel_*.deb
    mark installed took="$(awk "BEGIN { print $(now) - $started }")"
    show_service installed
    show_syncs installed 5
    sed -i "s/^CORVEL_ARGS=.*/CORVEL_ARGS=\"$CHANGED\"/" /etc/default/corvel
    mark options "$(grep '^CORVEL_ARGS=' /etc/default/corvel)"
    quietly systemctl restart corvel
    show_service restarted
    show_syncs restarted "$INTERVAL"
    contrast with-corvel "$TOKEN_WITH"
    ;;
2)
    show_service rebooted
    show_syncs rebooted "$INTERVAL"
    quietly apt-get remove -y corvel
    show_service removed
    show_files removed
    quietly apt-get purge -y corvel
    show_service purged
    show_files purged
    # Then, where the host put them (readme-board), as a board handed a copy of a
    # release's repository at /srv/corvel: 1.3.0's, set up by the README's lines, its
    # options edited; then this release's copied over it, and apt's upgrade. The guest's
    # own Debian sources go first: it has no network.
    if [ -f readme-board ]; then
        rm -f /etc/apt/sources.list
        mv repo-old /srv/corvel
        quietly sh ./readme-board
        mark repository when=installed version="$(dpkg-query -W -f='${Version}' corvel)"
        show_service repository
        sed -i "s/^CORVEL_ARGS=.*/CORVEL_ARGS=\"$CHANGED\"/" /etc/default/corvel
        quietly systemctl restart corvel
        show_service edited
        rm -rf /srv/corvel && mv repo /srv/corvel
        started=$(now)
        # Answering dpkg's question about the edited conffile as a script does: keep it.
        quietly sh -c 'apt update && apt upgrade -y -o Dpkg::Options::=--force-confold'
        mark repository when=upgraded version="$(dpkg-query -W -f='${Version}' corvel)" \
            deleted="$(old_daemons | grep -c .)" took="$(awk "BEGIN { print $(now) - $started }")"
        mark kept "$(grep '^CORVEL_ARGS=' /etc/default/corvel)"
        show_service upgraded
        quietly apt-get purge -y corvel
    fi
    contrast without-corvel "$TOKEN_WITHOUT"
    ;;
esac
fail "boot $boot: nothing to do"
