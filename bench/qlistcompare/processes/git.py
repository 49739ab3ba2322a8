"""git run on one repository and no other: its folder named, git's own
variables left out of its environment."""

import os
import subprocess

from .paths import ROOT
from .runner import run_to_end


def git_environment():
    """This process's environment without git's own variables: GIT_DIR or
    GIT_WORK_TREE (as a git hook has them) would name another repository."""
    return {k: v for k, v in os.environ.items() if not k.startswith("GIT_")}


def git(*args, root=None, **options):
    """git on the tree at `root` (default this one) and on no other: its own
    .git named, never one found above it or in the environment."""
    root = root or ROOT
    return run_to_end(["git", f"--git-dir={os.path.join(root, '.git')}", f"--work-tree={root}",
                       "-C", root, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                      env=git_environment(), **options)


def git_at(folder, *args, **options):
    """git in `folder`, as git finds the repository from there (a worktree's
    .git file, a subfolder's parent)."""
    return run_to_end(["git", "-C", folder, *args], stdout=subprocess.PIPE,
                      stderr=subprocess.PIPE, env=git_environment(), **options)
