"""`bisect GOOD BAD`: the first commit between two revisions (of this tree,
or of a qtbase checkout with --qt-source) that changed a workload's time.
One session of the two ends first; then each step one session of the
candidate beside the two ends of the range still open, each decision a
comparison within that session, each saved as it ends."""

import argparse
import dataclasses
import hashlib
import math
import os
import signal
import time

from .. import options, workspace
from ..building import choice, qtsource, revisions
from ..console import say, show, shown
from ..figures import bisection, explanation
from ..files import bisections, outputs
from ..measuring import schedule
from ..model import defaults, workloads
from ..processes.signals import Interrupted
from ..settings import Settings
from ..texts import bisect_report
from . import run

NAME = "bisect"
HELP = "the first commit between GOOD and BAD that changed a workload's time"
DESCRIPTION = ("bisect GOOD BAD: one session of GOOD beside BAD; where a workload's time "
               "changed, the commits between them along BAD's first parents, each timed in "
               "one session beside the two ends of the range still open, until the first "
               "one that changed it is found. Revisions of this tree, or with --qt-source "
               "FOLDER of a qtbase git checkout, QtCore built from it at each step. Each "
               "step is saved as it ends: bisect --resume FILE goes on from there.")
SYNOPSIS = "bisect GOOD BAD"
DEFAULT_JSON = "bisect.json"


def add_arguments(p):
    p.add_argument("revisions", nargs="*", metavar="GOOD BAD",
                   help="the revision with the old time and the one with the new")
    options.add_voice(p)
    p.add_argument("--builds", type=options.build_key, metavar="KEY",
                   help=f"the build whose code is bisected (default {defaults.REFERENCE})")
    p.add_argument("--qt-source", type=qt_checkout, metavar="FOLDER",
                   help="bisect the commits of this qtbase git checkout instead, QtCore built "
                   "from each (cached per content, as --qt-source of run)")
    p.add_argument("--workload", choices=workloads.NAMES,
                   help="the workload bisected (default: the one whose time moved most)")
    p.add_argument("--error-rate", type=options.threshold, default=defaults.BISECT_ERROR_RATE,
                   metavar="SHARE", help="how often, at most, the whole bisection may name a "
                   "wrong commit, 5%% or 0.05 (default 5%%): each decision is held to a share "
                   "of it")
    p.add_argument("--json", type=options.file_name, metavar="FILE",
                   help=f"the bisection, saved after every step (default {DEFAULT_JSON} in "
                   "the build root)")
    p.add_argument("--resume", type=options.file_name, metavar="FILE",
                   help="go on with the bisection saved in FILE, measuring nothing twice")
    options.add_exports(p, "bisection")
    options.add_store(p)
    options.add_session_options(p, rounds=None)


def qt_checkout(text):
    folder = options.file_name(text)
    if not os.path.isdir(os.path.join(folder, ".git")) and not os.path.isfile(
            os.path.join(folder, ".git")):
        raise argparse.ArgumentTypeError(f"{text}: not a git checkout of qtbase")
    return folder


def settings(args):
    if args.resume and args.revisions:
        raise options.Refused("bisect --resume FILE goes on as the file says: name no "
                              "revisions")
    if not args.resume and len(args.revisions) != 2:
        raise options.Refused("bisect: name GOOD and BAD (or --resume FILE)")
    if args.builds and "@" in args.builds:
        raise options.Refused(f"bisect --builds {args.builds}: name the build without a "
                              "revision; GOOD and BAD are the revisions")
    json = args.resume or args.json or os.path.join(args.build_root, DEFAULT_JSON)
    return Settings(NAME, builds=(args.builds or defaults.REFERENCE,),
                    revisions=tuple(args.revisions) or None, qt_history=args.qt_source,
                    workload=args.workload, error_rate=args.error_rate, json=json,
                    resume=args.resume, exports=options.chosen_exports(args),
                    **options.store_fields(args), **options.session_fields(args),
                    **options.voice_fields(args))


def main(settings, catalogue):
    try:
        settings, doc = started(settings)
    except (OSError, ValueError, revisions.RevisionError) as error:
        say(f"bisect: {error}")
        return 1
    return workspace.building(settings, catalogue, lambda s, c: Bisector(s, c, doc).run())


