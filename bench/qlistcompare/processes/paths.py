"""Where the source tree is, paths shown relative to it, whether a file the
tool left is still this user's alone, and whether code under a folder could
have been written by another user."""

import os
import pwd
import stat

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
# What CMake reads of a source tree to build the program: the rest of the
# tree (tests, the comparison, docs) is not compiled into it.
BUILT_FROM = ("CMakeLists.txt", "src", "cmake")


def user_home():
    """The user's home folder: $HOME where it is an absolute path, else the
    password file's. Never a folder named "~" under the working one, which is
    what expanding "~" without HOME gives where the password file has none;
    OSError then."""
    home = os.environ.get("HOME")
    if home and os.path.isabs(home):
        return home
    try:
        found = pwd.getpwuid(os.getuid()).pw_dir
    except KeyError:
        found = None
    if not found or not os.path.isabs(found):
        raise OSError("no home folder: set HOME (or XDG_DATA_HOME and XDG_CACHE_HOME)")
    return found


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


def others_may_change(path, inside=()):
    """Why code under `path` could have been written by another user, or None:
    `path` and every folder above it must be this user's or root's, and
    writable by no one else (a sticky folder such as /tmp excepted above it);
    so must everything under each of `inside` (folders below `path` whose
    files are run as code, such as a Qt's CMake files)."""
    path = os.path.realpath(path)
    chain, folder = [], path
    while True:
        chain.append(folder)
        parent = os.path.dirname(folder)
        if parent == folder:
            break
        folder = parent
    below = [os.path.join(where, name) for part in inside
             for where, folders, files in os.walk(os.path.join(path, part))
             for name in folders + files]
    for place in chain + [os.path.join(path, part) for part in inside] + below:
        try:
            found = os.lstat(place)
        except OSError:
            continue
        sticky_above = place != path and place in chain and found.st_mode & stat.S_ISVTX
        if found.st_uid not in (0, os.geteuid()):
            return f"{place} belongs to another user"
        if found.st_mode & 0o022 and not stat.S_ISLNK(found.st_mode) and not sticky_above:
            return f"{place} may be written by other users"
    return None
