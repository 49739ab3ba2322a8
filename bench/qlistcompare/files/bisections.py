"""The file `bisect --json` saves after every step, and from which `bisect
--resume` goes on: what was asked, the commits of the range, every timed
session whole with what it decided, the commits that needed no timing, and
at the end the answer."""

import math
import os
import re
import stat

from ..model import workloads
from . import jsonfile, outputs, results, validation

KIND = "qlistcompare bisection"
SCHEMA_VERSION = 1
# A commit as git names it in full (SHA-1 or SHA-256): what reaches git of a file's.
COMMIT = re.compile(r"[0-9a-f]{40}|[0-9a-f]{64}")
BUILD = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.+-]*")
# What a step may have decided: of the ends' session, then of a candidate.
DECISIONS = ("changed", "no change", "good", "bad", "between", "unclear", "unlike either")


class BisectionError(ValueError):
    """A file that is not a bisection this tool saved, or is not whole."""


def is_commit(text):
    """Whether `text` is a commit's full hash, nothing else: what may reach git."""
    return isinstance(text, str) and COMMIT.fullmatch(text) is not None


def whole(value, low):
    return isinstance(value, int) and not isinstance(value, bool) and value >= low


def positive(value):
    return (isinstance(value, (int, float)) and not isinstance(value, bool)
            and math.isfinite(value) and value > 0)


# The session options a bisection's steps are timed with, as its file keeps
# them: each a check of the value.
SESSION_FIELDS = {
    "rounds": lambda v: v is None or whole(v, 2),
    "placements_per_block": lambda v: whole(v, 1) and v <= 16,
    "align": lambda v: v in (16, 32, 64, 128) and whole(v, 16),
    "warmup": lambda v: whole(v, 0),
    "max_seconds": lambda v: v is None or positive(v),
    "timeout": positive,
    "seed": lambda v: v is None or whole(v, -2 ** 63),
    "cpu": lambda v: v is None or v == "none" or whole(v, 0),
    "callgrind": lambda v: isinstance(v, bool),
    "store": lambda v: v is None or (isinstance(v, str) and v.isprintable() and bool(v)),
    "no_store": lambda v: isinstance(v, bool),
}


def document(asked, good, commits):
    """A new bisection of `commits` ([(commit, subject)], oldest first) after
    the commit `good`, as `asked` ({setting: value}) says."""
    return {"kind": KIND, "schema_version": SCHEMA_VERSION, "settings": dict(asked),
            "good": good, "commits": [{"commit": c, "subject": s} for c, s in commits],
            "workload": None, "steps": [], "untimed": [], "outcome": None, "culprit": None}


def is_bisection(path):
    """Whether the file at `path` is one bisect --json saved: what it may replace."""
    return jsonfile.of_kind(path, KIND, "a saved bisection")


def text_of(doc):
    return results.text_of(doc)


def save(doc, path):
    """Written whole or not at all: a step is never half saved."""
    outputs.write_atomically(path, text_of(doc))


def load(path):
    """The saved bisection at `path`, each step's session validated as a
    saved session is; OSError or BisectionError otherwise."""
    if not stat.S_ISREG(os.stat(path).st_mode):
        # A pipe or a device would be read from forever.
        raise BisectionError(f"{path}: not a regular file, so not a saved bisection")
    try:
        doc = jsonfile.read(path, "a saved bisection")
    except jsonfile.NotJSON as error:
        raise BisectionError(str(error)) from None
    if not isinstance(doc, dict) or doc.get("kind") != KIND:
        raise BisectionError(f"{path}: not a bisection saved by bisect --json")
    if doc.get("schema_version") != SCHEMA_VERSION:
        raise BisectionError(f"{path}: a bisection of schema version "
                             f"{doc.get('schema_version')!r}; this tool reads {SCHEMA_VERSION}")
    problem = shape_problem(doc)
    if problem:
        raise BisectionError(f"{path}: {problem}")
    for step in doc["steps"]:
        try:
            validation.validate(step["session"], path)
        except validation.ResultsError as error:
            raise BisectionError(f"{path}: step {step['number']}'s session: {error}") from None
    return doc


def shape_problem(doc):
    """What is wrong with the bisection's own fields, or None."""
    commits = doc.get("commits")
    if not is_commit(doc.get("good")):
        return "its good end is not a commit"
    if not isinstance(commits, list) or not commits or not all(
            isinstance(c, dict) and is_commit(c.get("commit"))
            and isinstance(c.get("subject"), str) for c in commits):
        return "its range of commits is not a list of commits"
    problem = settings_problem(doc.get("settings"))
    if problem:
        return problem
    line = [doc["good"]] + [c["commit"] for c in commits]
    for name in ("steps", "untimed"):
        entries = doc.get(name)
        if not isinstance(entries, list) or not all(isinstance(e, dict) for e in entries):
            return f"its {name} are not a list of entries"
    for number, step in enumerate(doc["steps"], 1):
        problem = step_problem(step, line, number)
        if problem:
            return problem
    for entry in doc["untimed"]:
        problem = untimed_problem(entry, line)
        if problem:
            return problem
    return None