def started(settings):
    """The settings and the bisection document to go on with: read from
    --resume, or new, its range listed from git."""
    if settings.resume:
        doc = bisections.load(settings.resume)
        asked = doc["settings"]
        settings = dataclasses.replace(
            settings, builds=(asked["build"],), revisions=(asked["good"], asked["bad"]),
            qt_history=asked.get("qt_source"), workload=asked.get("workload"),
            error_rate=asked["error_rate"])
        return with_ends(settings, doc), doc
    good, bad = settings.revisions
    commit, commits = revisions.first_parent_range(good, bad, settings.qt_history)
    asked = {"good": good, "bad": bad, "build": settings.builds[0],
             "qt_source": settings.qt_history, "workload": settings.workload,
             "error_rate": settings.error_rate}
    doc = bisections.document(asked, commit, commits)
    return with_ends(settings, doc), doc


def with_ends(settings, doc):
    """The settings whose builds are the range's two ends, as the checks
    before any work read them."""
    ends = [doc["good"], doc["commits"][-1]["commit"]]
    keys = [key_of(settings, doc, c) for c in ends]
    return dataclasses.replace(settings, builds=tuple(keys), reference=keys[0],
                               reference_given=True, along={},
                               qt_sources=sources_of(settings, ends))


def short(commit):
    return commit[:12]


def key_of(settings, doc, commit):
    """The build key of the bisected build at `commit`."""
    if settings.qt_history:
        return qtsource.keys(f"{settings.qt_history}@{short(commit)}", ())[0]
    return f"{doc['settings']['build']}@{short(commit)}"


def sources_of(settings, commits):
    if not settings.qt_history:
        return ()
    return tuple(f"{settings.qt_history}@{short(c)}" for c in commits)


