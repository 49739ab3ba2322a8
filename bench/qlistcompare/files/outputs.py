"""Files the comparison writes: checked before any work starts, written whole
or not at all, through a link to its target, never over a device or anything
under /dev; what was there checked again just before it is replaced."""

import os
import stat
import sys
import tempfile
from dataclasses import dataclass

from ..processes import paths

CHART_FORMATS = (".png", ".svg")
# The name of standard output as an output: nothing is checked or replaced there.
STDOUT = "-"
# Folders whose entries stand for devices, processes and the kernel: a rename
# there would replace /dev/stdout itself, not what it points to.
SYSTEM_FOLDERS = ("/dev", "/proc", "/sys")
# More links than this in a row is a loop.
MAX_LINKS = 40
# mkstemp's random part.
RANDOM_CHARACTERS = 8


class OutputError(Exception):
    """An output path that cannot be written, or a write that failed; `reason`
    says why without the path."""

    def __init__(self, message, reason=None):
        super().__init__(message)
        self.reason = reason or message


@dataclass(frozen=True)
class Checked:
    """An output as it was checked: where it is written (through its links),
    and what was there then (None: nothing)."""

    path: str
    target: str
    stamp: tuple = None


def _system_folder(path):
    """The folder of SYSTEM_FOLDERS that `path` is in, or None."""
    return next((top for top in SYSTEM_FOLDERS
                 if path == top or path.startswith(top + os.sep)), None)


def foreign_link(path):
    """The first link on the way to `path` (its folders, then itself) that
    neither this user nor root owns, or None: another user's link in a shared
    folder would lead a write wherever its owner chose."""
    parts = os.path.abspath(path).split(os.sep)
    for end in range(2, len(parts) + 1):
        place = os.sep.join(parts[:end])
        try:
            found = os.lstat(place)
        except OSError:
            return None
        if stat.S_ISLNK(found.st_mode) and found.st_uid not in (0, os.geteuid()):
            return place
    return None


def target_of(path, option=None):
    """The file that writing `path` replaces: its last link followed to what
    it names. OutputError for a place under /dev, /proc or /sys at any step,
    for a loop of links, and for a link of another user's on the way."""
    where = f"{option} {path}" if option else path
    hop = os.path.abspath(path)
    for _ in range(MAX_LINKS):
        foreign = foreign_link(hop)
        if foreign:
            why = f"{foreign} is a link of another user's, which is not followed"
            raise OutputError(f"{where}: {why}; name another file", why)
        # The folder's own links resolved, the name kept: that is what a rename touches.
        hop = os.path.join(os.path.realpath(os.path.dirname(hop)), os.path.basename(hop))
        top = _system_folder(os.path.abspath(path)) or _system_folder(hop)
        if top:
            raise OutputError(f"{where}: under {top}, where nothing is replaced",
                              f"under {top}, where nothing is replaced")
        if not os.path.islink(hop):
            return hop
        hop = os.path.join(os.path.dirname(hop), os.readlink(hop))
    raise OutputError(f"{where}: a loop of links", "a loop of links")


def stamp(target):
    """What is at `target` now, enough to tell whether another program replaced
    or rewrote it: None when nothing is."""
    try:
        found = os.stat(target)
    except FileNotFoundError:
        return None
    return (found.st_dev, found.st_ino, found.st_size, found.st_mtime_ns)


def name_max(folder):
    try:
        return os.pathconf(folder, "PC_NAME_MAX")
    except (OSError, ValueError):
        return 255


def check_path(path, option, ours=None, force=False, what="a file of this tool's"):
    """Raises OutputError unless `path` can be written as a new or replaced
    file; `ours(target)` tells whether an existing file there is one this tool
    saved and may replace (unless `force`). The Checked output otherwise."""
    if not path:
        raise OutputError(f"{option}: an empty file name")
    if os.path.isdir(path):
        raise OutputError(f"{option} {path}: is a folder")
    if os.path.exists(path) and not os.path.isfile(path):
        # A device or a pipe: a rename would put a file in its place.
        raise OutputError(f"{option} {path}: not a regular file")
    target = target_of(path, option)
    folder = os.path.dirname(target)
    if not os.path.isdir(folder):
        raise OutputError(f"{option} {path}: no folder {folder}")
    if len(os.fsencode(os.path.basename(target))) > name_max(folder):
        raise OutputError(f"{option} {path}: a file name longer than {folder} allows "
                          f"({name_max(folder)} bytes)")
    try:
        with tempfile.NamedTemporaryFile(dir=folder, prefix=".compare-probe-"):
            pass
    except OSError as error:
        raise OutputError(f"{option} {path}: cannot write in {folder}: "
                          f"{error.strerror or error}") from None
    if ours and not force and os.path.exists(target) and not ours(target):
        raise OutputError(f"{option} {path}: a file that is not {what} is there; it is left "
                          "as it is: name another file, or give --force to replace it")
    return Checked(path, target, stamp(target))


