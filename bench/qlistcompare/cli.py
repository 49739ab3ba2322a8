"""The commands: each parses nothing itself (options.py does), checks the
outputs, takes the build root's lock, hands the work to the pipeline and the
text to the report, and turns what went wrong into one line and an exit
status."""

import os
import sys

from .making import buildroot, lock, machine
from .texts import calibration_report, diff_report
from .files import outputs
from .commands import pipeline
from .files import profiles
from .texts import report
from .making import signals
from .options import arguments
from .making.paths import shown
from .making.runner import stop_all
from .making.signals import Interrupted

COULD_NOT_PRINT = 1


def say(message):
    """One line on standard error; a closed or broken stream costs only the line."""
    try:
        print("compare: " + message, file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass


def silence_stdout():
    """Points standard output at /dev/null, so that the interpreter's own last
    flush fails no more."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


def show(text):
    """Prints `text`; whether it could be. A reader gone, a full disk or a
    closed terminal costs the text, never what was saved before."""
    try:
        print(text, flush=True)
        return True
    except (OSError, ValueError) as error:
        silence_stdout()
        say(f"the report could not be printed: {getattr(error, 'strerror', None) or error}")
        return False


def tolerant_streams():
    """A terminal that cannot encode a character (µ, –) gets a stand-in for it."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.reconfigure(errors="replace")
        except (AttributeError, ValueError, OSError):
            pass


def preflight(args):
    """Every output path checked before any work: a run must not be lost to a
    file that cannot be written at its end."""
    buildroot.claim(args.build_root)
    if args.command == "run" and not args.chart:
        args.chart = [os.path.join(args.build_root, "compare.png")]
    checks = [(args.json, "--json")] + [(c, "--chart") for c in args.chart]
    for path, option in checks:
        if path:
            outputs.check_path(path, option)
    named = [os.path.realpath(path) for path, _ in checks if path]
    if len(set(named)) < len(named):
        raise outputs.OutputError("--json and --chart name the same file (through a link)")
    for path in named:
        inside = os.path.relpath(path, os.path.realpath(args.build_root))
        if not inside.startswith("..") and (os.sep in inside or inside.startswith(".")):
            raise outputs.OutputError(f"{path}: inside the build root's own files; save it "
                                      "elsewhere or directly in the build root")
    keep = getattr(args, "keep", None)
    if args.command == "calibrate" and keep and not getattr(args, "saved", None):
        os.makedirs(keep, exist_ok=True)
        outputs.check_path(os.path.join(keep, "session-01.json"), "--keep")
    check_profile(args)


def check_profile(args):
    """The profile that run reads must be one; the one that calibrate writes
    must not replace a file that is not one."""
    if args.command == "run" and args.profile:
        try:
            profiles.load(args.profile)
        except profiles.Unreadable as error:
            raise outputs.OutputError(f"--profile: cannot be read: {error}") from None
    if args.command == "calibrate" and not args.saved:
        path = args.profile or profiles.default_path(machine.machine_part())
        profiles.check_target(path, make_folder=not args.profile)


def exit_status(doc, asked, interrupted):
    if interrupted:
        return signals.status(interrupted)
    dropped = doc["settings"].get("dropped") or {}
    if doc["reference"] in dropped:
        say(f"the reference build failed and ended the session: {dropped[doc['reference']]}")
        return 1
    lost = pipeline.lost_builds(doc, asked)
    if lost:
        say("asked for but not measured: " + ", ".join(lost))
        return 1
    return 0


def cmd_run(args, catalogue):
    made = pipeline.prepare(args, catalogue, args.control, say)
    if args.reference not in {b.key for b in made.built}:
        say(f"the reference build {args.reference} could not be made; nothing to compare")
        return 1
    labels = made.labels
    # Saved before it is printed: a terminal or pipe that fails costs the text only.
    doc, saved, interrupted = pipeline.one_session(
        made, args, args.seed, say, keep=lambda doc: pipeline.save(doc, labels, args, say))
    if doc is None:
        say(f"the reference build {args.reference} was not measured; nothing to report")
        return signals.status(interrupted) if interrupted else 1
    try:
        printed = show(report.session_report(doc, labels, list(doc["builds"])))
    except Interrupted as signal:
        say(f"interrupted by {signal.name} after the results were saved")
        return signal.status
    status = exit_status(doc, made.asked, interrupted)
    return status or (0 if saved and printed else 1)


def cmd_diff(args):
    try:
        found = pipeline.diff(args.files, args.profile)
    except profiles.Unreadable as error:
        say(f"cannot read the calibration profile: {error}")
        return 1
    except (OSError, ValueError) as error:
        say(f"cannot read the saved results: {error}")
        return 1
    if not found.rows:
        say(f"{args.files[0]} and {args.files[1]} have no build in common: "
            f"{', '.join(found.before['builds'])} against {', '.join(found.after['builds'])}")
        return 1
    text = "\n".join([diff_report.diff_report(args.files, found.before, found.after, found.rows,
                                              found.labels, found.coverage, found.slower)]
                     + diff_report.only_in(found.only_before, found.only_after, found.labels))
    return 0 if show(text) else COULD_NOT_PRINT


def cmd_list(args, catalogue):
    candidates, _ = catalogue.candidates(args.qt)
    text = report.build_list(candidates, *pipeline.axis_choices())
    return 0 if show(text) else COULD_NOT_PRINT


def cmd_calibrate(args, catalogue):
    if args.saved:
        try:
            docs = pipeline.load_sessions(args.saved)
        except (OSError, ValueError) as error:
            say(f"cannot read the saved results: {error}")
            return 1
        return report_calibration(docs, args.saved, args, interrupted=None)
    folder = args.keep or os.path.join(args.build_root, "calibration")
    os.makedirs(folder, exist_ok=True)
    made = pipeline.prepare(args, catalogue, True, say)
    if args.reference not in {b.key for b in made.built}:
        say(f"the reference build {args.reference} could not be made; nothing to calibrate")
        return 1
    done = pipeline.calibration_sessions(made, args, folder, say)
    if done.failed:
        say(done.failed)
        return 1
    return report_calibration(done.docs, done.paths, args, done.interrupted)


def report_calibration(docs, paths, args, interrupted):
    if len(docs) < 3:
        say(f"{len(docs)} whole sessions; the calibration figures need at least 3")
        return signals.status(interrupted) if interrupted else 1
    try:
        # A live calibration's sessions share one folder: they are judged as they ran.
        found = pipeline.saved_figures(docs, paths)
    except ValueError as error:
        say(f"no calibration figures: {error}")
        return 1
    saved = True
    if args.json:
        try:
            pipeline.save_calibration(found, paths, args.json)
            say(f"calibration written to {args.json}")
        except outputs.OutputError as error:
            say(f"calibration not saved: {error}")
            saved = False
    saved = write_profile(found, docs, paths, args) and saved
    printed = show(calibration_report.calibration_report(found, interrupted))
    if interrupted:
        return signals.status(interrupted)
    return 0 if saved and printed else 1


def write_profile(found, docs, paths, args):
    """Writes the machine's profile from the sessions; whether it was written."""
    path, problem = pipeline.profile_path(docs, args.profile)
    if problem:
        say(f"no calibration profile written: {problem}")
        return False
    try:
        pipeline.save_profile(found, docs, paths, path, make_folder=not args.profile)
    except (profiles.ProfileError, outputs.OutputError, OSError) as error:
        say(f"calibration profile not saved: {getattr(error, 'strerror', None) or error}")
        return False
    say(f"calibration profile written to {path}")
    return True


def with_build_root(args, command):
    """Runs `command` with the outputs checked and the build root's lock held;
    every signal, lock and output failure becomes a line and a status."""
    with signals.raised_as_exception():
        try:
            preflight(args)
            with lock.held(args.build_root, wait=not args.no_wait,
                           on_wait=lambda path: say(f"another comparison is using "
                                                    f"{shown(args.build_root)}; waiting for "
                                                    "it (--no-wait to stop instead)")):
                return command()
        except (outputs.OutputError, buildroot.Refused, profiles.ProfileError) as error:
            say(str(error))
            return 2
        except lock.Busy:
            say(f"another comparison is using {shown(args.build_root)} (--no-wait)")
            return 1
        except Interrupted as signal:
            say(f"interrupted by {signal.name} before anything was measured")
            return signal.status
        except OSError as error:
            # A folder that cannot be made or written, a program that cannot be started.
            where = f" ({error.filename})" if error.filename else ""
            say(f"cannot go on: {error.strerror or error}{where}")
            return 1
        finally:
            stop_all()


def main(argv=None, catalogue=None):
    """The exit status of one command; `catalogue` says which builds exist and
    how they are made (stand-ins in the tests)."""
    tolerant_streams()
    catalogue = catalogue or pipeline.Catalogue()
    try:
        args, p = arguments(argv)
    except OSError:
        # --help into a pipe whose reader has gone.
        silence_stdout()
        return COULD_NOT_PRINT
    if args.command == "diff":
        return cmd_diff(args)
    if args.command == "list":
        return cmd_list(args, catalogue)
    if args.command == "calibrate" and args.saved:
        # Figures from saved files: nothing is built, so no build root is needed.
        return cmd_calibrate(args, catalogue)
    run = cmd_run if args.command == "run" else cmd_calibrate
    try:
        return with_build_root(args, lambda: run(args, catalogue))
    except pipeline.ChoiceError as error:
        p.error(str(error))
