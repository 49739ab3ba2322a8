"""`calibrate`: several sessions of the same builds with the A/A control, each
saved as it ends, or sessions saved before (--from); their figures, and this
machine's profile, which `run` and `diff` read."""

import argparse
import os
import time
from dataclasses import dataclass, field

from .. import options, workspace
from ..building import checks, choice
from ..console import say, show, shown
from ..figures import analysis, calibration
from ..files import outputs, profiles, results
from ..model import defaults
from ..processes import signals
from ..processes.progress import clock
from ..processes.signals import Interrupted
from ..settings import Settings
from ..texts import calibration_report
from .run import one_session

NAME = "calibrate"
HELP = ("run several sessions with the A/A control and tell how calibrated this machine's "
        "intervals are")
DESCRIPTION = (
    "Runs --sessions default sessions (12) of the builds with the A/A control, one after the "
    "other, each kept in its file and in the results store, then tells whether their intervals "
    "hold between them and writes this machine's profile. Each session times as a run does "
    "(about half a minute for two builds and the copy on a 15-core machine, after building "
    "them), so the whole takes 6 minutes or more. It is the quick way to fill the store: run "
    "and diff widen their intervals by the spread of this machine's stored sessions once the "
    "store holds six of a pair, whether calibrate or run kept them. --from judges sessions "
    "saved before and runs nothing.")
SYNOPSIS = "calibrate"


def add_arguments(p):
    options.add_run_options(p, counted=False)
    p.add_argument("--sessions", type=options.whole(3), default=defaults.SESSIONS,
                   help="sessions to run (default %(default)s)")
    p.add_argument("--json", type=options.file_name, metavar="FILE",
                   help="write the calibration figures to FILE")
    p.add_argument("--profile", type=options.file_name, metavar="FILE",
                   help="write this machine's calibration profile, which run and diff read, "
                   f"to FILE (default {options.PROFILE_HOME}); a file there that is not a "
                   "profile is not replaced")
    p.add_argument("--keep", type=options.file_name, metavar="FOLDER",
                   help="folder for the sessions' own files (default BUILD_ROOT/calibration)")
    p.add_argument("--from", dest="saved", nargs="+", type=options.file_name, metavar="FILE",
                   help="compute the figures from sessions saved before, running nothing")
    # The figures are of times alone: counting every session's instructions
    # would add minutes and tell the calibration nothing.
    p.add_argument("--callgrind", action="store_true",
                   help="also count each session's instructions under callgrind (default: not)")
    # What that default was asked with before; taken, and nothing to do.
    p.add_argument("--no-callgrind", action="store_true", help=argparse.SUPPRESS)
    options.add_store(p)


def settings(args):
    real = [os.path.realpath(path) for path in args.saved or ()]
    twice = next((path for path, r in zip(args.saved or (), real) if real.count(r) > 1), None)
    if twice:
        raise options.Refused(f"--from: {twice} is named more than once; each file is one "
                              "session")
    fields = dict(options.run_fields(args), callgrind=args.callgrind)
    return Settings(NAME, **fields, sessions=args.sessions, json=args.json,
                    profile=args.profile, keep=args.keep,
                    saved=options.tuple_or_none(args.saved), **options.store_fields(args))


def main(settings, catalogue):
    if settings.saved:
        # Figures from saved files: nothing is built, so no build root is needed.
        return from_saved(settings)
    return workspace.building(settings, catalogue, calibrate)


def from_saved(settings):
    """The exit status of `calibrate --from`."""
    if workspace.outputs_refused(settings):
        return 2
    try:
        docs = load_sessions(settings.saved)
    except (OSError, ValueError) as error:
        say(f"cannot read the saved results: {error}")
        return 1
    copy = results.first_copy(docs, settings.saved)
    if copy:
        # Copies of one session would count as sessions that agree.
        say(f"--from: {copy[1]} is a copy of {copy[0]}: each file must be a session of its own")
        return 2
    return report(docs, settings.saved, settings, interrupted=None)


def calibrate(settings, catalogue):
    """The exit status of `calibrate`, its sessions run here."""
    folder = workspace.kept_folder(settings)
    made = choice.prepare(settings, catalogue, True, say)
    checks.name_worktree(made, settings)
    if settings.reference not in {b.key for b in made.built}:
        say(f"the reference build {settings.reference} could not be made; nothing to calibrate")
        return 1
    done = sessions(made, settings, folder, say)
    if done.failed:
        say(done.failed)
        return 1
    # A session the store did not keep is in its file: the figures still come.
    return report(done.docs, done.paths, settings, done.interrupted) or int(done.not_stored)


@dataclass
class Calibration:
    docs: list = field(default_factory=list)
    paths: list = field(default_factory=list)
    interrupted: str = None
    failed: str = None  # why a session could not be saved
    not_stored: bool = False  # a whole session that the store did not keep


