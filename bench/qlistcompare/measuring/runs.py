"""One run of a build: started, its three lines read within a time-out,
parsed into means, and stopped with everything it started."""

import errno
import os
import resource
import selectors
import subprocess
import time

from ..model import workloads
from ..processes.runner import start, stop


class RunError(Exception):
    """A run hung, ended early or wrote something that is not the three lines."""


# Reads allowed once the deadline has passed, for what already waits in the
# pipe: enough for the lines, never an endless stream.
DRAIN_READS = 16


# The program's three lines are a few hundred bytes; a run that writes more
# than this is cut off there (and fails), not read into memory until its timeout.
MAX_OUTPUT = 64 * 1024


def read_lines(stream, count, timeout):
    """Up to `count` lines of `stream`, split at LF only, within `timeout` seconds.

    What is already in the pipe when the deadline is found passed is still read:
    this process may have been stopped (Ctrl+Z) while the program wrote its lines.
    Wine's C runtime may write CR CR LF, so CRs are stripped rather than treated
    as line ends."""
    deadline = time.monotonic() + timeout
    buffer = b""
    late_reads = 0
    with selectors.DefaultSelector() as selector:
        selector.register(stream, selectors.EVENT_READ)
        while buffer.count(b"\n") < count:
            left = deadline - time.monotonic()
            if left <= 0:
                late_reads += 1
                if late_reads > DRAIN_READS:
                    break
            # A select cut short by a stop and SIGCONT returns nothing once its
            # time is up, whatever waits: the second look tells.
            if not selector.select(max(left, 0)) and not selector.select(0):
                break
            chunk = os.read(stream.fileno(), 4096)
            if not chunk:
                break
            buffer += chunk
            if len(buffer) > MAX_OUTPUT:
                break
    # The last piece is empty or an unfinished line.
    complete = buffer.decode(errors="replace").split("\n")[:-1]
    return [line.rstrip("\r") for line in complete[:count]]


def parse(lines):
    """Maps each workload to its mean in seconds; raises RunError on other output."""
    names = workloads.NAMES
    if len(lines) != len(names):
        raise RunError(f"got {len(lines)} of {len(names)} lines: {lines!r}")
    means = {}
    for name, line in zip(names, lines):
        label = workloads.LABELS[name]
        if not line.startswith(label):
            raise RunError(f"unexpected line {line!r}")
        try:
            means[name] = float(line[len(label):])
        except ValueError:
            raise RunError(f"no number in {line!r}") from None
        # A build without a high-resolution counter prints 0, which no ratio can use;
        # nor can a time below any counter's resolution, such as a denormal.
        if not workloads.SHORTEST <= means[name] < float("inf"):
            raise RunError(f"no plausible time in {line!r}")
    return means


def start_failure(error, file):
    """A RunError for an OSError raised while starting or reading a run: that run
    fails, with a reason a user can act on, and the session goes on."""
    if error.errno == errno.EMFILE:
        soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        return RunError(f"cannot run {file}: too many open files (this process may open "
                        f"{soft}; raise the limit with ulimit -n)")
    if error.errno == errno.ENFILE:
        return RunError(f"cannot run {file}: the system's table of open files is full")
    return RunError(f"cannot run {file}: {error.strerror or error}")


def run_once(command, timeout, env=None, executable=None):
    """One run of the program: its three means in seconds. `executable`, when
    given, is the file started, and command[0] only its argv[0]."""
    # The program never exits by itself: after its third line it waits in the
    # event loop, so it is stopped once the lines are in.
    file = executable or command[0]
    try:
        process = start(command, env=env, executable=executable, stdout=subprocess.PIPE,
                        stderr=subprocess.DEVNULL)
    except OSError as error:
        raise start_failure(error, file) from None
    try:
        lines = read_lines(process.stdout, len(workloads.NAMES), timeout)
    except OSError as error:
        raise start_failure(error, file) from None
    finally:
        stop(process)
        process.stdout.close()
    if len(lines) < len(workloads.NAMES):
        raise RunError(f"got {len(lines)} of {len(workloads.NAMES)} lines within {timeout:g} s: "
                       f"{lines!r}")
    return parse(lines)
