"""Where the source tree is, paths shown relative to it, and whether a file
the tool left is still this user's alone."""

import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def shown(path):
    """The path relative to the source tree when it lies inside it."""
    relative = os.path.relpath(path, ROOT)
    return path if relative.startswith("..") else relative


def owned_alone(path, kind, closed):
    """Whether `path` itself (not a link's target) is of `kind` (stat.S_ISREG,
    stat.S_ISDIR), this user's, and without any of the mode bits `closed`
    (0o022: no one else may write it; 0o077: no one else may enter it)."""
    try:
        found = os.lstat(path)
    except OSError:
        return False
    return kind(found.st_mode) and found.st_uid == os.geteuid() and not found.st_mode & closed