def settings_problem(asked):
    """What is wrong with what a saved bisection says was asked, or None: it
    is what a resumed bisection builds and times."""
    if not isinstance(asked, dict):
        return "it holds no settings"
    if not isinstance(asked.get("build"), str) or not BUILD.fullmatch(asked["build"]):
        return "its build is not a build key"
    source = asked.get("qt_source")
    if source is not None and not (isinstance(source, str) and os.path.isabs(source)
                                   and source.isprintable()):
        return "its qtbase checkout is not a folder's path"
    if asked.get("workload") not in (None, *workloads.NAMES):
        return "its workload is not one of the program's"
    rate = asked.get("error_rate")
    if not isinstance(rate, float) or not 0 < rate <= 0.5:
        return "its error rate is not a share"
    if not all(isinstance(asked.get(k), str) for k in ("good", "bad")):
        return "its revisions are not named"
    session = asked.get("session")
    if session is not None and not (
            isinstance(session, dict) and session.keys() == SESSION_FIELDS.keys()
            and all(check(session[k]) for k, check in SESSION_FIELDS.items())):
        return "its session options are not those a bisection keeps"
    return None


def step_problem(step, line, number):
    """What is wrong with the `number`th step of a bisection of the commits
    `line` (its good end first), or None."""
    if step.get("number") != number or not isinstance(step.get("session"), dict):
        return f"step {number} is not numbered in turn or has no session"
    commits, at = step.get("commits"), step.get("positions")
    if not (isinstance(at, list) and isinstance(commits, list) and len(at) == len(commits)
            and all(isinstance(p, int) and 0 <= p < len(line) for p in at)
            and [line[p] for p in at] == commits and at == sorted(set(at))):
        return f"step {number} times commits outside the range"
    # The ends' session first and alone, then a candidate between two ends.
    ends = number == 1
    if len(at) != (2 if ends else 3) or step.get("candidate") != (None if ends else at[1]) or (
            step.get("attempt") not in ((0,) if ends else (0, 1))):
        return f"step {number} names no candidate of the range"
    keys, builds = step.get("keys"), step["session"].get("builds")
    if not (isinstance(keys, list) and len(keys) == len(commits) and isinstance(builds, dict)
            and all(isinstance(k, str) for k in keys) and set(keys) == set(builds)
            and step["session"].get("reference") == keys[0]):
        return f"step {number}'s builds are not those of its session"
    if step.get("decision") not in (DECISIONS[:2] if ends else DECISIONS[2:]):
        return f"step {number}'s decision is not one a step makes"
    error, level = step.get("error"), step.get("level")
    if not isinstance(error, float) or not 0 < error < 1:
        return f"step {number}'s error is not a share"
    if not isinstance(level, float) or not 0 < level < 1:
        return f"step {number}'s level is not a share"
    if not whole(step.get("rounds"), 2):
        return f"step {number}'s rounds are not a count"
    if not ratios_whole(step.get("ratios"), ends):
        return f"step {number}'s ratios are not ratios"
    return None


def ratios_whole(ratios, ends):
    """Whether a step's saved ratios are each a positive ratio with its
    interval (or none) and a verdict."""
    if ends:
        ratios = ratios.get("ends") if isinstance(ratios, dict) and set(ratios) == {
            "ends"} else None
        named = isinstance(ratios, dict) and ratios and set(ratios) <= set(workloads.NAMES)
    else:
        named = isinstance(ratios, dict) and set(ratios) == {"to_low", "to_high"}
    return bool(named) and all(
        isinstance(r, dict) and positive(r.get("ratio")) and isinstance(r.get("verdict"), str)
        and ((r.get("low") is None and r.get("high") is None)
             or (positive(r.get("low")) and positive(r.get("high"))))
        for r in ratios.values())


def untimed_problem(entry, line):
    """What is wrong with a commit decided or skipped without a session, or
    None: a twin of an end is good below it and bad above it."""
    position = entry.get("position")
    if not (isinstance(position, int) and 0 < position < len(line)
            and entry.get("commit") == line[position]):
        return "an untimed entry that is not one of a commit of the range"
    twin = entry.get("same_as")
    if twin is not None:
        if twin not in line or twin == line[position]:
            return "an untimed entry that is not one of a commit of the range"
        want = "good" if line.index(twin) < position else "bad"
        if entry.get("decision") != want:
            return (f"the untimed {entry['commit'][:12]} is decided {entry.get('decision')!r}, "
                    f"not as its twin {twin[:12]} stands to it")
    elif not isinstance(entry.get("skipped"), str) or entry.get("decision") is not None:
        return "an untimed entry that is not one of a commit of the range"
    return None
