"""Starting a process in a group of its own that dies with the tool, and
stopping it with everything it started; a helper run to its end the same way."""

import ctypes
import ctypes.util
import os
import signal
import subprocess
import sys

from . import signals
from .environment import run_environment

# Every process group started here and not yet stopped, so that an interrupt
# can end them all wherever it strikes.
_live = set()


PR_SET_PDEATHSIG = 1


def _libc():
    if not sys.platform.startswith("linux"):
        return None
    try:
        return ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
    except OSError:
        return None


_LIBC = _libc()


def _die_with(parent):
    """In the child before exec: SIGKILL when the tool dies, however it dies (kill -9
    runs no clean-up), and at once if it died before this took effect."""
    _LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    if os.getppid() != parent:
        os.kill(os.getpid(), signal.SIGKILL)


def start(command, env=None, executable=None, **options):
    """Popen in a process group of its own, remembered until `stop`, and killed
    when this process dies. Without `env`, it starts without what changes a
    run, so that no run (nor callgrind's) differs by the user's shell."""
    options.setdefault("stdin", subprocess.DEVNULL)
    env = run_environment() if env is None else env
    if _LIBC is not None:
        parent = os.getpid()
        options["preexec_fn"] = lambda: _die_with(parent)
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


def run_to_end(command, timeout=None, input=None, **options):
    """subprocess.run for a helper (cmake, gnuplot, wineserver, git, patch):
    the same result, but in a group of its own that an interrupt or a time-out
    ends whole; `input`, bytes, is its standard input."""
    if input is not None:
        options["stdin"] = subprocess.PIPE
    process = start(command, **options)
    try:
        stdout, stderr = process.communicate(input=input, timeout=timeout)
    finally:
        stop(process)
    return subprocess.CompletedProcess(command, process.returncode, stdout, stderr)