def sessions(prepared, settings, folder, say):
    """Runs the calibration sessions, saving each whole one in `folder`; stops
    at the first signal or failed save, keeping the sessions saved until then."""
    done = Calibration()
    began = time.monotonic()
    try:
        for number in range(1, settings.sessions + 1):
            say(session_line(number, settings.sessions, time.monotonic() - began))
            seed = None if settings.seed is None else settings.seed + number
            path = os.path.join(folder, f"session-{number:02d}.json")

            def keep(doc, path=path):
                # An interrupted session is no calibration sample, but what it
                # measured is saved beside the whole ones, for run's reports.
                if doc["settings"]["interrupted"]:
                    cut = interrupted_path(path)
                    results.save(doc, cut)
                    say(f"session cut short: what it measured is saved as {cut}")
                    return False
                results.save(doc, path)
                if not workspace.keep_in_store(settings, doc, say):
                    done.not_stored = True
                return True

            doc, kept, done.interrupted = one_session(prepared, settings, seed, say, keep)
            if kept:
                done.docs.append(doc)
                done.paths.append(path)
            if done.interrupted:
                break
    except outputs.OutputError as error:
        done.failed = f"session not saved: {error}"
    except Interrupted as signal:
        done.interrupted = signal.name
    return done


def session_line(number, sessions, elapsed):
    """Which session starts, the time so far and, at the pace of the sessions
    done, the time the calibration has left."""
    line = f"calibration session {number} of {sessions}"
    if number > 1:
        left = elapsed / (number - 1) * (sessions - number + 1)
        line += f", {clock(elapsed)} so far, about {clock(left)} left"
    return line


def interrupted_path(path):
    """Where a session cut short is saved: beside the whole ones, under a name
    that a glob of theirs (session-*.json) leaves out."""
    folder, name = os.path.split(path)
    return os.path.join(folder, "interrupted-" + name[len("session-"):])


def report(docs, paths, settings, interrupted):
    """Figures, saved file, profile and report of whole sessions: the exit status."""
    if len(docs) < 3:
        say(f"{len(docs)} whole sessions; the calibration figures need at least 3")
        return signals.status(interrupted) if interrupted else 1
    try:
        # A live calibration's sessions share one folder: they are judged as they ran.
        figures = saved_figures(docs, paths)
    except ValueError as error:
        say(f"no calibration figures: {error}")
        return 1
    saved = True
    if settings.json:
        saved, line = results.save_or_rescue(
            calibration.as_json(figures, paths), settings.json, "calibration",
            check=lambda: workspace.check_again(settings, settings.json))
        say(line)
    saved = write_profile(figures, docs, paths, settings) and saved
    printed = show(shown(calibration_report.calibration_report(figures, interrupted)))
    if interrupted:
        return signals.status(interrupted)
    return 0 if saved and printed else 1


def load_sessions(paths):
    """The saved sessions; OSError or ResultsError at the first that cannot be read."""
    return [results.load(path) for path in paths]


def calibration_figures(docs, held_out=0, as_ran=None):
    """The calibration figures of whole sessions, with their one-line summary
    and the rows that print other than they measured (given the sessions'
    rows `as_ran` too, ratios a profile moved); ValueError when there are
    none."""
    figures = calibration.of_sessions(docs)
    figures.held_out = held_out
    figures.misses = calibration.measured_misses(docs, as_ran)
    figures.text = calibration_report.calibration_summary(figures)
    return figures


def saved_figures(docs, paths):
    """The calibration figures of saved sessions, each set of them judged
    with a profile of the others (`held_out_sets`), so that the figures say
    how a profile's intervals hold on sessions it did not see; below 4
    sessions, as they ran."""
    sets = held_out_sets(paths)
    as_ran = calibration.as_ran_docs(docs)
    if len(sets) < 2:
        return calibration_figures(as_ran)
    judged = list(as_ran)
    for mine in sets:
        others = [doc for number, doc in enumerate(docs) if number not in mine]
        profile = {"reference": docs[0]["reference"], "sessions": len(others),
                   "builds": calibration.machine_variances(others)}
        for number in mine:
            judged[number] = analysis.judged_again(docs[number], profile)
    return calibration_figures(judged, len(sets), as_ran)


def held_out_sets(paths):
    """The positions of the paths by folder, where there are two folders or
    more (sets, as calibrate --keep writes them) and each holds at least 3
    sessions; else each session alone, where the others are 3 or more."""
    found = {}
    for number, path in enumerate(paths):
        found.setdefault(os.path.dirname(os.path.abspath(path)), set()).add(number)
    sets = list(found.values())
    if len(sets) >= 2 and all(len(s) >= 3 for s in sets):
        return sets
    return [{number} for number in range(len(paths))] if len(paths) >= 4 else []


def write_profile(figures, docs, paths, settings):
    """Writes the machine's profile from the sessions; whether it was written."""
    path, problem = profile_path(docs, settings.profile)
    if problem:
        say(f"no calibration profile written: {problem}")
        return False
    try:
        save_profile(figures, docs, paths, path, make_folder=not settings.profile)
    except (profiles.ProfileError, outputs.OutputError, OSError) as error:
        say(f"calibration profile not saved: {getattr(error, 'strerror', None) or error}")
        return False
    say(f"calibration profile written to {path}")
    return True


def profile_path(docs, option):
    """(where the sessions' profile goes: `option`, or their machine's default
    path, None when they name no one machine; why not)."""
    part, problem = profiles.sessions_machine(docs)
    if option:
        return option, problem
    return (profiles.default_path(part) if part else None), problem


def save_profile(figures, docs, paths, path, make_folder=False):
    """Writes the machine's profile from the sessions and their figures at
    `path` (`make_folder`: the default one's folder too); ProfileError,
    OutputError or ValueError (sessions of no one machine) when it cannot."""
    part, problem = profiles.sessions_machine(docs)
    if problem:
        raise ValueError(problem)
    profile = profiles.make(figures, calibration.summary(figures), docs, paths,
                            calibration.machine_variances(docs), part)
    profiles.save(profile, path, make_folder)
    return profile
