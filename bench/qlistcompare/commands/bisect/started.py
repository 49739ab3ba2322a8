"""Where a bisection starts: a new one, its range listed from git, or one
read back from --resume, its session options, keys and every decision
checked against what its file holds."""

import dataclasses
import os

from ...building import revisions
from ...files import bisections, store
from ...processes.paths import shown
from . import steps

# The session options a bisection's steps are timed with: a resumed one
# goes on with those it started with. (Settings field, option)
SESSION_OPTIONS = (("rounds", "--rounds"), ("placements_per_block", "--placements"),
                   ("align", "--align"), ("warmup", "--warmup"),
                   ("max_seconds", "--max-seconds"), ("timeout", "--timeout"),
                   ("seed", "--seed"), ("cpu", "--cpu"), ("callgrind", "--no-callgrind"),
                   ("store", "--store"), ("no_store", "--no-store"))


class Refused(Exception):
    """A bisection that cannot start as asked, in one line; its status."""

    def __init__(self, text, status=1):
        super().__init__(text)
        self.status = status


def started(settings, say):
    """(the settings, the bisection document to go on with): read from
    --resume, or new, its range listed from git."""
    if settings.resume:
        return resumed(settings, say)
    refuse_another(settings.json)
    good, bad = settings.revisions
    try:
        commit, commits = revisions.first_parent_range(good, bad, settings.qt_history)
    except revisions.RevisionError as error:
        # A revision that names no commit is a bad command line, as for run.
        raise Refused(f"bisect: {error}", 2) from None
    if not all(bisections.is_commit(c) for c in [commit] + [c for c, _ in commits]):
        raise Refused("bisect: git named a commit that is not a hash")
    asked = {"good": good, "bad": bad, "build": settings.builds[0],
             "qt_source": settings.qt_history, "workload": settings.workload,
             "error_rate": settings.error_rate, "session": session_options(settings)}
    doc = bisections.document(asked, commit, commits)
    return with_ends(settings, doc), doc


def refuse_another(path):
    """A new bisection does not replace the file of another, which may be
    one stopped half way that --resume would go on with."""
    if os.path.isfile(path) and bisections.is_bisection(path):
        raise Refused(f"bisect: {shown(path)} holds another bisection; go on with it with "
                      f"--resume {shown(path)}, or name another --json", 2)


def session_options(settings):
    """The session options as the file keeps them: a store's password is not kept."""
    found = {name: getattr(settings, name) for name, _ in SESSION_OPTIONS}
    found["store"] = store.masked(found["store"]) if found["store"] else None
    return found


def resumed(settings, say):
    try:
        doc = bisections.load(settings.resume)
    except OSError as error:
        raise Refused(f"bisect --resume {shown(settings.resume)}: "
                      f"{error.strerror or error}") from None
    except ValueError as error:
        raise Refused(f"bisect --resume: {error}") from None
    asked = doc["settings"]
    settings = dataclasses.replace(
        settings, builds=(asked["build"],),
        revisions=(doc["good"], doc["commits"][-1]["commit"]),
        qt_history=asked.get("qt_source"), workload=asked.get("workload"),
        error_rate=asked["error_rate"])
    problem = steps_problem(settings, doc)
    if problem:
        raise Refused(f"bisect --resume {shown(settings.resume)}: {problem}; it is not "
                      "gone on with")
    settings = with_session_options(settings, asked.get("session"), say)
    return with_ends(settings, doc), doc


def with_session_options(settings, saved, say):
    """The settings with the session options the bisection started with; one
    line names those this command line asked otherwise, which are not used."""
    if saved is None:
        # A file saved before they were kept: this command line's are used.
        say("bisect --resume: its file keeps no session options; this command line's are "
            "used", hold=False)
        return settings
    saved = dict(saved)
    if saved["store"] and store.MASK in saved["store"]:
        if not settings.store or store.masked(settings.store) != saved["store"]:
            raise Refused(f"bisect --resume: name its store again with --store "
                          f"{saved['store']} (its password is not kept)", 2)
        saved["store"] = settings.store
    changed = [option_text(option, name, saved[name], getattr(settings, name))
               for name, option in SESSION_OPTIONS if saved[name] != getattr(settings, name)]
    if changed:
        say("bisect --resume: its steps go on timed as it started, " + "; ".join(changed),
            hold=False)
    return dataclasses.replace(settings, **saved)


def option_text(option, name, saved, given):
    def said(value):
        if name == "store":
            return f"--store {store.masked(value)}" if value else "the default store"
        if name == "callgrind":
            return "the instructions counted" if value else option
        if name == "no_store":
            return option if value else "each session kept in the store"
        return f"{option} {value}" if value is not None else f"{option} as by default"
    return f"{said(saved)} (not {said(given)})"


def steps_problem(settings, doc):
    """What makes the saved steps unlike what this tool would have saved, or
    None: each step's builds are those of its commits, its error its share
    of the error rate, and its figures and decision what its session says."""
    build, commits = doc["settings"]["build"], len(doc["commits"])
    workload = settings.workload
    for step in doc["steps"]:
        number = step["number"]
        if step["keys"] != [steps.key_of(settings, build, c) for c in step["commits"]]:
            return f"step {number}'s builds are not those of its commits"
        error = steps.step_error(commits, number, settings.error_rate)
        if abs(step["error"] - error) > 1e-12 * error:
            return f"step {number}'s error is not its share of the error rate"
        try:
            found = steps.judged(step["candidate"], step["keys"], step["session"],
                                 workload, error)
        except (KeyError, ValueError, TypeError, ZeroDivisionError):
            return f"step {number}'s session cannot be judged"
        if not steps.same_figures({k: step.get(k) for k in found}, found):
            return f"step {number}'s figures or decision are not what its session says"
        if step["candidate"] is None and not workload:
            workload = steps.most_moved(found["ratios"]["ends"])
    return None


def with_ends(settings, doc):
    """The settings whose builds are the range's two ends, as the checks
    before any work read them."""
    ends = [doc["good"], doc["commits"][-1]["commit"]]
    keys = [steps.key_of(settings, doc["settings"]["build"], c) for c in ends]
    return dataclasses.replace(settings, builds=tuple(keys), reference=keys[0],
                               reference_given=True, along={},
                               qt_sources=steps.sources_of(settings, ends))
