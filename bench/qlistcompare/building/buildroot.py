"""The build root is the comparison's own folder: it rewrites and deletes what
it holds, so it takes only a folder it made, marked as its own, or an empty one,
and only where the programs it builds can be started. What it builds there runs
as its user, so the folder must be that user's alone."""

import os
import pwd
import re
import stat
import tempfile

MARKER = ".qlistcompare-build-root"
MARKER_TEXT = ("This folder is a qlistbench comparison's build root: bench/compare.py "
               "rewrites and deletes what it holds.\n")
# What a comparison from before the marker left in its build root.
LOCK_NAME = ".compare.lock"
EARLIER_FILES = {LOCK_NAME, "run", "calibration", "compare.dat", "compare.gp", "compare.png"}
EARLIER_OUTPUTS = (".json", ".png", ".svg")
# The folders the comparison keeps in it: exported revisions (src/COMMIT, each
# configured and built), the placed programs' slots, calibration sessions.
FOLDERS = ("src", "run", "calibration")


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


def user_name(uid):
    try:
        return f"{pwd.getpwuid(uid).pw_name} (uid {uid})"
    except KeyError:
        return f"uid {uid}"


def check_own(path, root, found, folder=False, group_may_write=False):
    """Refuses what another user owns or may write in (`found`: its lstat, or
    the root's stat), and, where a folder is expected (`folder`), a link or a
    file; `group_may_write`: a folder made under the user's own
    group-writable umask is taken."""
    me = os.geteuid()
    if folder and not stat.S_ISDIR(found.st_mode):
        raise Refused(f"--build-root {root}: {path} is not a folder (a link or a file where "
                      "the comparison keeps a folder); remove it")
    if found.st_uid != me:
        raise Refused(f"--build-root {root}: {path} is owned by {user_name(found.st_uid)}, "
                      f"not by {user_name(me)}; what is built there would run as you: "
                      "name a folder of your own")
    if stat.S_ISDIR(found.st_mode) and found.st_mode & (0o002 if group_may_write else 0o022):
        who = "others" if group_may_write else "group or others"
        raise Refused(f"--build-root {root}: {path} is writable by {who}, who could put "
                      f"code in it that the builds run; run: chmod go-w {path}")


def check_trusted(path, names):
    """Refuses a build root that is not this user's alone (as ssh refuses a
    key another user may write): the root, the entries in it and in src/ and
    run/, seen without following links, are this user's and no one else may
    write in them. The root may be a link of the user's to such a folder."""
    link = os.lstat(path)
    if stat.S_ISLNK(link.st_mode) and link.st_uid not in (os.geteuid(), 0):
        raise Refused(f"--build-root {path}: a link owned by {user_name(link.st_uid)}, who "
                      "may point it elsewhere; name the folder itself")
    check_own(path, path, os.stat(path))
    for name in sorted(names):
        entry = os.path.join(path, name)
        check_own(entry, path, os.lstat(entry), folder=name in FOLDERS, group_may_write=True)
        if name in ("src", "run"):
            for inner in sorted(os.listdir(entry)):
                inside = os.path.join(entry, inner)
                # Each exported tree under src/ is configured and built as it is.
                check_own(inside, path, os.lstat(inside), folder=name == "src",
                          group_may_write=True)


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
    for one on a noexec file system, and for one that is not this user's alone."""
    if os.path.exists(path) and not os.path.isdir(path):
        raise Refused(f"--build-root {path}: not a folder")
    try:
        # Writable by its user alone whatever the umask, as it must stay.
        os.makedirs(path, mode=0o755, exist_ok=True)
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
    check_trusted(path, names)
    if MARKER not in names:
        mark(path)
