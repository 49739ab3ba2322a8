"""Facts of this machine and the source tree, probed from the host, that a
saved comparison records: among them the machine's part of its fingerprint,
which files/fingerprints.py compares."""

import os
import platform

from ..files import fingerprints
from ..processes.environment import changes_a_build
from ..processes.git import git
from ..processes.paths import BUILT_FROM, ROOT


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def c_library():
    name, version = platform.libc_ver()
    return f"{name} {version}".strip() or None


def machine_part():
    """This machine's part of the fingerprint."""
    return {"cpu_model": cpu_model(), "cores": os.cpu_count(), "kernel": platform.release(),
            "c_library": c_library()}


def fingerprint(doc_builds=None):
    """{"machine": this machine's part, "builds": each build's compiler and Qt}."""
    return {"machine": machine_part(), "builds": fingerprints.build_part(doc_builds)}


def facts():
    return {"cpu_model": cpu_model(), "cores": os.cpu_count(), "system": platform.platform(),
            "load_average": list(os.getloadavg()), "fingerprint": machine_part()}


def commit():
    """The source tree's commit, marked when the tree has uncommitted changes;
    None where the tree is no git checkout of its own (whatever repository
    holds it, or GIT_DIR names)."""

    def output(*args):
        try:
            result = git(*args, root=ROOT, text=True)
        except OSError:
            return None
        return result.stdout.strip() if result.returncode == 0 else None

    if not os.path.exists(os.path.join(ROOT, ".git")):
        return None
    head = output("rev-parse", "--verify", "HEAD")
    # A file git does not track, even one it ignores, is compiled where the
    # program is built from (a header in src/ shadows a system one).
    if head and (output("status", "--porcelain", "--untracked-files=no")
                 or output("status", "--porcelain", "--untracked-files=all", "--ignored", "--",
                           *BUILT_FROM)):
        head += " (with uncommitted changes)"
    return head


def environment():
    """{name: value} of what is set in this process's environment that can
    change a build or a run: kept from every build, and from every run what
    changes a run (environment.changes_a_build, runner.changes_a_run)."""
    return {k: v for k, v in sorted(os.environ.items()) if changes_a_build(k)}
