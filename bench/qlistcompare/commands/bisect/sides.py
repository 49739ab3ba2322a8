"""Where the commit a bisection names is a merge: the commits its second
parent brought in, and the command that bisects them."""

import shlex

from ...files import bisections
from ...processes.git import git, git_at


def run_git(folder, *args):
    """git's output in this tree or the checkout at `folder`, or None where it fails."""
    try:
        found = git_at(folder, *args, text=True) if folder else git(*args, text=True)
    except OSError:
        return None
    return found.stdout.split() if found.returncode == 0 else None


def merge_of(commit, folder=None, build=None, workload=None):
    """None unless `commit` is a merge: else {parents, base (where its second
    parent's side left the first), side (the commits that side brought in),
    range, command}. Only hashes reach git, each after --end-of-options."""
    if not bisections.is_commit(commit):
        return None
    listed = run_git(folder, "rev-list", "--parents", "-n", "1", "--end-of-options", commit)
    if not listed or len(listed) < 3 or not all(bisections.is_commit(c) for c in listed):
        return None
    first, second = listed[1], listed[2]
    base = run_git(folder, "merge-base", "--end-of-options", first, second)
    counted = run_git(folder, "rev-list", "--count", "--end-of-options", f"{first}..{second}")
    if not base or not bisections.is_commit(base[0]) or not counted:
        return None
    command = ["compare.py", "bisect", base[0], second]
    command += ["--qt-source", folder] if folder else []
    command += ["--builds", build] if build and not folder else []
    command += ["--workload", workload] if workload else []
    return {"parents": listed[1:], "base": base[0], "side": int(counted[0]),
            "range": f"{first}..{second}", "command": shlex.join(command)}
