"""The files of a Qt source and its patches, read as data: bounded,
regular files only, links judged by what they point to, hashed by content."""

import hashlib
import os
import stat


class QtSourceError(Exception):
    """A source, revision, patch or build that cannot give a QtCore; one line
    (a build's error quotes the first lines of the compiler's)."""


# Far above any file of a qtbase tree (its largest are a few MiB), and a
# bound on what a link to a device or an endless file would have read.
MOST_BYTES = 1 << 30


def file_type(mode):
    for test, name in ((stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"),
                       (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
                       (stat.S_ISDIR, "a folder")):
        if test(mode):
            return name
    return "not a regular file"


def open_regular(path, follow=True):
    """A file object of the regular file at `path`, opened without waiting (a
    FIFO would block the open until someone writes to it); QtSourceError for
    anything else, OSError when it cannot be opened."""
    flags = os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0)
    handle = os.open(path, flags if follow else flags | os.O_NOFOLLOW)
    mode = os.fstat(handle).st_mode
    if not stat.S_ISREG(mode):
        os.close(handle)
        raise QtSourceError(f"{shown_path(path)}: {file_type(mode)}, not a regular file; a source "
                            "tree holds files, folders and links to them: remove it")
    return os.fdopen(handle, "rb")


def shown_path(path):
    return os.fsdecode(path).encode("utf-8", "backslashreplace").decode("utf-8")


def read_bounded(path, follow=True):
    """The bytes of the regular file at `path`, up to MOST_BYTES."""
    with open_regular(path, follow) as f:
        data = f.read(MOST_BYTES + 1)
    if len(data) > MOST_BYTES:
        raise QtSourceError(f"{shown_path(path)}: over {MOST_BYTES >> 20} MiB, too large for "
                            "a source file")
    return data


def digest_of(path, follow=True):
    """sha256 of the regular file at `path`, read up to MOST_BYTES."""
    digest, read = hashlib.sha256(), 0
    with open_regular(path, follow) as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            read += len(chunk)
            if read > MOST_BYTES:
                raise QtSourceError(f"{shown_path(path)}: over {MOST_BYTES >> 20} MiB, too "
                                    "large for a source file")
            digest.update(chunk)
    return digest.digest()


def read_or_none(path):
    try:
        return read_bounded(path)
    except OSError:
        return None


def tree_hash(folder):
    """sha256 of a tree's files, links and executable bits, its .git left out."""
    digest = hashlib.sha256()
    for where, folders, files in os.walk(folder):
        folders[:] = sorted(f for f in folders
                            if not (where == folder and f == ".git")
                            and not os.path.islink(os.path.join(where, f)))
        names = sorted(files + [f for f in os.listdir(where)
                                if os.path.islink(os.path.join(where, f)) and f not in files])
        for name in names:
            path = os.path.join(where, name)
            # Names as the file system has them, UTF-8 or not.
            relative = os.fsencode(os.path.relpath(path, folder))
            if where == folder and name == ".git":
                continue
            found = os.lstat(path)
            if stat.S_ISLNK(found.st_mode):
                digest.update(b"L" + relative + b"\0" + os.fsencode(os.readlink(path)) + b"\0")
                # What the build reads through it, wherever it leads (.git, which
                # is not hashed, or out of the tree): its content.
                target = linked_outside(path, folder) or os.path.realpath(path)
                if os.path.exists(target) and not os.path.isdir(target):
                    digest.update(b"T" + digest_of(target))
            elif stat.S_ISREG(found.st_mode):
                kind = b"X" if found.st_mode & 0o100 else b"F"
                digest.update(kind + relative + b"\0" + digest_of(path, follow=False))
            elif not stat.S_ISDIR(found.st_mode):
                # A FIFO would hang the hash and the build, a device feed them without end.
                raise QtSourceError(f"{shown_path(path)}: {file_type(found.st_mode)} in the "
                                    "source tree; a source tree holds files, folders and links "
                                    "to them: remove it")
    return "sha256:" + digest.hexdigest()


def linked_outside(path, folder):
    """Where the link at `path` leads out of `folder`, or None (within it, or
    nowhere); a folder out of it is refused, as the hash cannot follow it."""
    target = os.path.realpath(path)
    inside = os.path.realpath(folder)
    if os.path.commonpath([target, inside]) == inside or not os.path.exists(target):
        return None
    if os.path.isdir(target):
        raise QtSourceError(f"{shown_path(path)}: a link to a folder outside the source tree, "
                            "which the hash cannot follow: copy it in or remove it")
    return target
