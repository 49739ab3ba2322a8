"""One comparison per build folder at a time: they share its builds, copies
and chart data."""

import contextlib
import fcntl
import os


class Busy(Exception):
    """Another comparison holds the lock and waiting was not wanted."""


@contextlib.contextmanager
def held(build_root, wait=True, on_wait=None):
    """Holds the build root's lock; `on_wait` is told once when another holds it."""
    os.makedirs(build_root, exist_ok=True)
    path = os.path.join(build_root, ".compare.lock")
    with open(path, "a") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            if not wait:
                raise Busy(path) from None
            if on_wait:
                on_wait(path)
            fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)
