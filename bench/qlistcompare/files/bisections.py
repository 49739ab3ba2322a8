"""The file `bisect --json` saves after every step, and from which `bisect
--resume` goes on: what was asked, the commits of the range, every timed
session whole with what it decided, the commits that needed no timing, and
at the end the answer."""

import os
import re

from ..model import workloads
from . import jsonfile, outputs, results, validation

KIND = "qlistcompare bisection"
SCHEMA_VERSION = 1
COMMIT = re.compile(r"[0-9a-f]{40}")
BUILD = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.+-]*")
# What a step may have decided: of the ends' session, then of a candidate.
DECISIONS = ("changed", "no change", "good", "bad", "between", "unclear", "unlike either")


class BisectionError(ValueError):
    """A file that is not a bisection this tool saved, or is not whole."""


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
    if not isinstance(doc.get("good"), str) or not COMMIT.fullmatch(doc["good"]):
        return "its good end is not a commit"
    if not isinstance(commits, list) or not commits or not all(
            isinstance(c, dict) and isinstance(c.get("commit"), str)
            and COMMIT.fullmatch(c["commit"]) and isinstance(c.get("subject"), str)
            for c in commits):
        return "its range of commits is not a list of commits"
    problem = settings_problem(doc.get("settings"))
    if problem:
        return problem
    known = {doc["good"]} | {c["commit"] for c in commits}
    for name in ("steps", "untimed"):
        entries = doc.get(name)
        if not isinstance(entries, list) or not all(isinstance(e, dict) for e in entries):
            return f"its {name} are not a list of entries"
    positions = range(len(commits) + 1)
    for step in doc["steps"]:
        problem = step_problem(step, known, positions)
        if problem:
            return problem
    for entry in doc["untimed"]:
        if entry.get("commit") not in known or entry.get("position") not in positions or (
                entry.get("decision") not in (None, "good", "bad")) or not (
                entry.get("same_as") in known or isinstance(entry.get("skipped"), str)):
            return "an untimed entry that is not one of a commit of the range"
    return None


def settings_problem(asked):
    """What is wrong with what a saved bisection says was asked, or None: it
    is what a resumed bisection builds and times."""
    if not isinstance(asked, dict):
        return "it holds no settings"
    if not isinstance(asked.get("build"), str) or not BUILD.fullmatch(asked["build"]):
        return "its build is not a build key"
    source = asked.get("qt_source")
    if source is not None and not (isinstance(source, str) and os.path.isabs(source)):
        return "its qtbase checkout is not a folder's path"
    if asked.get("workload") not in (None, *workloads.NAMES):
        return "its workload is not one of the program's"
    rate = asked.get("error_rate")
    if not isinstance(rate, float) or not 0 < rate <= 0.5:
        return "its error rate is not a share"
    if not all(isinstance(asked.get(k), str) for k in ("good", "bad")):
        return "its revisions are not named"
    return None


def step_problem(step, known, positions):
    number = step.get("number")
    if not isinstance(number, int) or not isinstance(step.get("session"), dict):
        return "a step without its number or its session"
    commits, at = step.get("commits"), step.get("positions")
    if not isinstance(commits, list) or not commits or not set(commits) <= known or not (
            isinstance(at, list) and len(at) == len(commits) and all(p in positions for p in at)):
        return f"step {number} times commits outside the range"
    keys = step.get("keys")
    if not (isinstance(keys, list) and len(keys) == len(commits)
            and all(isinstance(k, str) and k in step["session"].get("builds", {}) for k in keys)):
        return f"step {number}'s builds are not those of its session"
    if step.get("candidate") not in (None, *positions) or step.get("attempt") not in (0, 1):
        return f"step {number} names no candidate of the range"
    if step.get("decision") not in DECISIONS:
        return f"step {number}'s decision is not one a step makes"
    error = step.get("error")
    if not isinstance(error, float) or not 0 < error < 1:
        return f"step {number}'s error is not a share"
    return None
