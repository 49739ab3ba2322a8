"""One bisection walked: the session of the two ends, then a halving a step,
each step judged and saved as it ends (to a rescue file where its own is
refused or fails); and at the end the culprit, its ratio and its counts."""

import dataclasses
import hashlib
import shlex
import signal
import time

from ... import workspace
from ...building import choice
from ...console import say, show, shown
from ...figures import bisection, explanation
from ...files import bisections, outputs, results
from ...processes.signals import Interrupted
from ...texts import bisect_report
from .. import run
from . import sides, steps


class Undecided(Exception):
    """The bisection ends without one commit: its outcome is said."""


class StepFailed(Exception):
    """A step that could not be timed or kept anywhere: the bisection stops there."""


class Bisector:
    """One bisection: the range, the ends still open, and each step."""

    def __init__(self, settings, catalogue, doc):
        self.settings, self.catalogue, self.doc = settings, catalogue, doc
        self.commits = [doc["good"]] + [c["commit"] for c in doc["commits"]]
        self.low, self.high = 0, len(self.commits) - 1
        self.excluded = set()
        self.same_as = {}  # position -> the timed position whose program it is
        self.hashes = {}  # position -> sha256 of its program
        self.stored = True  # every session kept in the store
        # Where the steps are kept: the file, or once it was refused or failed
        # a rescue file; None until a save; and how many steps it holds.
        self.where, self.rescued, self.kept_steps = None, False, 0
        # What a resumed bisection did before: (candidate, attempt) -> step.
        self.recorded = {(s["candidate"], s["attempt"]): s for s in doc["steps"]}
        self.noted = {e["position"]: e for e in doc["untimed"]}
        self.as_read = dict(doc)
        # Whatever the file concluded is concluded again from its steps.
        doc.update(steps=[], untimed=[], outcome=None, culprit=None, confidence=None)

    # The session of the two ends, then the halvings.
    def run(self):
        refused = self.claim()
        if refused:
            return refused
        say("bisect builds each commit it times with that commit's own build scripts and "
            "runs what they make: bisect only a history you trust", hold=False)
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
            say(f"interrupted by {signal.name}: {self.kept_text()}")
            return signal.status
        except StepFailed as failed:
            say(f"bisect: {failed}; {self.kept_text()}")
            return 1
        return self.finish()

    def kept_text(self):
        """Where the steps done are, said only where they were saved."""
        if self.where is None or not self.kept_steps:
            return "no step was saved"
        resume = shlex.join(["compare.py", "bisect", "--resume", self.where])
        return (f"steps 1 to {self.kept_steps} are saved in {self.where}; go on with "
                f"{resume}")

    def claim(self):
        """The file made this bisection's before anything is timed: another
        bisection that saved there meanwhile keeps it. None, or the exit
        status where it cannot be."""
        json = self.settings.json
        try:
            workspace.check_again(self.settings, json)
            bisections.save(self.as_read, json)
            workspace.written(json)
        except outputs.OutputError as error:
            say(f"bisect: --json {json}: {error.reason or error}; nothing timed: go on with "
                "that bisection with --resume, or name another --json")
            return 2
        except OSError as error:
            say(f"bisect: --json {json}: cannot be written ({error.strerror or error}); "
                "nothing timed")
            return 1
        self.where, self.kept_steps = json, len(self.as_read["steps"])
        return None

    def first_session(self):
        """Times GOOD beside BAD: whether a workload changed between them (the
        one bisected is then chosen). Two ends of one program, byte for byte,
        need no session."""
        began = time.monotonic()
        built = self.prepared([self.low, self.high])
        if len(built.built) == 2 and self.same_program(self.high, built) == self.low:
            self.untimed({"position": self.high, "commit": self.commits[self.high],
                          "same_as": self.commits[self.low], "decision": bisection.GOOD})
            self.doc["outcome"] = "no change"
            return False
        step = self.timed(None, 0, [self.low, self.high], built, began)
        self.doc["workload"] = steps.most_moved(step["ratios"]["ends"])
        if self.doc["workload"] is None:
            # A workload the session could not judge is no sign of no change.
            self.doc["outcome"] = ("no change" if step["decision"] == bisection.NO_CHANGE
                                   else "undecided")
            return False
        return True

    def examine(self, position):
        """Decides one candidate: by its program where it is an end's, else by
        a session beside both ends, timed again with twice the rounds when it
        could not tell."""
        noted = self.noted.pop(position, None)
        # A commit that did not build is not built again; a twin is found
        # again from the programs, which cost no timing.
        if noted and noted.get("skipped"):
            return self.untimed(noted)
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
        entry = dict(entry, after_step=len(self.doc["steps"]))
        self.doc["untimed"].append(entry)
        if entry.get("same_as"):
            twin = self.commits.index(entry["same_as"])
            self.same_as[entry["position"]] = self.same_as.get(twin, twin)
        say(bisect_report.untimed_line(entry, self.doc))
        self.apply(entry["position"], entry.get("decision"))
        if not self.save():
            raise StepFailed(f"what was found of {steps.short(entry['commit'])} is kept "
                             "nowhere")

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
        return steps.key_of(self.settings, self.doc["settings"]["build"],
                            self.commits[position])

    def step_settings(self, positions, rounds=None):
        keys = tuple(self.key(p) for p in positions)
        return dataclasses.replace(
            self.settings, builds=keys, reference=keys[0], reference_given=True, along={},
            qt_sources=steps.sources_of(self.settings, [self.commits[p] for p in positions]),
            rounds=rounds, callgrind=False)

    def prepared(self, positions, settings=None):
        settings = settings or self.step_settings(positions)
        return choice.prepare(settings, self.catalogue, False, say)

    def timed(self, candidate, attempt, positions, built=None, began=None):
        """One session of the builds at `positions`, the first the reference;
        judged, saved whole and said, with its seconds from `began` (its
        builds made) on. A step done before of these very ends is read back
        instead, and judged again."""
        began = began or time.monotonic()
        number = len(self.doc["steps"]) + 1
        error = steps.step_error(len(self.commits) - 1, number, self.settings.error_rate)
        recorded = self.recorded.pop((candidate, attempt), None)
        if recorded is not None and recorded["commits"] == [self.commits[p] for p in positions]:
            entry = dict(recorded, number=number, error=error, positions=positions)
            entry.update(self.judged(entry, recorded["session"]))
            self.doc["steps"].append(entry)
            say(bisect_report.step_line(entry, self.doc) + " (saved before)")
            if not self.save():
                raise StepFailed(f"step {number} is kept nowhere")
            return entry
        rounds = steps.step_rounds(self.settings, len(positions)) * 2 ** attempt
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
        # Each step its own seed: one seed would draw every step's placements alike.
        seed = None if self.settings.seed is None else self.settings.seed + number
        doc, kept, interrupted = run.one_session(
            built, settings, seed, say, keep=lambda d: self.keep(entry, d))
        if interrupted:
            raise Interrupted(signal.Signals[interrupted])
        if doc is None:
            raise StepFailed(f"step {number}'s session could not be timed")
        if not kept:
            raise StepFailed(f"step {number} is kept nowhere")
        return entry

    def judged(self, entry, session):
        return steps.judged(entry["candidate"], entry["keys"], session,
                            self.settings.workload if entry["candidate"] is None
                            else self.doc["workload"], entry["error"])

    def keep(self, entry, session):
        """The step judged from its session and saved with it, before a signal
        takes effect: whether it is kept anywhere."""
        entry.update(self.judged(entry, session))
        entry["session"] = session
        # Building, placing and timing: what a step costs.
        entry["seconds"] = round(time.monotonic() - entry.pop("began"), 1)
        self.doc["steps"].append(entry)
        saved = self.save()
        say(bisect_report.step_line(entry, self.doc))
        # After the file: a store that fails loses nothing, and the next step
        # is offered to it again.
        self.stored = workspace.keep_in_store(self.settings, session) and self.stored
        return saved

    def save(self):
        """The bisection saved to its file, or where that is refused or fails
        to a rescue file, written again at every later step: whether it is
        kept anywhere (a failure is said)."""
        try:
            if self.rescued:
                outputs.write_atomically(self.where, bisections.text_of(self.doc))
            else:
                workspace.check_again(self.settings, self.settings.json)
                bisections.save(self.doc, self.settings.json)
                workspace.written(self.settings.json)
            self.kept_steps = len(self.doc["steps"])
            return True
        except (outputs.OutputError, OSError) as error:
            why = getattr(error, "reason", None) or getattr(error, "strerror", None) or error
            failed = f"bisection not saved to {self.where or self.settings.json}: {why}"
        if self.rescued:
            say(failed)
            return False
        try:
            self.where, self.rescued = results.rescue(self.doc, self.settings.json), True
        except outputs.OutputError as error:
            say(f"{failed}; not kept anywhere else either: {error}")
            return False
        self.kept_steps = len(self.doc["steps"])
        say(f"{failed}; kept in {self.where}")
        return True

    # The answer.
    def finish(self):
        doc = self.doc
        if doc["outcome"] is None:
            doc["outcome"] = "found"
            doc["culprit"] = self.culprit()
            self.explain()
        doc["confidence"] = bisection.whole_confidence([s["error"] for s in doc["steps"]])
        saved = self.save() and not self.rescued
        text = bisect_report.report(doc, self.settings.verbose)
        printed = show(shown(text))
        exported = workspace.write_exports(self.settings, "bisection", doc)
        if not saved:
            say(f"bisect: the bisection is not in {self.settings.json}: "
                + (f"it is kept in {self.where}" if self.rescued else "kept nowhere"))
        if doc["outcome"] == "undecided":
            return 1
        return 0 if saved and printed and exported and self.stored else 1

    def culprit(self):
        """The first bad commit, its parent, the commits between them that
        could not be built, its ratio to its parent from the last session
        that timed both programs, and where it is a merge, the side it brought in."""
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
                found.update(ratio=steps.figures(ratio), level=step["level"],
                             step=step["number"], keys=keys, positions=pair)
                break
        merge = sides.merge_of(found["commit"], self.settings.qt_history,
                               self.doc["settings"]["build"], self.doc["workload"])
        if merge:
            found["merge"] = merge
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


def program_hash(build):
    """sha256 of a build's program as linked, or None where it cannot be read."""
    try:
        with open(build.program, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    except (OSError, TypeError):
        return None
