"""The build root is the comparison's own folder: it rewrites and deletes what
it holds, so it takes only a folder it made, marked as its own, or an empty one,
and only where the programs it builds can be started."""

import os
import re
import tempfile

MARKER = ".qlistcompare-build-root"
MARKER_TEXT = ("This folder is a qlistbench comparison's build root: bench/compare.py "
               "rewrites and deletes what it holds.\n")
# What a comparison from before the marker left in its build root.
LOCK_NAME = ".compare.lock"
EARLIER_FILES = {LOCK_NAME, "run", "calibration", "compare.dat", "compare.gp", "compare.png"}
EARLIER_OUTPUTS = (".json", ".png", ".svg")


class Refused(Exception):
    """The folder cannot be the build root; the message is one line saying why."""


def made_by_an_earlier_comparison(path, names):
    """Whether every entry is one a comparison makes: its lock (which every
    comparison took), its files, and build folders with their log."""
    if LOCK_NAME not in names:
        return False
    for name in names - EARLIER_FILES:
        entry = os.path.join(path, name)
        # Results and charts it was told to save there, as the setup's own check does.
        if name.endswith(EARLIER_OUTPUTS) and os.path.isfile(entry):
            continue
        if not (re.fullmatch(r"[A-Za-z0-9_.-]+", name) and os.path.isdir(entry)
                and os.path.isfile(os.path.join(entry, "build.log"))):
            return False
    return True


def check_writable(path):
    """Writes and removes a file: permission bits say nothing about a read-only
    mount, nor to root."""
    try:
        fd, probe = tempfile.mkstemp(dir=path, prefix=".probe-")
    except OSError as error:
        raise Refused(f"--build-root {path}: cannot write in it ({error.strerror})") from None
    os.close(fd)
    os.remove(probe)


def check_executable(path):
    if os.statvfs(path).f_flag & os.ST_NOEXEC:
        raise Refused(f"--build-root {path}: its file system is mounted noexec, so the "
                      "programs built there cannot be started; choose a folder elsewhere")


def mark(path):
    try:
        with open(os.path.join(path, MARKER), "w") as f:
            f.write(MARKER_TEXT)
    except OSError as error:
        raise Refused(f"--build-root {path}: cannot mark it as the comparison's "
                      f"({error.strerror})") from None


def claim(path):
    """Makes `path` the comparison's build root, before anything is built in it:
    a new folder is made and marked, an empty one or one an earlier comparison
    made is marked, a marked one is taken as it is. Raises Refused (one line)
    for a folder that holds other files, for one this process cannot write in,
    and for one on a noexec file system."""
    if os.path.exists(path) and not os.path.isdir(path):
        raise Refused(f"--build-root {path}: not a folder")
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as error:
        raise Refused(f"--build-root {path}: cannot make it ({error.strerror})") from None
    try:
        names = set(os.listdir(path))
    except OSError as error:
        raise Refused(f"--build-root {path}: cannot list it ({error.strerror})") from None
    if MARKER not in names and names - {LOCK_NAME} \
            and not made_by_an_earlier_comparison(path, names):
        others = sorted(names - {LOCK_NAME})
        shown = ", ".join(others[:3]) + (", ..." if len(others) > 3 else "")
        raise Refused(f"--build-root {path}: holds files that are not the comparison's "
                      f"({shown}); name a new or empty folder")
    check_writable(path)
    check_executable(path)
    if MARKER not in names:
        mark(path)
