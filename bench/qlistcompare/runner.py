"""Starting one run of a build, reading its three lines, and stopping it."""

import os
import selectors
import signal
import subprocess
import time

from . import WORKLOADS


class RunError(Exception):
    """A run hung, ended early or wrote something that is not the three lines."""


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
    if len(lines) != len(WORKLOADS):
        raise RunError(f"got {len(lines)} of {len(WORKLOADS)} lines: {lines!r}")
    means = {}
    for workload, line in zip(WORKLOADS, lines):
        label = f"QList {workload} Time: "
        if not line.startswith(label):
            raise RunError(f"unexpected line {line!r}")
        try:
            means[workload] = float(line[len(label):])
        except ValueError:
            raise RunError(f"no number in {line!r}") from None
        # A build without a high-resolution counter prints 0, which no ratio can use.
        if not means[workload] > 0:
            raise RunError(f"no positive time in {line!r}")
    return means


def stop(process, grace=5.0):
    """Ends a run: a signal to its pid first (wine execs into the program), then its
    whole process group if that did not end it."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
    process.wait()


def run_once(command, timeout, env=None):
    """One run of the program: its three means in seconds."""
    # The program never exits by itself: after its third line it waits in the
    # event loop, so it is stopped once the lines are in.
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, start_new_session=True, env=env)
    try:
        lines = read_lines(process.stdout, len(WORKLOADS), timeout)
    finally:
        stop(process)
        process.stdout.close()
    if len(lines) < len(WORKLOADS):
        raise RunError(f"got {len(lines)} of {len(WORKLOADS)} lines within {timeout:g} s: "
                       f"{lines!r}")
    return parse(lines)
