"""A machine's calibration profile: what `calibrate` learnt of how far this
machine moves between sessions, kept in the user's data folder under the
machine's own name, read by `run` and `diff`; where it is, whether an existing
file there may be replaced, and whether it covers a pair of saved files."""

import json
import os
import time
from dataclasses import dataclass, field

from ..model import values, workloads
from ..processes import paths
from . import fingerprints, jsonfile, outputs, validation
from .validation import ResultsError, calibration_summary, check_fields, check_fingerprint, need

KIND = "qlistcompare calibration profile"
# 2: ratios as sessions ran them, and the range of states the sessions saw;
# a profile of 1 widened ratios read at a quiet state, and is made again.
SCHEMA_VERSION = 2
# What to do about a profile that cannot be read.
REMAKE = "make it again with compare.py calibrate"


class ProfileError(Exception):
    """A profile path that must not be written: a file there that is not one."""


def data_home():
    """$XDG_DATA_HOME, or ~/.local/share where it is unset or not absolute."""
    home = os.environ.get("XDG_DATA_HOME")
    if not home or not os.path.isabs(home):
        home = os.path.join(paths.user_home(), ".local", "share")
    return home


def default_path(fingerprint):
    """The profile of the machine of `fingerprint`: one file per machine."""
    return os.path.join(data_home(), "qlistcompare",
                        f"profile-{fingerprints.machine_id(fingerprint)}.json")


def is_profile(path):
    """Whether the file at `path` is a profile, by its kind marker."""
    return jsonfile.of_kind(path, KIND, "a profile")


def check_target(path, make_folder=False):
    """Raises ProfileError when a file that is not a profile is at `path`, and
    OutputError when it cannot be written; `make_folder` makes the default
    profile's folder."""
    if os.path.lexists(path) and not os.path.isdir(path) and not is_profile(path):
        raise ProfileError(f"--profile {path}: a file that is not a calibration profile is "
                           "there; it is left as it is: remove it or name another file with "
                           "--profile")
    if make_folder:
        os.makedirs(os.path.dirname(path), exist_ok=True)
    outputs.check_path(path, "--profile")


def sessions_machine(docs):
    """(the machine part of the sessions' fingerprint, None) when they share
    one, else (None, why not)."""
    found = None
    for number, doc in enumerate(docs, 1):
        part = (doc.get("machine") or {}).get("fingerprint")
        if part is None:
            return None, (f"session {number} has no machine fingerprint (saved by an older "
                          "version)")
        if found is None:
            found = part
        elif not fingerprints.same_machine(found, part):
            return None, (f"sessions 1 and {number} come from different machines: "
                          + "; ".join(fingerprints.differences(found, part)))
    return found, None


def make(figures, summary, docs, paths, variances, machine_part):
    """The profile of the sessions `docs` saved at `paths`: their figures
    `figures`, their one-line `summary` as data (calibration.summary) and their
    `variances` (calibration.machine_variances)."""
    return {
        "kind": KIND,
        "schema_version": SCHEMA_VERSION,
        "date": figures.date or time.strftime("%Y-%m-%d"),
        "fingerprint": {"machine": machine_part,
                        "builds": fingerprints.build_part(docs[-1].get("builds"))},
        "reference": docs[-1]["reference"],
        "files": list(paths),
        "sessions": figures.sessions,
        "calibrated": figures.calibrated,
        "text": figures.text,  # for older versions, which print it as it is
        "summary": summary,
        "builds": variances,
    }


def summaryless_text(profile):
    """What a session keeps to word a profile saved before summaries: its
    text, all the words it has; None for any other profile, or none."""
    return profile["text"] if profile and not profile.get("summary") else None


def save(profile, path, make_folder=False):
    """Writes the profile atomically, unless a file that is not one is there."""
    check_target(path, make_folder)
    outputs.write_atomically(path, json.dumps(profile, indent=1, allow_nan=False) + "\n")


VARIANCE = (values.optional(values.LOG_VARIANCE), "a variance from 0 to 100 or null")
SECONDS = values.within(values.positive_number, workloads.SHORTEST, values.LONGEST)


CELL_FIELDS = {
    "ratio_tau2": (*VARIANCE, True),
    # Its degrees of freedom, where it was learnt as a difference of estimates.
    "ratio_df": (values.optional(values.positive_number), "a positive number or null", False),
    "log_tau2": (*VARIANCE, True),
    "block_var": (*VARIANCE, False),
    "floor": (SECONDS, "a positive number of seconds", True),
    "sessions": (values.whole_up_to(values.MOST_RUNS), "a whole number", False),
    # The build's quiet figure, and for the reference the range of states
    # the sessions ran in (figures/state.py).
    "quiet": (values.optional(SECONDS), "a positive number of seconds or null",
              False),
    "states": (values.optional(validation.state_range), "null or a range [low, high] of states",
               False),
}

PROFILE_FIELDS = {
    "date": (values.text, "a text", True),
    "sessions": (values.whole_up_to(values.MOST_RUNS, 1), "a whole number", True),
    "calibrated": (lambda v: isinstance(v, bool), "true or false", True),
    "text": (values.text, "a text", True),
    "summary": (calibration_summary, "a calibration's summary", False),
    "reference": (values.text, "a build's key", False),
    "files": (lambda v: isinstance(v, list) and all(map(values.text, v)), "a list of texts", False),
}


