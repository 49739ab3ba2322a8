"""Files the comparison writes: checked before any work starts, written whole
or not at all."""

import os
import tempfile

CHART_FORMATS = (".png", ".svg")


class OutputError(Exception):
    """An output path that cannot be written, or a write that failed."""


def check_path(path, option):
    """Raises OutputError unless `path` can be written as a new or replaced file."""
    if not path:
        raise OutputError(f"{option}: an empty file name")
    if os.path.isdir(path):
        raise OutputError(f"{option} {path}: is a folder")
    if os.path.lexists(path) and not os.path.isfile(path):
        # A device or a pipe: a rename would put a file in its place.
        raise OutputError(f"{option} {path}: not a regular file")
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise OutputError(f"{option} {path}: no folder {folder}")
    try:
        with tempfile.NamedTemporaryFile(dir=folder, prefix=".compare-probe-"):
            pass
    except OSError as error:
        raise OutputError(f"{option} {path}: cannot write in {folder}: "
                          f"{error.strerror or error}") from None


def check_chart_name(path):
    if not path.lower().endswith(CHART_FORMATS):
        raise OutputError(f"--chart {path}: the chart is written as "
                          f"{' or '.join(CHART_FORMATS)}; name the file so")


def temporary_beside(path, suffix=""):
    """A new empty file in the same folder as `path`, so a rename replaces it whole."""
    handle, temporary = tempfile.mkstemp(dir=os.path.dirname(os.path.abspath(path)),
                                         prefix="." + os.path.basename(path) + ".",
                                         suffix=suffix)
    os.close(handle)
    # mkstemp makes it private; the file it replaces keeps its mode, a new one
    # gets what the umask allows, as open() would give it.
    try:
        mode = os.stat(path).st_mode & 0o7777
    except OSError:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    os.chmod(temporary, mode)
    return temporary


def replace(temporary, path):
    """Moves a finished temporary file into place, on disk before the rename."""
    try:
        with open(temporary, "rb") as f:
            os.fsync(f.fileno())
        os.replace(temporary, path)
    except OSError as error:
        discard(temporary)
        raise OutputError(f"{path}: {error.strerror or error}") from None


def discard(temporary):
    try:
        os.remove(temporary)
    except OSError:
        pass


def write_atomically(path, text):
    """Writes `text` (str or bytes) to `path`: the old file stays whole unless
    the new one is."""
    try:
        temporary = temporary_beside(path)
    except OSError as error:
        raise OutputError(f"{path}: {error.strerror or error}") from None
    try:
        with open(temporary, "wb" if isinstance(text, bytes) else "w") as f:
            f.write(text)
            f.flush()
    except OSError as error:
        discard(temporary)
        raise OutputError(f"{path}: {error.strerror or error}") from None
    replace(temporary, path)
