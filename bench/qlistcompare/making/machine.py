"""Facts of the machine and the source tree that a saved comparison records,
and the machine's fingerprint: what must stay the same for one session's
figures to be set against another's, or against a calibration."""

import hashlib
import json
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


def c_library():
    name, version = platform.libc_ver()
    return f"{name} {version}".strip() or None


# The fields of the machine's fingerprint; the load average and the like are
# of the moment, not of the machine.
MACHINE_FIELDS = ("cpu_model", "cores", "kernel", "c_library")


def machine_part():
    """This machine's part of the fingerprint."""
    return {"cpu_model": cpu_model(), "cores": os.cpu_count(), "kernel": platform.release(),
            "c_library": c_library()}


def build_part(doc_builds):
    """{key: {compiler, qt_version}} of the builds a saved document describes."""
    out = {}
    for key, build in (doc_builds or {}).items():
        compiler = " ".join(str(v) for v in (build.get("compiler_id"),
                                             build.get("compiler_version")) if v)
        out[key] = {"compiler": compiler or None, "qt_version": build.get("qt_version")}
    return out


def fingerprint(doc_builds=None):
    """{"machine": this machine's part, "builds": each build's compiler and Qt}."""
    return {"machine": machine_part(), "builds": build_part(doc_builds)}


def machine_of(found):
    """The machine part of a fingerprint, or the part itself; None for None."""
    if isinstance(found, dict) and isinstance(found.get("machine"), dict):
        return found["machine"]
    return found


def differences(fp_a, fp_b):
    """The machine fields in which two fingerprints differ, as "field: a / b"."""
    a, b = machine_of(fp_a) or {}, machine_of(fp_b) or {}
    return [f"{name}: {a.get(name)} / {b.get(name)}" for name in MACHINE_FIELDS
            if a.get(name) != b.get(name)]


def same_machine(fp_a, fp_b):
    """Whether two fingerprints (or their machine parts) name the same machine."""
    if machine_of(fp_a) is None or machine_of(fp_b) is None:
        return False
    return not differences(fp_a, fp_b)


def machine_id(fp):
    """12 hex digits naming the machine of a fingerprint: its profile's file name."""
    part = machine_of(fp)
    text = json.dumps({name: part.get(name) for name in MACHINE_FIELDS}, sort_keys=True)
    return hashlib.sha256(text.encode()).hexdigest()[:12]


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
