"""The saved file: every run with what was randomised for it, the summary, the
instruction counts and what was compared; its atomic save, its rescue where
that fails, and its load (validation.py checks what it reads). Nothing here
measures or computes a figure."""

import dataclasses
import json
import math
import os
import time

from ..model import axes
from ..processes import paths
from . import jsonfile, outputs, validation
from .validation import KIND

SCHEMA_VERSION = 3


def left_out(rows, reference_key):
    """The most slow blocks a ratio left out; without a ratio over the fast
    state, those of the reference's own figure."""
    pairs = [r.slow_blocks for r in rows
             if r.verdict != "reference" and not axes.same_program(r.build, reference_key)]
    return max(pairs, default=max((r.slow_blocks for r in rows), default=0))


def document(builds, outcome, reference_key, rows, instructions, skipped, settings, method,
             commit, machine):
    """The saved file of one session. `builds` are the measured ones; `rows` the
    summary; `method` how the figures were made (blocks, estimator, state
    factors); `commit` and `machine` the facts of the tree and the host."""
    slow = [r.slow_share for r in rows]
    return {
        "kind": KIND,
        "schema_version": SCHEMA_VERSION,
        "date": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
        "commit": commit,
        "machine": machine,
        "settings": dict(settings, rounds=outcome.rounds, blocks=method["blocks"],
                         estimator_id=method["estimator_id"],
                         stopped_because=outcome.stopped_because,
                         interrupted=outcome.interrupted, failed_runs=outcome.failed_runs,
                         seconds=round(outcome.seconds, 1)),
        "state": {"slow_factor": method["slow_factor"],
                  "fast_state_factor": method["fast_state_factor"],
                  "same_program": method["same_program"],
                  "other_programs": method["other_programs"],
                  "slow_share": sum(slow) / len(slow) if slow else 0.0,
                  "slow_blocks": left_out(rows, reference_key)},
        "reference": reference_key,
        "builds": {b.key: dict(b.info, layout_pads=[v["pad"] for v in b.placements] or [0],
                               placements_per_block=b.placements_per_block,
                               means=outcome.means[b.key], runs=outcome.runs[b.key])
                   for b in builds},
        "summary": [dataclasses.asdict(row) for row in rows],
        "instructions": instructions,
        "skipped": skipped,
    }


def _finite(value):
    return None if isinstance(value, float) and not math.isfinite(value) else value


def clean(value):
    """NaN and infinities as null: JSON has no such numbers."""
    if isinstance(value, dict):
        return {k: clean(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [clean(v) for v in value]
    return _finite(value)


def text_of(doc):
    return json.dumps(clean(doc), indent=1, allow_nan=False) + "\n"


def save(doc, path):
    """Writes the document atomically: a failed save keeps the old file whole."""
    outputs.write_atomically(path, text_of(doc))


def _saved_object(path):
    try:
        found = jsonfile.read(path, "a saved file")
    except (OSError, jsonfile.NotJSON):
        return None
    return found if isinstance(found, dict) and found.get("kind", KIND) == KIND else None


def is_session(path):
    """Whether the file at `path` is a session saved by run --json (of any
    version): what run --json may replace."""
    found = _saved_object(path)
    return (found is not None and "schema_version" in found
            and isinstance(found.get("builds"), dict) and "reference" in found)


def is_calibration(path):
    """Whether the file at `path` holds calibration figures saved by calibrate
    --json: what calibrate --json may replace."""
    found = _saved_object(path)
    return (found is not None and "schema_version" not in found
            and isinstance(found.get("z_rms"), list) and isinstance(found.get("files"), list)
            and "sessions" in found)


def state_home():
    """$XDG_STATE_HOME, or ~/.local/state where it is unset or not absolute."""
    home = os.environ.get("XDG_STATE_HOME")
    if not home or not os.path.isabs(home):
        home = os.path.join(paths.user_home(), ".local", "state")
    return home


def rescue_folder():
    return os.path.join(state_home(), "qlistcompare", "rescued")


def rescue(doc, path):
    """Keeps a document whose save to `path` failed in a new private file of
    the user's state folder: its path; OutputError when even that fails."""
    stem = os.path.splitext(os.path.basename(path))[0] or "results"
    return outputs.write_new(rescue_folder(), time.strftime("%Y%m%d-%H%M%S-") + stem + "-",
                             ".json", text_of(doc))


def save_or_rescue(doc, path, what, check=None):
    """Saves the document at `path` after `check()` (which raises OutputError
    to refuse it): (whether it was saved there, the line that says so, or
    where it was kept instead)."""
    try:
        if check:
            check()
        save(doc, path)
        return True, f"{what} written to " + (
            "standard output" if path == outputs.STDOUT else path)
    except (outputs.OutputError, OSError) as error:
        why = getattr(error, "reason", None) or getattr(error, "strerror", None) or error
        failed = f"{what} not saved to {path}: {why}"
    try:
        return False, f"{failed}; kept in {rescue(doc, path)}"
    except outputs.OutputError as error:
        return False, f"{failed}; not kept anywhere else either: {error}"


def load(path):
    """The saved document at `path`, validated; OSError or
    validation.ResultsError otherwise."""
    try:
        doc = jsonfile.read(path, "a saved comparison")
    except jsonfile.NotJSON as error:
        raise validation.ResultsError(f"{error}; {validation.REMAKE}") from None
    return validation.validate(doc, path)


def first_copy(docs, paths):
    """(the path of a session, the path of a later one that is the same file's
    content) of the first two saved files that are one session under two
    names, or None."""
    seen = {}
    for doc, path in zip(docs, paths):
        runs = json.dumps(doc, sort_keys=True)
        if runs in seen:
            return seen[runs], path
        seen[runs] = path
    return None
