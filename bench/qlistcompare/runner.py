"""Starting one run of a build, reading its three lines, and stopping it with
everything it started."""

import os
import selectors
import signal
import subprocess
import time

from . import signals, workloads


class RunError(Exception):
    """A run hung, ended early or wrote something that is not the three lines."""


# Every process group started here and not yet stopped, so that an interrupt
# can end them all wherever it strikes.
_live = set()


def start(command, env=None, executable=None, **options):
    """Popen in a process group of its own, remembered until `stop`."""
    options.setdefault("stdin", subprocess.DEVNULL)
    with signals.deferred():
        process = subprocess.Popen(command, env=env, executable=executable,
                                   start_new_session=True, **options)
        _live.add(process)
    return process


def kill_group(pgid, sig):
    try:
        os.killpg(pgid, sig)
    except (ProcessLookupError, PermissionError):
        pass


def stop(process, grace=5.0):
    """Ends a run and whatever it forked: SIGTERM to the program first (wine execs
    into it), SIGKILL to its group if that did not end it, and then to what is
    left of the group."""
    with signals.deferred():
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                kill_group(process.pid, signal.SIGKILL)
        process.wait()
        # The group outlives its leader while a child of the program runs.
        kill_group(process.pid, signal.SIGKILL)
        _live.discard(process)


def stop_all():
    """Ends every process group still running; for interrupts."""
    for process in list(_live):
        kill_group(process.pid, signal.SIGKILL)
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
        _live.discard(process)


def read_lines(stream, count, timeout):
    """Up to `count` lines of `stream`, split at LF only, within `timeout` seconds.

    Wine's C runtime may write CR CR LF, so CRs are stripped rather than treated
    as line ends."""
    deadline = time.monotonic() + timeout
    buffer = b""
    with selectors.DefaultSelector() as selector:
        selector.register(stream, selectors.EVENT_READ)
        while buffer.count(b"\n") < count:
            left = deadline - time.monotonic()
            if left <= 0 or not selector.select(left):
                break
            chunk = os.read(stream.fileno(), 4096)
            if not chunk:
                break
            buffer += chunk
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
        # A build without a high-resolution counter prints 0, which no ratio can use.
        if not 0 < means[name] < float("inf"):
            raise RunError(f"no positive time in {line!r}")
    return means


def run_once(command, timeout, env=None, executable=None):
    """One run of the program: its three means in seconds. `executable`, when
    given, is the file started, and command[0] only its argv[0]."""
    # The program never exits by itself: after its third line it waits in the
    # event loop, so it is stopped once the lines are in.
    process = start(command, env=env, executable=executable, stdout=subprocess.PIPE,
                    stderr=subprocess.DEVNULL)
    try:
        lines = read_lines(process.stdout, len(workloads.NAMES), timeout)
    finally:
        stop(process)
        process.stdout.close()
    if len(lines) < len(workloads.NAMES):
        raise RunError(f"got {len(lines)} of {len(workloads.NAMES)} lines within {timeout:g} s: "
                       f"{lines!r}")
    return parse(lines)


def run_to_end(command, timeout=None, **options):
    """subprocess.run for a helper (cmake, gnuplot, wineserver, git): the same
    result, but in a group of its own that an interrupt or a time-out ends whole."""
    process = start(command, **options)
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    finally:
        stop(process)
    return subprocess.CompletedProcess(command, process.returncode, stdout, stderr)
