"""The git revisions a build may be made from: the commit a revision names,
and that commit's tree exported under the build root, checked against the
commit each time it is built."""

import os
import shutil
import stat
import subprocess
import tarfile
import tempfile
import threading

from ..processes.git import git, git_at
from ..processes.paths import ROOT, owned_alone
from ..processes.runner import run_to_end


class RevisionError(Exception):
    """A revision that is not one of this tree's commits, or cannot be exported."""


def revision_commit(rev):
    """The full commit a revision names; RevisionError otherwise."""
    if not os.path.exists(os.path.join(ROOT, ".git")):
        raise RevisionError(f"{ROOT} is not a git checkout of its own, so it has no revisions")
    try:
        found = git("rev-parse", "--verify", "--quiet", "--end-of-options", f"{rev}^{{commit}}",
                    root=ROOT, text=True)
    except OSError as error:
        raise RevisionError(f"git cannot be run: {error.strerror or error}") from None
    if found.returncode != 0 or not found.stdout.strip():
        raise RevisionError(f"{rev!r} is not a commit of this tree (git rev-parse)")
    return found.stdout.strip()


# One export or check at a time: builds of one commit are made in parallel.
_exporting = threading.Lock()


def revision_tree(rev, build_root):
    """The folder holding the tree of that commit, BUILD_ROOT/src/COMMIT: kept
    when it is this user's, private and holds exactly what git archive gives
    for the commit, else exported afresh; RevisionError when it cannot be."""
    commit = revision_commit(rev)
    parent = private_folder(os.path.join(build_root, "src"))
    folder = os.path.join(parent, commit)
    with _exporting, tempfile.TemporaryDirectory(dir=parent) as work:
        archive = os.path.join(work, "tree.tar")
        exported = git("archive", "--format=tar", f"--output={archive}", commit, root=ROOT)
        if exported.returncode != 0:
            raise RevisionError(f"git archive {commit} failed: "
                                f"{exported.stderr.decode(errors='replace').strip()}")
        if private(folder) and holds_archive(folder, archive):
            return folder
        discard(folder, commit)
        tree = os.path.join(work, "tree")
        os.makedirs(tree)
        # The archive is git's own of this tree's commit.
        unpacked = run_to_end(["tar", "-x", "-f", archive, "-C", tree], stderr=subprocess.PIPE)
        if unpacked.returncode != 0:
            raise RevisionError(f"the tree of {commit} could not be unpacked: "
                                f"{unpacked.stderr.decode(errors='replace').strip()}")
        os.chmod(tree, 0o700)
        os.replace(tree, folder)
    return folder


def private_folder(path):
    """`path`, made if need be, as a folder of this user that no one else can
    write in: else another user could swap the trees it holds."""
    os.makedirs(path, mode=0o700, exist_ok=True)
    found = os.lstat(path)
    if not stat.S_ISDIR(found.st_mode) or found.st_uid != os.getuid():
        raise RevisionError(f"{path} is not a folder of this user's own, so the revisions "
                            "exported there could be another's; remove it or choose another "
                            "--build-root")
    if found.st_mode & 0o077:
        os.chmod(path, 0o700)
    return path


def private(folder):
    """Whether `folder` is a folder of this user's that no one else can enter."""
    return owned_alone(folder, stat.S_ISDIR, 0o077)


def holds_archive(folder, archive):
    """Whether `folder` holds exactly the archive's entries: the same files with
    the same bytes and executable bit, the same links and folders, nothing else."""
    seen = {""}
    with tarfile.open(archive) as tar:
        for member in tar:
            name = member.name.rstrip("/")
            path = os.path.join(folder, name)
            seen.add(name)
            try:
                found = os.lstat(path)
            except OSError:
                return False
            if member.isdir():
                same = stat.S_ISDIR(found.st_mode)
            elif member.issym():
                same = stat.S_ISLNK(found.st_mode) and os.readlink(path) == member.linkname
            elif member.isfile():
                same = (stat.S_ISREG(found.st_mode) and found.st_size == member.size
                        and bool(found.st_mode & 0o100) == bool(member.mode & 0o100)
                        and same_bytes(path, tar.extractfile(member)))
            else:
                same = False
            if not same:
                return False
    for where, folders, files in os.walk(folder):
        for name in folders + files:
            if os.path.relpath(os.path.join(where, name), folder) not in seen:
                return False
    return True


def same_bytes(path, stream, chunk=1 << 16):
    with open(path, "rb") as f:
        while True:
            mine, theirs = f.read(chunk), stream.read(chunk)
            if mine != theirs:
                return False
            if not mine:
                return True


def discard(folder, commit):
    """Removes what stands at `folder`; RevisionError when it cannot be."""
    try:
        if os.path.islink(folder) or os.path.isfile(folder):
            os.remove(folder)
        elif os.path.isdir(folder):
            shutil.rmtree(folder)
    except OSError as error:
        raise RevisionError(f"{folder} does not hold the tree of {commit} and cannot be "
                            f"removed ({error.strerror or error}); remove it or choose another "
                            "--build-root") from None


def is_ancestor(rev, other):
    """Whether commit `rev` comes before `other` in this tree's history."""
    try:
        return git("merge-base", "--is-ancestor", rev, other, root=ROOT).returncode == 0
    except OSError:
        return False


def earliest(revs):
    """The earliest of the revisions (None, the working tree, comes after every
    commit): the commit that comes before every other named, else the first
    one named."""
    commits = [r for r in revs if r is not None]
    if not commits:
        return None
    for rev in commits:
        if all(other == rev or is_ancestor(rev, other) for other in commits):
            return rev
    return commits[0]


def first_parent_range(good, bad, folder=None):
    """(GOOD's commit, [(commit, subject), ...] of the commits after it up to
    BAD along BAD's first parents, oldest first) in this tree or the git
    checkout at `folder`; RevisionError when either names no commit or GOOD
    is not on that line."""
    def run(*args):
        try:
            found = (git_at(folder, *args, text=True) if folder
                     else git(*args, root=ROOT, text=True))
        except OSError as error:
            raise RevisionError(f"git cannot be run: {error.strerror or error}") from None
        return found

    where = folder or ROOT
    commits = []
    for rev in (good, bad):
        found = run("rev-parse", "--verify", "--quiet", "--end-of-options", f"{rev}^{{commit}}")
        if found.returncode != 0 or not found.stdout.strip():
            raise RevisionError(f"{rev!r} is not a commit of {where} (git rev-parse)")
        commits.append(found.stdout.strip())
    good_commit, bad_commit = commits
    listed = run("log", "--first-parent", "--reverse", "--format=%H %P%x00%s",
                 "--end-of-options", f"{good_commit}..{bad_commit}")
    if listed.returncode != 0:
        raise RevisionError(f"git log {good}..{bad} failed: {listed.stderr.strip()}")
    line = []
    for entry in listed.stdout.splitlines():
        hashes, _, subject = entry.partition("\0")
        commit, *parents = hashes.split()
        line.append((commit, parents, subject))
    if not line or not line[0][1] or line[0][1][0] != good_commit:
        raise RevisionError(f"{good} is not an earlier commit on {bad}'s line of first "
                            f"parents in {where}: bisect takes GOOD before BAD on one line")
    return good_commit, [(commit, subject) for commit, _, subject in line]
