"""The git revisions a build may be made from: the commit a revision names,
and that commit's tree exported once under the build root."""

import os
import subprocess
import tempfile

from .paths import ROOT
from .runner import run_to_end


class RevisionError(Exception):
    """A revision that is not one of this tree's commits, or cannot be exported."""


def git(*args, **options):
    return run_to_end(["git", "-C", ROOT, *args], stdout=subprocess.PIPE,
                      stderr=subprocess.PIPE, **options)


def revision_commit(rev):
    """The full commit a revision names; RevisionError otherwise."""
    try:
        found = git("rev-parse", "--verify", "--quiet", "--end-of-options", f"{rev}^{{commit}}",
                    text=True)
    except OSError as error:
        raise RevisionError(f"git cannot be run: {error.strerror or error}") from None
    if found.returncode != 0 or not found.stdout.strip():
        raise RevisionError(f"{rev!r} is not a commit of this tree (git rev-parse)")
    return found.stdout.strip()


def revision_tree(rev, build_root):
    """The folder holding the tree of that commit, exported once under
    BUILD_ROOT/src/COMMIT and reused; RevisionError when it cannot be."""
    commit = revision_commit(rev)
    folder = os.path.join(build_root, "src", commit)
    if os.path.isdir(folder):
        return folder
    os.makedirs(os.path.dirname(folder), exist_ok=True)
    with tempfile.TemporaryDirectory(dir=os.path.dirname(folder)) as work:
        archive = os.path.join(work, "tree.tar")
        exported = git("archive", "--format=tar", f"--output={archive}", commit)
        if exported.returncode != 0:
            raise RevisionError(f"git archive {commit} failed: "
                                f"{exported.stderr.decode(errors='replace').strip()}")
        tree = os.path.join(work, "tree")
        os.makedirs(tree)
        # The archive is git's own of this tree's commit.
        unpacked = run_to_end(["tar", "-x", "-f", archive, "-C", tree], stderr=subprocess.PIPE)
        if unpacked.returncode != 0:
            raise RevisionError(f"the tree of {commit} could not be unpacked: "
                                f"{unpacked.stderr.decode(errors='replace').strip()}")
        try:
            os.replace(tree, folder)
        except OSError:
            # Another build of the same commit exported it meanwhile.
            if not os.path.isdir(folder):
                raise
    return folder