def validate(profile, path):
    """Raises ResultsError naming the profile and its first bad field."""
    need(isinstance(profile, dict) and profile.get("kind") == KIND, path,
         "not a calibration profile", REMAKE)
    need(profile.get("schema_version") == SCHEMA_VERSION, f"{path}: schema_version",
         f"{profile.get('schema_version')!r}; this reads {SCHEMA_VERSION}", REMAKE)
    try:
        check_fields(profile, path, PROFILE_FIELDS)
        fingerprint = profile.get("fingerprint")
        need(isinstance(fingerprint, dict), f"{path}: fingerprint", "missing", REMAKE)
        check_fingerprint(fingerprint.get("machine"), f"{path}: fingerprint.machine", REMAKE)
        builds = profile.get("builds")
        need(isinstance(builds, dict), f"{path}: builds", "missing or not an object", REMAKE)
        for key, per_workload in builds.items():
            need(isinstance(per_workload, dict), f"{path}: builds.{key}", "not an object",
                 REMAKE)
            for workload, cell in per_workload.items():
                at = f"{path}: builds.{key}.{workload}"
                need(workload in workloads.NAMES, at, "not a workload", REMAKE)
                need(isinstance(cell, dict), at, "not an object", REMAKE)
                check_fields(cell, at, CELL_FIELDS)
    except ResultsError as error:
        # The fields' own checks name the session's remedy; a profile is made again.
        raise ResultsError(str(error).rsplit("; ", 1)[0] + "; " + REMAKE) from None
    return profile


class Unreadable(ResultsError):
    """A profile that cannot be read or used, naming the file and what is wrong."""


def load(path):
    """The profile at `path`, validated; Unreadable otherwise."""
    try:
        return validate(jsonfile.read(path, "a profile"), path)
    except OSError as error:
        raise Unreadable(f"{path}: {error.strerror or error}") from None
    except jsonfile.NotJSON as error:
        raise Unreadable(f"{error}; {REMAKE}") from None
    except ResultsError as error:
        # The checks name the profile, its field and the remedy.
        raise Unreadable(str(error)) from None


# Why a pair of files, or a session, gets no verdict from a profile.
NO_FINGERPRINT = "no fingerprint"
DIFFERENT_MACHINES = "different machines"
NO_PROFILE = "no profile"
OTHER_MACHINE = "other machine"
UNREADABLE = "unreadable"
# The profile's own sessions found its intervals did not hold between them.
UNCALIBRATED = "not calibrated"


@dataclass
class Coverage:
    """The profile that covers the machine of some saved files, or why none does."""

    path: str = None  # the profile's path, when one was looked for
    profile: dict = None  # set only when it covers
    why: str = None  # None when covered, else one of the reasons above
    side: str = None  # the file without a fingerprint (NO_FINGERPRINT)
    differences: list = field(default_factory=list)  # fields that differ
    error: str = None  # UNREADABLE: what was wrong with the file; UNCALIBRATED: its line
    elsewhere: bool = False  # NO_PROFILE: the files were made on another machine
    # NO_PROFILE: the sessions the store still needs before its spread is known.
    needed: int = None

    @property
    def covered(self):
        return self.why is None

    def codes(self):
        """Why it does not cover, as a saved file records it."""
        codes = {"why": self.why, "path": self.path, "side": self.side,
                 "differences": list(self.differences), "error": self.error}
        if self.needed:
            codes["needed"] = self.needed
        return dict(codes, elsewhere=True) if self.elsewhere else codes


def coverage(sides, path=None, strict=True, here=None, calibrated=False):
    """Whether a profile covers the machine of the saved files `sides`
    ({"BEFORE": doc, ...}): all have fingerprints, of one machine, and the
    profile at `path` (default: that machine's) has the same. With `strict`
    a profile that cannot be read is an error (Unreadable); without, a reason.
    `here`, this machine's fingerprint, tells files of another machine apart;
    with `calibrated`, a profile whose check failed covers nothing."""
    parts = {}
    for side, doc in sides.items():
        part = (doc.get("machine") or {}).get("fingerprint")
        if part is None:
            return Coverage(path, why=NO_FINGERPRINT, side=side)
        parts[side] = part
    first, *others = list(parts.values())
    for other in others:
        if not fingerprints.same_machine(first, other):
            return Coverage(path, why=DIFFERENT_MACHINES,
                            differences=fingerprints.differences(first, other))
    path = path or default_path(first)
    if not os.path.exists(path):
        elsewhere = here is not None and not fingerprints.same_machine(first, here)
        return Coverage(path, why=NO_PROFILE, elsewhere=elsewhere)
    try:
        profile = load(path)
    except Unreadable as error:
        if strict:
            raise
        return Coverage(path, why=UNREADABLE, error=str(error))
    if not fingerprints.same_machine(first, profile["fingerprint"]):
        return Coverage(path, why=OTHER_MACHINE,
                        differences=fingerprints.differences(first, profile["fingerprint"]))
    if calibrated and profile.get("calibrated") is False:
        return Coverage(path, why=UNCALIBRATED, error=profile.get("text"))
    return Coverage(path, profile=profile)
