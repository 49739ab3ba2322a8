"""The machine's fingerprint as data: which fields name a machine, whether
two fingerprints name the same one, what differs, the machine's id, and the
part that describes the builds. Nothing here probes the host
(measuring/machine.py does)."""

import hashlib
import json

# The fields of the machine's fingerprint; the load average and the like are
# of the moment, not of the machine.
MACHINE_FIELDS = ("cpu_model", "cores", "kernel", "c_library")


def build_part(doc_builds):
    """{key: {compiler, qt_version}} of the builds a saved document describes."""
    out = {}
    for key, build in (doc_builds or {}).items():
        compiler = " ".join(str(v) for v in (build.get("compiler_id"),
                                             build.get("compiler_version")) if v)
        out[key] = {"compiler": compiler or None, "qt_version": build.get("qt_version")}
    return out


def machine_of(fingerprint):
    """The machine part of a fingerprint, or the part itself; None for None."""
    if isinstance(fingerprint, dict) and isinstance(fingerprint.get("machine"), dict):
        return fingerprint["machine"]
    return fingerprint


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