def step_rounds(settings, builds):
    """The rounds of a session of `builds` builds: --rounds as given, else as
    many as keep its runs within those of a default session of two builds."""
    if settings.rounds is not None:
        return settings.rounds
    cycle = defaults.BLOCKS * settings.placements_per_block
    runs = defaults.BISECT_SESSION_BUILDS * schedule.planned_rounds(
        defaults.ROUNDS, defaults.BLOCKS, settings.placements_per_block)
    return max(cycle, runs // builds // cycle * cycle)


class Undecided(Exception):
    """The bisection ends without one commit: its outcome is said."""


class Bisector:
    """One bisection: the range, the ends still open, and each step."""

    def __init__(self, settings, catalogue, doc):
        self.settings, self.catalogue, self.doc = settings, catalogue, doc
        self.commits = [doc["good"]] + [c["commit"] for c in doc["commits"]]
        self.low, self.high = 0, len(self.commits) - 1
        self.excluded = set()
        self.same_as = {}  # position -> the timed position whose program it is
        self.hashes = {}  # position -> sha256 of its program
        self.planned = bisection.planned_decisions(len(self.commits) - 1)
        self.stored = True  # every session kept in the store
        # What a resumed bisection did before: (candidate, attempt) -> step.
        self.recorded = {(s.get("candidate"), s.get("attempt", 0)): s for s in doc["steps"]}
        self.noted = {e["position"]: e for e in doc["untimed"]}
        # Whatever the file concluded is concluded again from its steps.
        doc.update(steps=[], untimed=[], outcome=None, culprit=None, confidence=None)

    # The session of the two ends, then the halvings.
    def run(self):
        try:
            if not self.first_session():
                return self.finish()
            while True:
                position = bisection.next_candidate(self.low, self.high, self.excluded)
                if position is None:
                    break
                self.examine(position)
        except Undecided:
            pass
        except Interrupted as signal:
            say(f"interrupted by {signal.name}: every step done is saved in "
                f"{self.settings.json}; go on with compare.py bisect --resume "
                f"{self.settings.json}")
            return signal.status
        except StepFailed as failed:
            say(f"bisect: {failed}; the steps done are saved in {self.settings.json}")
            return 1
        return self.finish()

    def first_session(self):
        """Times GOOD beside BAD: whether a workload changed between them (the
        one bisected is then chosen). Two ends of one program, byte for byte,
        need no session."""
        if self.high in self.noted:
            self.untimed(self.noted.pop(self.high))
            self.doc["outcome"] = "no change"
            return False
        began = time.monotonic()
        built = self.prepared([self.low, self.high])
        if len(built.built) == 2 and self.same_program(self.high, built) == self.low:
            self.untimed({"position": self.high, "commit": self.commits[self.high],
                          "same_as": self.commits[self.low], "decision": bisection.GOOD})
            self.doc["outcome"] = "no change"
            return False
        step = self.timed(None, 0, [self.low, self.high], built, began)
        found = step["ratios"]["ends"]
        moved = [w for w in found if found[w]["verdict"] in ("slower", "faster")]
        if not moved:
            # A workload the session could not judge is no sign of no change.
            self.doc["outcome"] = ("no change" if step["decision"] == bisection.NO_CHANGE
                                   else "undecided")
            return False
        self.doc["workload"] = max(moved, key=lambda w: abs(math.log(found[w]["ratio"])))
        return True

    def examine(self, position):
        """Decides one candidate: by its program where it is an end's, else by
        a session beside both ends, timed again with twice the rounds when it
        could not tell."""
        if position in self.noted:
            return self.untimed(self.noted.pop(position))
        began = time.monotonic()
        built = self.prepared([self.low, position, self.high])
        candidate = self.key(position)
        if candidate not in {b.key for b in built.built}:
            why = built.skipped.get(candidate, "not built")
            return self.untimed({"position": position, "commit": self.commits[position],
                                 "skipped": why.splitlines()[0]})
        same = self.same_program(position, built)
        if same is not None:
            return self.untimed({"position": position, "commit": self.commits[position],
                                 "same_as": self.commits[same],
                                 "decision": bisection.GOOD if same == self.low
                                 else bisection.BAD})
        for attempt in range(2):
            step = self.timed(position, attempt, [self.low, position, self.high], built,
                              began if attempt == 0 else None)
            if step["decision"] in bisection.DECIDED:
                return self.apply(position, step["decision"])
            if step["decision"] == bisection.BETWEEN:
                self.doc["outcome"] = "spread"
                raise Undecided
        self.doc["outcome"] = "undecided"
        raise Undecided

    def apply(self, position, decision):
        if decision is None:
            self.excluded.add(position)
        elif decision == bisection.GOOD:
            self.low = position
        else:
            self.high = position

    def untimed(self, entry):
        """A candidate decided or skipped without a session, said and saved."""
        entry.setdefault("after_step", len(self.doc["steps"]))
        self.doc["untimed"].append(entry)
        if entry.get("same_as"):
            twin = self.commits.index(entry["same_as"])
            self.same_as[entry["position"]] = self.same_as.get(twin, twin)
        say(bisect_report.untimed_line(entry, self.doc))
        self.apply(entry["position"], entry.get("decision"))
        self.save()

    def same_program(self, position, built):
        """The end whose program is byte for byte the candidate's, or None."""
        by_key = {b.key: b for b in built.built}
        for end in (self.low, self.high):
            if end == position:
                continue
            for p in (position, end):
                if p not in self.hashes:
                    self.hashes[p] = program_hash(by_key[self.key(p)])
            if self.hashes[position] is not None and self.hashes[position] == self.hashes[end]:
                return end
        return None

    # Sessions.
    def key(self, position):
        return key_of(self.settings, self.doc, self.commits[position])

    def step_settings(self, positions, rounds=None):
        keys = tuple(self.key(p) for p in positions)
        return dataclasses.replace(
            self.settings, builds=keys, reference=keys[0], reference_given=True, along={},
            qt_sources=sources_of(self.settings, [self.commits[p] for p in positions]),
            rounds=rounds, callgrind=False)

    def prepared(self, positions, settings=None):
        settings = settings or self.step_settings(positions)
        return choice.prepare(settings, self.catalogue, False, say)

    def timed(self, candidate, attempt, positions, built=None, began=None):
        """One session of the builds at `positions`, the first the reference;
        judged, saved whole and said, with its seconds from `began` (its
        builds made) on. A step done before is read back instead."""
        began = began or time.monotonic()
        number = len(self.doc["steps"]) + 1
        error = bisection.decision_errors(self.planned, number, self.settings.error_rate)[-1]
        recorded = self.recorded.pop((candidate, attempt), None)
        if recorded is not None and recorded["commits"] == [self.commits[p] for p in positions]:
            recorded["number"] = number
            self.doc["steps"].append(recorded)
            say(bisect_report.step_line(recorded, self.doc) + " (saved before)")
            return recorded
        rounds = step_rounds(self.settings, len(positions)) * 2 ** attempt
        settings = self.step_settings(positions, rounds)
        built = built or self.prepared(positions, settings)
        lost = [k for k in settings.builds if k not in {b.key for b in built.built}]
        if lost:
            raise StepFailed(f"{lost[0]} could not be built: "
                             f"{built.skipped.get(lost[0], '?').splitlines()[0]}")
        entry = {"number": number, "candidate": candidate, "attempt": attempt,
                 "positions": positions, "commits": [self.commits[p] for p in positions],
                 "keys": list(settings.builds), "rounds": rounds, "error": error,
                 "began": began}
        seed = None if self.settings.seed is None else self.settings.seed + number
        doc, kept, interrupted = run.one_session(
            built, settings, seed, say, keep=lambda d: self.keep(entry, d))
        if interrupted:
            raise Interrupted(signal.Signals[interrupted])
        if doc is None or not kept:
            raise StepFailed(f"step {number}'s session could not be timed or saved")
        return entry

    def keep(self, entry, session):
        """The step judged from its session and saved with it, before a signal
        takes effect."""
        keys = entry["keys"]
        level = 1 - entry["error"]
        if entry["candidate"] is None:
            found = bisection.ends(session, keys[0], keys[-1], self.settings.workload,
                                   entry["error"])
            entry["level"] = found.level
            entry["ratios"] = {"ends": {w: figures(c) for w, c in found.ratios.items()}}
            entry["decision"] = found.decision()
        else:
            judged = bisection.judge(session, keys[1], keys[0], keys[2],
                                     self.doc["workload"], level)
            entry["level"] = level
            entry["ratios"] = {"to_low": figures(judged.to_low),
                               "to_high": figures(judged.to_high)}
            entry["decision"] = judged.decision
        entry["session"] = session
        # Building, placing and timing: what a step costs.
        entry["seconds"] = round(time.monotonic() - entry.pop("began"), 1)
        self.doc["steps"].append(entry)
        saved = self.save()
        say(bisect_report.step_line(entry, self.doc))
        # After the file: a store that fails loses nothing.
        self.stored = workspace.keep_in_store(self.settings, session) and self.stored
        return saved

    def save(self):
        try:
            workspace.check_again(self.settings, self.settings.json)
            bisections.save(self.doc, self.settings.json)
            workspace.written(self.settings.json)
            return True
        except (outputs.OutputError, OSError) as error:
            say(f"bisection not saved to {self.settings.json}: "
                f"{getattr(error, 'reason', None) or error}")
            return False

    # The answer.
    def finish(self):
        doc = self.doc
        if doc["outcome"] is None:
            doc["outcome"] = "found"
            doc["culprit"] = self.culprit()
            self.explain()
        doc["confidence"] = bisection.whole_confidence([s["error"] for s in doc["steps"]])
        saved = self.save()
        text = bisect_report.report(doc, self.settings.verbose)
        printed = show(shown(text))
        exported = workspace.write_exports(self.settings, "bisection", doc)
        if doc["outcome"] == "undecided":
            return 1
        return 0 if saved and printed and exported and self.stored else 1

    def culprit(self):
        """The first bad commit, its parent, the commits between them that
        could not be built, and its ratio to its parent from the last session
        that timed both programs."""
        low, high = self.low, self.high
        found = {"commit": self.commits[high], "subject": self.subject(high),
                 "parent": self.commits[high - 1], "good": self.commits[low],
                 "unbuilt": [self.commits[p] for p in range(low + 1, high)]}
        pair = [self.same_as.get(low, low), self.same_as.get(high, high)]
        for step in reversed(self.doc["steps"]):
            if set(pair) <= set(step["positions"]):
                keys = [step["keys"][step["positions"].index(p)] for p in pair]
                ratio = bisection.compare(step["session"], keys[1], keys[0],
                                          self.doc["workload"], step["level"])
                found.update(ratio=figures(ratio), level=step["level"], step=step["number"],
                             keys=keys, positions=pair)
                break
        return found

    def subject(self, position):
        return self.doc["commits"][position - 1]["subject"] if position else ""

    def explain(self):
        """The instructions of the culprit's program and its parent's, counted,
        and where they differ: what `explain` says of the two."""
        culprit = self.doc["culprit"]
        if not self.settings.callgrind or "keys" not in culprit:
            return
        try:
            built = self.prepared(culprit["positions"])
            counted = run.count_instructions(built.built, dataclasses.replace(
                self.settings, callgrind=True), say)
        except Interrupted:
            return
        entries = [counted.get(k) or {} for k in culprit["keys"]]
        culprit["instructions"] = dict(zip(culprit["keys"], entries))
        if all(explanation.has_functions(e, self.doc["workload"]) for e in entries):
            culprit["explained"] = True


class StepFailed(Exception):
    """A step that could not be timed or saved: the bisection stops there."""


def figures(found):
    """A Comparison as the saved file keeps it."""
    return {"ratio": found.ratio, "low": found.low, "high": found.high,
            "verdict": found.verdict}


def program_hash(build):
    """sha256 of a build's program as linked, or None where it cannot be read."""
    try:
        with open(build.program, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    except (OSError, TypeError):
        return None
