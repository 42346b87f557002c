"""The unit as installed by `cmake --install`, under a real systemd booted in a container:
its restrictions, its restarts and its stop."""

from conftest import needs, needs_real_root, needs_root
from harness.build import staged_install
from harness.container import booted
from harness.messages import LOG_MESSAGE
from harness.process import run, wait_for

FALLBACK = LOG_MESSAGE.split(": ", 1)[1]


@needs_real_root
@needs_root
@needs("systemd-nspawn", "nsenter", "debootstrap")
def test_service_starts_logs_and_stops_cleanly_under_systemd(workdir):
    root = staged_install(workdir / "stage", "/usr/local")
    binds = [(root / "sbin", "/usr/local/sbin"), (root / "lib/corvel", "/usr/local/lib/corvel"),
             (root / "lib/systemd/system/corvel.service", "/etc/systemd/system/corvel.service")]
    with booted("systemd", workdir, binds) as container:
        inside = container.inside

        def systemctl(*args):
            return run(*inside, "systemctl", *args, timeout=120)

        def show(*props):
            out = systemctl("show", "--property=" + ",".join(props), "corvel").stdout
            return dict(line.split("=", 1) for line in out.splitlines())

        # Enabled, as the package has it: a unit nothing refers to is unloaded as soon as it
        # stops, and what its stop left (the main process's end, the final sync's status)
        # goes with it.
        assert systemctl("enable", "corvel").returncode == 0
        assert systemctl("start", "corvel").returncode == 0
        assert show("ActiveState", "SubState") == {"ActiveState": "active", "SubState": "running"}
        # Type=forking with no PID file: systemd takes the one process left as the main one.
        main_pid = wait_for(lambda: int(show("MainPID")["MainPID"]), timeout=10)
        assert main_pid, "systemd found no main process"
        status = run(*inside, "cat", f"/proc/{main_pid}/status").stdout
        fields = dict(line.split(":\t", 1) for line in status.splitlines() if ":\t" in line)
        assert fields["Name"] == "corvel" and fields["Uid"].split()[1] == "0"
        assert int(fields["CapEff"], 16) == 0 and fields["NoNewPrivs"] == "1" and fields["Seccomp"] == "2"

        # Under all its restrictions it still reaches the journal, once.
        def journal():
            return run(*inside, "journalctl", "--unit=corvel", "--output=cat", "--no-pager").stdout
        assert wait_for(lambda: FALLBACK in journal(), timeout=20), journal()

        # Any end but a stop is a fault, SIGHUP, an outside SIGKILL (the OOM killer's) and a
        # crash included: systemd starts it again.
        for daemons, sig in enumerate(("HUP", "KILL", "SEGV"), start=2):
            old_pid = main_pid
            assert container.sh(f"kill -{sig} {old_pid}").returncode == 0  # the shell's own kill

            def restarted():
                state = show("ActiveState", "MainPID")
                new = int(state["MainPID"])
                return new if state["ActiveState"] == "active" and new not in (0, old_pid) else None
            main_pid = wait_for(restarted, timeout=30, interval=0.1)
            assert main_pid, f"not restarted after SIG{sig}: {show('ActiveState', 'Result', 'NRestarts')}"
            # The new daemon is a whole new start: it falls back and says so again.
            assert wait_for(lambda: journal().count(FALLBACK) == daemons, timeout=20), journal()
        assert show("NRestarts") == {"NRestarts": "3"}

        assert systemctl("stop", "corvel").returncode == 0
        # Ended by its SIGKILL, not by a timeout's (TimeoutStopSec is 90 s): systemd says
        # when a stop state timed out.
        assert "timed out" not in journal() and "still around" not in journal(), journal()
        after = show("ActiveState", "Result", "ExecMainCode", "ExecMainStatus")
        assert after == {"ActiveState": "inactive", "Result": "success", "ExecMainCode": "2",
                         "ExecMainStatus": "9"}, after  # killed by SIGKILL, and that is success
        assert "status=0" in show("ExecStopPost")["ExecStopPost"], "the final sync ran and succeeded"
        assert journal().count(FALLBACK) == 4
