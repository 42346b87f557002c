# shellcheck shell=dash # BusyBox's ash and Debian's dash alike
# What every script in a guest reports with, sourced by the guests' inits and by the
# package's check on a booted Debian root: "CORVEL-VM key field=value ..." lines on the
# console, which harness/guest.py reads; `mark cut` asks the host to cut the power.
mark() { echo "CORVEL-VM $*"; }
now() { read -r up _ < /proc/uptime; echo "$up"; }
fail() { mark fail "$*"; mark cut; exec sleep 3600; }
# The kernel's count of dirty page-cache data, in kB.
dirty_kb() {
    while read -r key value _; do
        [ "$key" = Dirty: ] && echo "$value" && return
    done < /proc/meminfo
}
