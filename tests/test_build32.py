"""The daemon built for 32-bit x86, with the harness's options for that build (the ones
.ci/run builds with): there the C library defines the buffer-flush call and the
kernel-release rule is compiled in, so on this machine's kernel, which has no such call,
the daemon asks for the release, makes no bdflush call, logs its one message and syncs.
The options checker built beside it reads intervals as the 64-bit one does."""

import pathlib
import re
import socket

import pytest

from conftest import needs_root, needs_strace
from harness import build, strace
from harness.messages import LOG_MESSAGE
from harness.mirror import arch
from harness.namespace import private_log
from harness.process import alive, daemon, run, wait_for
from harness.scratch import scratch_dir
from harness.strace import names, of_process, traced
from test_check_options import NOTES, check

pytestmark = [needs_root, needs_strace]


@pytest.fixture(scope="module")
def corvel32():
    if arch() != "amd64":
        pytest.skip("the 32-bit x86 build is tested on amd64 machines")
    unbuildable = build.cannot_build_for("i386")
    if unbuildable:
        pytest.skip(f"no 32-bit x86 build here ({unbuildable}): apt-get install g++-multilib")
    with scratch_dir("corvel-build32-") as out:
        binary, _ = build.corvel_for(out, "i386")
        header = run("readelf", "-h", str(binary)).stdout
        assert "ELF32" in header and "80386" in header
        yield str(binary)


def test_32_bit_build_never_calls_bdflush_on_this_kernel(corvel32, workdir, reaper):
    out = workdir / "trace"
    with private_log(workdir / "log") as (log, prefix), \
            daemon(prefix + traced(*strace.ANSWER_SYNC, corvel32, "-f", "1", "-s", "1", out=out)) as pid:
        log.settimeout(10)
        message = log.recv(4096).decode()
        assert message.startswith("<30>") and LOG_MESSAGE in message, message
        assert wait_for(lambda: names(of_process(out, pid)).count("sync") >= 2, timeout=15, disk=True)
        # No second message: the logger is given a second to show one.
        log.settimeout(1)
        with pytest.raises(socket.timeout):
            log.recv(4096)
        calls = names(of_process(out, pid))
        # It asked which kernel this is, and then did not make the call.
        assert "uname" in calls
        assert "bdflush" not in calls
        assert alive(pid)


def test_32_bit_checker_notes_what_the_64_bit_one_does(corvel32):
    # Where long has 32 bits, strtol saturates by itself and only errno says so: without it
    # "-s 99999999999" would pass as written.
    out = pathlib.Path(corvel32).parent
    result = run("cmake", "--build", str(out), "--target", "check-options")
    assert result.returncode == 0 and "warning:" not in result.stdout + result.stderr, result.stdout + result.stderr
    prefix = re.search(r"^CMAKE_INSTALL_PREFIX:PATH=(.*)$", (out / "CMakeCache.txt").read_text(), re.M).group(1)
    for args, notes in NOTES:
        assert check(str(out / "check-options"), args) == (0, "", notes.format(f"{prefix}/sbin/corvel")), args
