"""The file `bisect --json` saves after every step, and from which `bisect
--resume` goes on: what was asked, the commits of the range, every timed
session whole with what it decided, the commits that needed no timing, and
at the end the answer."""

import re

from . import jsonfile, outputs, results, validation

KIND = "qlistcompare bisection"
SCHEMA_VERSION = 1
COMMIT = re.compile(r"[0-9a-f]{40}")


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
    if not isinstance(doc.get("settings"), dict):
        return "it holds no settings"
    known = {doc["good"]} | {c["commit"] for c in commits}
    for name in ("steps", "untimed"):
        entries = doc.get(name)
        if not isinstance(entries, list) or not all(isinstance(e, dict) for e in entries):
            return f"its {name} are not a list of entries"
    for step in doc["steps"]:
        if not isinstance(step.get("number"), int) or not isinstance(step.get("session"), dict):
            return "a step without its number or its session"
        if not set(step.get("commits") or ()) <= known or not step.get("commits"):
            return f"step {step['number']} times commits outside the range"
    for entry in doc["untimed"]:
        if entry.get("commit") not in known:
            return "an untimed entry of a commit outside the range"
    return None
