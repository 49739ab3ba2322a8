"""Reading a JSON file that another run, another version or another user may
have left: every way it can fail to be JSON is one error naming the file."""

import errno
import json
import os
import stat


class NotJSON(ValueError):
    """A file that is not JSON text, naming the file and why."""


# Far above any file of this tool's (a long session of every build is a few
# MiB), and far below what would take the machine's memory to parse.
MAX_BYTES = 256 * 1024 * 1024
# The tool's files nest ten deep; what reads them (and makes them printable)
# recurses once a level, and Python's limit is a thousand frames in all.
MAX_DEPTH = 64


def depth(value):
    """How deeply `value` nests, counted without recursing."""
    deepest, level = 0, [(value, 1)]
    while level:
        found, at = level.pop()
        if isinstance(found, (dict, list)):
            deepest = max(deepest, at)
            level.extend((v, at + 1) for v in (found.values() if isinstance(found, dict)
                                               else found))
    return deepest


def not_regular(path):
    return OSError(errno.EINVAL, "not a regular file (a pipe or a device is not read)", path)


def regular_content(path, limit):
    """Up to `limit` bytes of the regular file at `path`. Anything else (a
    FIFO, a device, a folder) is refused before it is opened, and again
    after, opened without blocking: a FIFO put there between the two cannot
    hold the read up."""
    if not stat.S_ISREG(os.stat(path).st_mode):
        raise not_regular(path)
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise not_regular(path)
        return f.read(limit)


def read(path, what="a file of this tool's"):
    """The JSON value in the file at `path`; OSError when it cannot be read,
    NotJSON when it is not JSON (`what` says what it should have been)."""
    content = regular_content(path, MAX_BYTES + 1)
    if len(content) > MAX_BYTES:
        raise NotJSON(f"{path}: over {MAX_BYTES // 2 ** 20} MiB, too large to be {what}")
    try:
        text = content.decode("utf-8")
    except UnicodeDecodeError as error:
        raise NotJSON(f"{path}: not UTF-8 text ({error.reason} at byte "
                      f"{error.start})") from None
    try:
        found = json.loads(text)
    except json.JSONDecodeError as error:
        raise NotJSON(f"{path}: not JSON ({error})") from None
    except RecursionError:
        found = None
    else:
        if depth(found) <= MAX_DEPTH:
            return found
    raise NotJSON(f"{path}: nested too deeply to be {what}")


def of_kind(path, kind, what):
    """Whether the file at `path` is a JSON object this tool wrote as `kind`,
    by its kind marker: what a later run may replace."""
    try:
        found = read(path, what)
    except (OSError, NotJSON):
        return False
    return isinstance(found, dict) and found.get("kind") == kind
