"""Facts of the machine and the source tree that a saved comparison records."""

import os
import platform
import subprocess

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


def facts():
    return {"cpu_model": cpu_model(), "cores": os.cpu_count(), "system": platform.platform(),
            "load_average": list(os.getloadavg())}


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
