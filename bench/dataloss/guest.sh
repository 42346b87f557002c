# shellcheck shell=dash # sourced by BusyBox's ash, of which dash is shellcheck's nearest
# The data-loss benchmark's scenario in the guest, sourced by the harness's guest_init as
# /scenario.sh once the disk is mounted on /mnt (mark, now and fail are
# harness/guest_functions.sh's, which init sources first; FSTYPE is
# the disk's file system, MOUNT_OPTIONS what the subject mounts it with). /settings sets
# MODE, SUBJECT and the kernel's tuning: EXPIRE (vm.dirty_expire_centisecs), and
# WRITEBACK (vm.dirty_writeback_centisecs), LAPTOP (vm.laptop_mode) and FS_SYSFS
# (PATH=VALUE, a file system's knob in sysfs) when the subject tunes them (init sets
# SYSCTL, a file system's sysctl, before the mount); the rest stays as Debian boots. All
# of it is set before the writer starts.
#   MODE=window: the subject, then the writer; the host cuts the power when it chooses.
#   With PROBE (watch or worst) the probe watches the subject's syncs, and with worst cuts
#   the power itself PROBE_AT of a sync's duration after the subject's next sync is due
#   (before it where negative), from PROBE_AFTER seconds on; its INTERVAL is the
#   subject's.
#   MODE=cost: the subject alone for IDLE seconds, then with the writer for WARM seconds
#   and MEASURE seconds more, reporting the disk's counters and the subject's CPU at the
#   edges of the idle and the measured spans, and the probe's watch of the idle disk's
#   requests; then the guest asks for the cut.
#   MODE=bound: the subject, and corvel-bound (dist/) beside it, which prints the bound it
#   times on the console (tests/test_corvel_bound.py); then the guest asks for the cut.
#   MODE=read: the next boot after a cut. The mount has replayed what the file system
#   replays; report what the kernel said of the disk, what the writer's records read
#   (those due within READ_SECONDS), unmount, and ask for the cut.
if [ "$MODE" = read ]; then
    said=$(dmesg | grep -E '\((device )?vda\)' | sed 's/^\[[^]]*\] *//' | tr '\n' '|' | tr -d '"')
    mark mounted kernel="\"$said\""
    mark records
    /writer --read /mnt "$READ_SECONDS" || fail "the reader failed"
    mark records-end block_size="$(stat -f -c %S /mnt)"
    umount /mnt || fail "umount /mnt"
    mark cut
    exec sleep 3600
fi

sysctl -qw vm.dirty_expire_centisecs="$EXPIRE" || fail "sysctl expire $EXPIRE"
if [ -n "$WRITEBACK" ]; then
    sysctl -qw vm.dirty_writeback_centisecs="$WRITEBACK" || fail "sysctl writeback $WRITEBACK"
fi
if [ -n "$LAPTOP" ]; then
    sysctl -qw vm.laptop_mode="$LAPTOP" || fail "sysctl laptop_mode $LAPTOP"
fi
if [ -n "$FS_SYSFS" ]; then
    echo "${FS_SYSFS#*=}" > "${FS_SYSFS%%=*}" || fail "echo $FS_SYSFS"
fi

subject_pid=
case "$SUBJECT" in
none) ;;
busybox-loop)
    (while sleep 1; do sync; done) &
    subject_pid=$!
    ;;
sanity) (read -r _ < /dev/console; sync; mark synced) & ;;
*)
    $SUBJECT || fail "$SUBJECT"
    subject_pid=$(pidof corvel)
    ;;
esac

if [ "$MODE" = bound ]; then
    /corvel-bound 3 "$subject_pid" || fail "corvel-bound failed"
    mark cut
    exec sleep 3600
fi

if [ "$MODE" = window ]; then
    case "$PROBE" in
    watch) /probe "$subject_pid" "$INTERVAL" watch & ;;
    worst) /probe "$subject_pid" "$INTERVAL" worst "$(awk "BEGIN { print $(now) + $PROBE_AFTER }")" "$PROBE_AT" & ;;
    esac
    /writer /mnt
    fail "the writer ended"
fi

# The disk's write requests, sectors and cache flushes (fields 5, 7 and 16 of the block
# statistics), and the subject's CPU in microseconds: its own time on the CPU, exactly
# (schedstat), and, in clock ticks, what its children took (the loop's sleep and sync).
counters() {
    phase=$1
    read -r _ _ _ _ writes _ sectors _ _ _ _ _ _ _ _ flushes _ < /sys/block/vda/stat
    cpu_us=-
    if [ -n "$subject_pid" ]; then
        read -r ran_ns _ < "/proc/$subject_pid/schedstat"
        stat=$(cat "/proc/$subject_pid/stat")
        # shellcheck disable=SC2086 # the fields of /proc/PID/stat, split on purpose
        set -- ${stat#*) }  # after the command's name: state is $1, cutime $14, cstime $15
        # USER_HZ is 100 on every architecture the guest runs.
        cpu_us=$(awk "BEGIN { printf \"%d\", $ran_ns / 1000 + (${14} + ${15}) * 10000 }")
    fi
    mark counters phase="$phase" mono="$(now)" writes="$writes" sectors="$sectors" flushes="$flushes" cpu_us="$cpu_us"
}

sleep "$SETTLE"
counters idle-start
/probe - 0 idle "$IDLE" || fail "the probe's idle watch failed"
counters idle-end
/writer /mnt > /dev/null &
sleep "$WARM"
counters writer-start
sleep "$MEASURE"
counters writer-end
mark cut
exec sleep 3600
