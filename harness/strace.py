"""strace: the commands that run a program under it, and the reader of what it writes.

A trace is read into events in the order strace wrote them. Each event is a system call
(kind "call"), a signal delivered ("signal", its name as `name`), or a process's end
("exit": `name` "exited" or "killed", `result` the status or the signal). A call that
strace split in two, because another process's line came between its start and its end,
is joined again and stands where it started; a call still under way when the trace was
read (the last line not yet ended, or started and not resumed) has no result (None).
"""

import pathlib
import re
import typing


class Call(typing.NamedTuple):
    kind: str
    pid: int | None  # written on each line by strace -f into one file; else that of the file
    time: float | None  # strace -ttt's seconds since the epoch
    name: str
    args: str  # between the parentheses, as strace prints them
    result: str | None  # after " = ", e.g. "0", "-1 EAGAIN (Resource temporarily unavailable)"
    text: str  # the call as strace wrote it, from its name on

    @property
    def done(self):
        return self.result is not None


PREFIX = re.compile(r"(?:(\d+) +)?(?:(\d+\.\d+) +)?")
RESUMED = re.compile(r"<\.\.\. (\w+) resumed>(.*)$")
UNFINISHED = " <unfinished ...>"
SIGNAL = re.compile(r"--- (\w+) (.*) ---$")
EXIT = re.compile(r"\+\+\+ (exited with|killed by) (\w+)(?: \(core dumped\))? \+\+\+$")


def _call(pid, time, text):
    name, rest = text.split("(", 1)
    # The last ") = " ends the arguments (strace pads before the "=" to align the results).
    equals = rest.rfind(" = ")
    close = len(rest[:equals].rstrip(" ")) - 1 if equals >= 0 else -1
    if close >= 0 and rest[close] == ")":
        return Call("call", pid, time, name, rest[:close], rest[equals + 3:], text)
    return Call("call", pid, time, name, rest.rstrip(", "), None, text)


def parse(lines, pid=None):
    """The events of a trace's lines, as a list; `pid` for the lines that carry none (a file
    of strace -ff)."""
    events, open_calls = [], {}
    for line in lines:
        prefix = PREFIX.match(line)
        line_pid = int(prefix.group(1)) if prefix.group(1) else pid
        time = float(prefix.group(2)) if prefix.group(2) else None
        body = line[prefix.end():]
        if found := SIGNAL.match(body):
            events.append(Call("signal", line_pid, time, found.group(1), found.group(2), None, body))
        elif found := EXIT.match(body):
            events.append(Call("exit", line_pid, time, "exited" if found.group(1) == "exited with" else "killed",
                               "", found.group(2), body))
        elif found := RESUMED.match(body):
            index = open_calls.pop((line_pid, found.group(1)), None)
            if index is None:  # its start came before the trace did (strace -p)
                continue
            start = events[index]
            events[index] = _call(line_pid, start.time, start.text + found.group(2))
        elif re.match(r"\w+\(", body):
            unfinished = body.endswith(UNFINISHED)
            text = body[:-len(UNFINISHED)] if unfinished else body
            if unfinished:
                open_calls[(line_pid, text.split("(", 1)[0])] = len(events)
            events.append(_call(line_pid, time, text))
    return events


def read(path, pid=None):
    """The events of the trace file at `path` (none if it is not there yet)."""
    try:
        text = pathlib.Path(path).read_text(errors="replace")
    except FileNotFoundError:
        return []
    return parse(text.splitlines(), pid)


def calls(events, *names):
    """The system calls among `events`, those called one of `names` if any are given."""
    return [e for e in events if e.kind == "call" and (not names or e.name in names)]


def names(events):
    return [e.name for e in calls(events)]


SLEEP_SECONDS = re.compile(r"tv_sec=(\d+)")


def slept(call):
    """The whole seconds a sleep (nanosleep, clock_nanosleep) asked for; None for any other
    call."""
    if call.kind != "call" or not call.name.endswith("nanosleep"):
        return None
    found = SLEEP_SECONDS.search(call.args)
    return int(found.group(1)) if found else None


def sleeps(events):
    """The seconds of each sleep among `events`, in order."""
    return [s for s in map(slept, events) if s is not None]


# --- running under strace -------------------------------------------------------------

# strace's options that answer every sync with 0 without making it, for a test of something
# other than the flush itself (detaching, logging, a build): beside other writers each real
# sync of the host may take a minute, and the test would spend its time waiting on them.
ANSWER_SYNC = ["-e", "inject=sync:retval=0"]

def traced(*args, out):
    """strace around args, one trace file a process (out.PID: see of_process)."""
    return ["strace", "-ff", "-qq", "-s", "128", "-o", str(out), *args]


def of_process(out, pid):
    """The events of process `pid` in a trace made by traced(out=out)."""
    return read(f"{out}.{pid}", pid)


def traced_pids(out):
    """The processes that have a file in a trace made by traced(out=out)."""
    out = pathlib.Path(out)
    return sorted(int(p.suffix[1:]) for p in out.parent.glob(out.name + ".*") if p.suffix[1:].isdigit())