def check_unchanged(checked, option):
    """Raises OutputError when the file at a checked output is not what was
    there when it was checked: another comparison saved there meanwhile."""
    target = target_of(checked.path, option)
    if target != checked.target or stamp(target) != checked.stamp:
        raise OutputError(f"{option} {checked.path}: written by another program since this "
                          "comparison started; it is left as it is",
                          "written by another program since this comparison started")


def check_chart_name(path):
    if not path.lower().endswith(CHART_FORMATS):
        raise OutputError(f"--chart {path}: the chart is written as "
                          f"{' or '.join(CHART_FORMATS)}; name the file so")


def temporary_name(folder, name, suffix=""):
    """mkstemp's (prefix, suffix) for a file beside `name`, within the folder's
    longest name: `.NAME.XXXXXXXX`, or `.~XXXXXXXX.tmp` where that is too long."""
    prefix = "." + name + "."
    if len(os.fsencode(prefix + suffix)) + RANDOM_CHARACTERS <= name_max(folder):
        return prefix, suffix
    return ".~", ".tmp" + suffix


def temporary_beside(path, suffix=""):
    """A new empty file in the same folder as the file `path` names (through
    its links), so a rename replaces it whole."""
    target = target_of(path)
    folder = os.path.dirname(target)
    prefix, suffix = temporary_name(folder, os.path.basename(target), suffix)
    handle, temporary = tempfile.mkstemp(dir=folder, prefix=prefix, suffix=suffix)
    os.close(handle)
    # mkstemp makes it private; the file it replaces keeps its mode, a new one
    # gets what the umask allows, as open() would give it.
    try:
        mode = os.stat(target).st_mode & 0o7777
    except OSError:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    os.chmod(temporary, mode)
    return temporary


def replace(temporary, path):
    """Moves a finished temporary file into place, on disk before the rename;
    a link stays a link, its target is replaced."""
    try:
        target = target_of(path)
        found = os.lstat(target) if os.path.lexists(target) else None
        if found is not None and not stat.S_ISREG(found.st_mode):
            raise OutputError(f"{path}: not a regular file", "not a regular file")
        with open(temporary, "rb") as f:
            os.fsync(f.fileno())
        os.replace(temporary, target)
    except OSError as error:
        discard(temporary)
        why = error.strerror or str(error)
        raise OutputError(f"{path}: {why}", why) from None
    except OutputError:
        discard(temporary)
        raise


def discard(temporary):
    try:
        os.remove(temporary)
    except OSError:
        pass


def write_stdout(text):
    """Writes `text` to standard output; OutputError when it cannot be."""
    try:
        if sys.stdout is None:
            raise OSError("standard output is closed")
        if isinstance(text, bytes):
            sys.stdout.flush()
            sys.stdout.buffer.write(text)
        else:
            sys.stdout.write(text)
        sys.stdout.flush()
    except (OSError, ValueError) as error:
        why = getattr(error, "strerror", None) or str(error)
        raise OutputError(f"standard output: {why}", why) from None


def write_atomically(path, text):
    """Writes `text` (str or bytes) to `path`: the old file stays whole unless
    the new one is; `-` is standard output."""
    if path == STDOUT:
        write_stdout(text)
        return
    try:
        temporary = temporary_beside(path)
    except OSError as error:
        why = error.strerror or str(error)
        raise OutputError(f"{path}: {why}", why) from None
    if isinstance(text, str):
        # A file name that is not UTF-8, or a lone surrogate a saved file's
        # JSON escaped, is written as its escape rather than lost to an error.
        text = text.encode("utf-8", "backslashreplace")
    try:
        with open(temporary, "wb") as f:
            f.write(text)
            f.flush()
    except OSError as error:
        discard(temporary)
        why = error.strerror or str(error)
        raise OutputError(f"{path}: {why}", why) from None
    replace(temporary, path)


def write_new(folder, prefix, suffix, text):
    """Writes `text` to a new file of its own in `folder` (made private if it
    is not there), readable by its owner only: its path. OutputError when it
    cannot be written whole; nothing is left then."""
    try:
        os.makedirs(folder, mode=0o700, exist_ok=True)
        if not paths.owned_alone(folder, stat.S_ISDIR, 0o022) or foreign_link(folder):
            # Another user's folder, or a link to one, would receive the file.
            why = "not a folder of this user's that no one else may write in; remove it"
            raise OutputError(f"{folder}: {why}", why)
        room = name_max(folder) - RANDOM_CHARACTERS - len(os.fsencode(suffix))
        # Cut whole characters only.
        prefix = os.fsencode(prefix)[:max(room, 1)].decode("utf-8", "ignore")
        handle, path = tempfile.mkstemp(dir=folder, prefix=prefix, suffix=suffix)
    except OSError as error:
        why = error.strerror or str(error)
        raise OutputError(f"{folder}: {why}", why) from None
    try:
        with os.fdopen(handle, "w", encoding="utf-8", errors="backslashreplace") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
    except OSError as error:
        discard(path)
        why = error.strerror or str(error)
        raise OutputError(f"{path}: {why}", why) from None
    return path
