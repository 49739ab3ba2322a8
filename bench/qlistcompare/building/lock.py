"""One comparison per build folder at a time: they share its builds, copies
and chart data. A build that outlived its comparison (kill -9 of the tool) is
ended by the next one that takes the folder."""

import contextlib
import fcntl
import glob
import os
import signal
import stat
import time

from ..processes.paths import owned_alone

LOCK_NAME = ".compare.lock"
# The build running now: its process group and the comparison it belongs to.
BUILD_NAME = ".compare.build"


class Busy(Exception):
    """Another comparison holds the lock and waiting was not wanted."""


# The lock file of each build root held here, so that a build can inherit it.
_held = {}


def boot_id():
    try:
        with open("/proc/sys/kernel/random/boot_id") as f:
            return f.read().strip()
    except OSError:
        return "unknown"


def process_stat(pid):
    """(state, process group, session, start time in ticks since boot) of a
    process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rpartition(")")[2].split()
    except (OSError, ValueError):
        return None
    # After the name: state, ppid, pgrp, session, ..., starttime is the 20th.
    return fields[0], int(fields[2]), int(fields[3]), int(fields[19])


def identity(pid):
    """What tells this process apart from a later one given the same pid."""
    found = process_stat(pid)
    return None if found is None else f"{pid} {found[3]} {boot_id()}"


def running(pid, start):
    found = process_stat(pid)
    return found is not None and found[0] not in "ZX" and found[3] == start


def group_members(pgid, start):
    """The live processes of the group that a session leader with that pid and
    start time made. Its pid is not given to another process while the group
    has members, so a group whose leader is gone is still that one; a leader
    alive under that pid but started at another time is someone else's."""
    leader = process_stat(pgid)
    if leader is not None and leader[3] != start:
        return []
    members = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            found = process_stat(int(name))
            if found and found[0] not in "ZX" and found[1:3] == (pgid, pgid) \
                    and found[3] >= start:
                members.append(int(name))
    return members


def record_paths(build_root):
    """The records of builds in the build root: one per build running at once."""
    return [p for p in glob.glob(os.path.join(glob.escape(build_root), BUILD_NAME + "*"))
            if not p.endswith(".new")]


def read_record(path):
    """(owner pid, owner start, group pid, group start) of a recorded build, or
    None when it is not one from this boot."""
    try:
        with open(path) as f:
            owner, group = f.read().splitlines()[:2]
        owner_pid, owner_start, owner_boot = owner.split()
        group_pid, group_start, group_boot = group.split()
    except (OSError, ValueError):
        return None
    if owner_boot != boot_id() or group_boot != owner_boot:
        return None
    return int(owner_pid), int(owner_start), int(group_pid), int(group_start)


def end_left_build(build_root, grace=10.0):
    """Ends the recorded builds whose comparison is gone; returns whether one was ended."""
    ended = [end_left(path, grace) for path in record_paths(build_root)]
    return any(ended)


def own_record(path):
    """Whether the record is a file of this user's that no one else may have
    written: the only kind a comparison leaves."""
    return owned_alone(path, stat.S_ISREG, 0o022)


def file_id(path):
    try:
        found = os.stat(path)
    except OSError:
        return None
    return found.st_dev, found.st_ino


def holds(pid, lock_file):
    """Whether the process has the lock file (device and inode) open, as every
    build does that inherited the lock: no process of the user's holds it else."""
    folder = f"/proc/{pid}/fd"
    try:
        descriptors = os.listdir(folder)
    except OSError:
        return False
    return any(file_id(os.path.join(folder, fd)) == lock_file for fd in descriptors)


def end_left(path, grace):
    """Ends one recorded build when the comparison that started it is gone:
    a record is trusted only as this user's own file, naming a group of
    which a process still holds the build root's lock file, so that a record
    copied from /proc ends nothing of anyone's."""
    if not own_record(path):
        return False
    record = read_record(path)
    if record is None:
        with contextlib.suppress(FileNotFoundError):
            os.remove(path)
        return False
    owner_pid, owner_start, pgid, start = record
    if running(owner_pid, owner_start) and owner_pid != os.getpid():
        return False
    ended = False
    lock_file = file_id(os.path.join(os.path.dirname(path), LOCK_NAME))
    if lock_file and any(holds(pid, lock_file) for pid in group_members(pgid, start)):
        try:
            os.killpg(pgid, signal.SIGKILL)
            ended = True
        except (ProcessLookupError, PermissionError):
            pass
        deadline = time.monotonic() + grace
        while group_members(pgid, start) and time.monotonic() < deadline:
            time.sleep(0.02)
    with contextlib.suppress(FileNotFoundError):
        os.remove(path)
    return ended


@contextlib.contextmanager
def recorded_build(build_root, process):
    """Within: `process`, leader of a group of its own, is noted in the build root
    as this comparison's build, for the next holder to end should this one die.
    Builds made at once have a record each."""
    path = os.path.join(build_root, f"{BUILD_NAME}.{process.pid}")
    text = f"{identity(os.getpid())}\n{identity(process.pid) or f'{process.pid} 0 none'}\n"
    # Writable by this user alone whatever the umask: the next holder trusts no other.
    flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW
    descriptor = os.open(path + ".new", flags, 0o644)
    os.fchmod(descriptor, 0o644)
    with open(descriptor, "w") as f:
        f.write(text)
    os.replace(path + ".new", path)
    try:
        yield
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.remove(path)


def inherited(build_root):
    """The lock's descriptor, for a build to hold: while a build left running by
    a killed comparison lives, no other comparison takes the folder unseen."""
    held = _held.get(os.path.abspath(build_root))
    return () if held is None else (held.fileno(),)


def taken(f):
    try:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False


@contextlib.contextmanager
def held(build_root, wait=True, on_wait=None):
    """Holds the build root's lock; `on_wait` is told once when another holds it.
    A build left by a comparison that died is ended first: it may be what holds
    the lock."""
    os.makedirs(build_root, exist_ok=True)
    path = os.path.join(build_root, LOCK_NAME)
    with open(path, "a") as f:
        if not taken(f) and not (end_left_build(build_root) and taken(f)):
            if not wait:
                raise Busy(path)
            if on_wait:
                on_wait(path)
            fcntl.flock(f, fcntl.LOCK_EX)
        end_left_build(build_root)
        _held[os.path.abspath(build_root)] = f
        try:
            yield
        finally:
            _held.pop(os.path.abspath(build_root), None)
            fcntl.flock(f, fcntl.LOCK_UN)
