# shellcheck shell=dash # sourced by BusyBox's ash, of which dash is shellcheck's nearest
# The vm tests' scenarios in the guest, sourced by the harness's guest_init as
# /scenario.sh once the disk is mounted on /mnt (mark, now, fail and dirty_kb are
# harness/guest_functions.sh's, which init sources first), with the
# kernel's own writeback put off by an hour (SYSCTL in /settings), so that only a flusher
# writes dirty data. /settings sets SCENARIO (daemon or unguarded), TOKEN, what the
# file written without fsync holds, and MESSAGE, the daemon's log line as syslogd writes it.

# The buffer-flush call itself, as an ordinary user and as root.
/probe 65534
/probe 0
mark probe uid=0 status=$?
dmesg | grep "obsolete bdflush" | while read -r line; do mark dmesg "$line"; done

log_count() { grep -c "$1" /var/log/messages; }

# Dirty data the daemon's first sync writes out: when Dirty falls, a sync happened.
watch_first_flush() {
    started=$1
    logged='' synced=''
    while [ -z "$logged" ] || [ -z "$synced" ]; do
        [ -z "$logged" ] && [ "$(log_count "corvel")" -gt 0 ] && logged=$(now)
        [ -z "$synced" ] && [ "$(dirty_kb)" -lt 256 ] && synced=$(now)
        awk "BEGIN { exit !($(now) - $started > 20) }" && break
        usleep 20000
    done
    mark first started="$started" logged="${logged:-none}" synced="${synced:-none}"
}

show_daemon() {
    pid=$(pidof "$1")
    if [ -z "$pid" ]; then
        mark daemon running=no
        return
    fi
    read -r stat < "/proc/$pid/stat"
    # shellcheck disable=SC2086 # the fields of /proc/PID/stat, split on purpose
    set -- $stat
    # shellcheck disable=SC2012 # the names in /proc/PID/fd are numbers
    mark daemon running=yes pid="$pid" state="$3" pgrp="$5" session="$6" tty="$7" \
        fds="$(ls "/proc/$pid/fd" | wc -l)" cwd="$(readlink "/proc/$pid/cwd")"
}

contrast() {
    # A file written with no fsync; the host looks for it on the disk after the cut.
    yes "$TOKEN" | head -c 65536 > "/mnt/$1"
    sleep 3
    mark contrast file="$1"
}

case "$SCENARIO" in
daemon)
    dd if=/dev/urandom of=/mnt/dirty bs=64k count=16 2>/dev/null
    mark dirty kb="$(dirty_kb)"
    started=$(now)
    /corvel -f 1 -s 1
    status=$?
    mark started status=$status took="$(awk "BEGIN { print $(now) - $started }")"
    watch_first_flush "$started"
    sleep 3
    mark log count="$(log_count "$MESSAGE")" lines="$(log_count corvel)"
    grep corvel /var/log/messages | while read -r line; do mark logline "$line"; done
    show_daemon corvel
    contrast with-daemon
    show_daemon corvel
    ;;
unguarded)
    contrast without-daemon
    /corvel-unguarded -f 1 -s 1
    mark started status=$?
    sleep 3
    show_daemon corvel-unguarded
    mark log lines="$(log_count corvel)"
    ;;
esac
dmesg | grep "obsolete bdflush" | while read -r line; do mark dmesg "$line"; done
mark cut
exec sleep 3600
