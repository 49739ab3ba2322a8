"""Facts of this machine and the source tree, probed from the host, that a
saved comparison records: among them the machine's part of its fingerprint,
which files/fingerprints.py compares."""

import os
import platform
import subprocess

from ..files import fingerprints
from .paths import ROOT
from .runner import run_to_end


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
    """The source tree's commit, marked when the tree has uncommitted changes."""

    def git(*args):
        try:
            result = run_to_end(["git", "-C", ROOT, *args], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        except OSError:
            return None
        return result.stdout.strip() if result.returncode == 0 else None

    head = git("rev-parse", "HEAD")
    if head and git("status", "--porcelain", "--untracked-files=no"):
        head += " (with uncommitted changes)"
    return head
