"""The command line: which mode, which builds, which files; the work itself is
done by the other modules, and every text of the report comes from report.py."""

import argparse
import os
import shutil
import sys

from . import builds as buildlib
from . import calibration, callgrind, lock, outputs, report, results, session, signals
from . import workloads
from .runner import RunError, stop_all
from .signals import Interrupted

DEFAULT_REFERENCE = "qt6-x86_64"
# The run settings users can change, at the values a Plan starts from.
DEFAULTS = session.Plan()
DEFAULT_LAYOUTS = 4
DEFAULT_SESSIONS = 12
COMMANDS = ("run", "diff", "list", "calibrate")


def say(message):
    print("compare: " + message, file=sys.stderr, flush=True)


# Argument types: each names its option when it refuses a value (exit 2).
def whole(low, high=None):
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
        if value < low or (high is not None and value > high):
            bound = f"from {low} to {high}" if high is not None else f"at least {low}"
            raise argparse.ArgumentTypeError(f"{value} is out of range: {bound}")
        return value

    return parse


def positive(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"{text} is not a positive number")
    return value


def file_name(text):
    if not text:
        raise argparse.ArgumentTypeError("an empty file name")
    return os.path.abspath(text)


def chart_name(text):
    path = file_name(text)
    try:
        outputs.check_chart_name(path)
    except outputs.OutputError:
        raise argparse.ArgumentTypeError(
            f"{text}: charts are written as {' or '.join(outputs.CHART_FORMATS)}") from None
    return path


def build_keys(text):
    keys = [k.strip() for k in text.split(",") if k.strip()]
    if not keys:
        raise argparse.ArgumentTypeError(f"{text!r} names no build")
    return keys


def cpu_choice(text):
    if text == "none":
        return "none"
    cpu = whole(0)(text)
    if cpu not in os.sched_getaffinity(0):
        raise argparse.ArgumentTypeError(f"CPU {cpu} is not one this process may use")
    return cpu


def add_run_options(p):
    p.add_argument("--builds", type=build_keys, help="comma-separated keys of the builds to "
                   "compare (default: every build this machine can make)")
    p.add_argument("--reference", default=DEFAULT_REFERENCE,
                   help="key of the build the ratios are taken against (default %(default)s)")
    p.add_argument("--qt", action="append", default=[], metavar="PREFIX",
                   help="also compare a build against the Qt 5 or Qt 6 installed under PREFIX "
                   "(e.g. /opt/Qt/6.8.0/gcc_64); may be given more than once")
    p.add_argument("--cpu", type=cpu_choice, default=None,
                   help="CPU to pin every run to, or 'none' to leave the runs to the "
                   "scheduler (default: the least busy CPU over half a second)")
    p.add_argument("--layouts", type=whole(1, 64), default=DEFAULT_LAYOUTS,
                   help="code layout variants of each build, timed in turn (default "
                   "%(default)s; 1 times the plain program alone)")
    p.add_argument("--align", type=int, choices=(16, 32, 64, 128), default=buildlib.ALIGN_BYTES,
                   help="boundary in bytes that the builds align functions, loops and jumps "
                   "to (GCC; default %(default)s)")
    p.add_argument("--target", type=positive, default=DEFAULTS.target * 100, metavar="PERCENT",
                   help="stop once every ratio's 95 %% interval lies within ±PERCENT of it at "
                   "two checks in a row (default %(default)s)")
    p.add_argument("--min-rounds", type=whole(2), default=DEFAULTS.min_rounds,
                   help="rounds before the target is first checked (default %(default)s)")
    p.add_argument("--max-rounds", type=whole(2), default=DEFAULTS.max_rounds,
                   help="rounds at most, one run of every build each; an interval needs 2 "
                   "(default %(default)s)")
    p.add_argument("--max-seconds", type=positive, default=DEFAULTS.max_seconds,
                   help="stop the timing after about this many seconds (default: no limit)")
    p.add_argument("--warmup", type=whole(0), default=DEFAULTS.warmup,
                   help="discarded rounds before the timed ones (default %(default)s)")
    p.add_argument("--seed", type=int, help="seed of the random orders and argv[0] lengths")
    p.add_argument("--timeout", type=positive, default=DEFAULTS.timeout,
                   help="seconds to wait for one run's three lines (default %(default)s)")
    p.add_argument("--no-callgrind", action="store_true", help="skip the instruction counts")
    p.add_argument("--build-root", type=file_name,
                   default=os.path.join(buildlib.ROOT, "build", "compare"),
                   help="folder for the builds and the chart's data (default build/compare)")
    p.add_argument("--jobs", "-j", type=whole(1), default=min(8, os.cpu_count() or 2),
                   help="parallel compile jobs (default min(8, cores))")
    p.add_argument("--no-wait", action="store_true", help="when another comparison is using "
                   "the build folder, stop at once instead of waiting for it")


def parser():
    p = argparse.ArgumentParser(
        prog="compare.py",
        description="Builds qlistbench in several configurations, times the builds "
        "interleaved over several code layouts, and prints per workload and build its time, "
        "its ratio to a reference build with a 95 % interval and a verdict, and the exact "
        "instruction counts from one run of each Linux build under callgrind.",
        epilog="Commands: run (the default: compare.py [OPTIONS] is compare.py run [OPTIONS]), "
        "diff BEFORE AFTER, list, calibrate. Builds: qt6-x86_64, qt5-x86_64, qt6-i386, "
        "qt5-i386, qt5-win32, qt6-win32 (the last two under Wine, once "
        "scripts/build-qt-windows.sh has built Qt for Windows). Exit status: 0; 1 when a build "
        "that was asked for or could be made was not measured, or a file could not be written "
        "or read; 2 on a bad command line; 128 + N when stopped by signal N (what was measured "
        "is printed and saved first).")
    commands = p.add_subparsers(dest="command", metavar="COMMAND")

    run = commands.add_parser("run", help="build, time, count and report (the default)")
    add_run_options(run)
    run.add_argument("--control", action="store_true",
                     help="also time copies of the reference build's programs: an A/A control "
                     "whose ratio shows how far this machine's noise alone moves a ratio")
    run.add_argument("--json", type=file_name, metavar="FILE", help="write every run, the "
                     "summary, the instruction counts and what was compared to FILE")
    run.add_argument("--chart", type=chart_name, action="append", metavar="FILE",
                     help="chart file, .png or .svg; may be given more than once "
                     "(default build/compare/compare.png)")
    # Older spellings of the other commands.
    run.add_argument("--diff", nargs=2, type=file_name, metavar=("BEFORE", "AFTER"),
                     help=argparse.SUPPRESS)
    run.add_argument("--list-builds", action="store_true", help=argparse.SUPPRESS)

    diff = commands.add_parser("diff", help="compare two files saved by run --json")
    diff.add_argument("files", nargs=2, type=file_name, metavar="FILE")

    listing = commands.add_parser("list", help="list the builds and whether they can be made "
                                  "here")
    listing.add_argument("--qt", action="append", default=[], metavar="PREFIX")

    cal = commands.add_parser("calibrate", help="run several sessions with the A/A control and "
                              "tell how calibrated this machine's intervals are")
    add_run_options(cal)
    cal.add_argument("--sessions", type=whole(3), default=DEFAULT_SESSIONS,
                     help="sessions to run (default %(default)s)")
    cal.add_argument("--json", type=file_name, metavar="FILE",
                     help="write the calibration figures to FILE")
    cal.add_argument("--keep", type=file_name, metavar="FOLDER",
                     help="folder for the sessions' own files (default BUILD_ROOT/calibration)")
    cal.add_argument("--from", dest="saved", nargs="+", type=file_name, metavar="FILE",
                     help="compute the figures from sessions saved before, running nothing")
    return p


def arguments(argv):
    argv = list(sys.argv[1:] if argv is None else argv)
    if not argv or argv[0] not in COMMANDS + ("-h", "--help"):
        argv.insert(0, "run")
    p = parser()
    args = p.parse_args(argv)
    if args.command == "run" and args.diff:
        args.command, args.files = "diff", args.diff
    elif args.command == "run" and args.list_builds:
        args.command = "list"
    if args.command in ("run", "calibrate"):
        if args.max_rounds < args.min_rounds:
            p.error("--max-rounds must be at least --min-rounds")
        args.chart = getattr(args, "chart", None) or []
        paths = ([args.json] if args.json else []) + args.chart
        if len(set(paths)) < len(paths):
            p.error("--json and --chart must name different files")
    return args, p


def preflight(args):
    """Every output path checked before any work: a run must not be lost to a
    file that cannot be written at its end."""
    os.makedirs(args.build_root, exist_ok=True)
    if args.command == "run" and not args.chart:
        args.chart = [os.path.join(args.build_root, "compare.png")]
    checks = [(args.json, "--json")] + [(c, "--chart") for c in args.chart]
    for path, option in checks:
        if path:
            outputs.check_path(path, option)


def candidates_of(args):
    """Every build this command could compare: the standard ones, then --qt's."""
    return buildlib.standard_builds() + [buildlib.qt_prefix_build(q) for q in args.qt]


def choose(args, p):
    """(builds to compare, keys whose loss is an error)."""
    candidates = candidates_of(args)
    known = ", ".join(b.key for b in candidates)
    if args.reference not in {b.key for b in candidates}:
        p.error(f"--reference: unknown build {args.reference!r}; known: {known}")
    asked = {candidates[-1 - i].key for i in range(len(args.qt))}
    if args.builds:
        keys = list(args.builds)
        keys += [b.key for b in candidates if b.key in asked and b.key not in keys]
        asked |= set(keys)
    else:
        keys = [b.key for b in candidates]
    if args.reference not in keys:
        keys.insert(0, args.reference)
    keys = list(dict.fromkeys(keys))
    asked.add(args.reference)
    try:
        chosen = buildlib.select(candidates, keys)
    except KeyError as error:
        p.error(f"--builds: unknown build {error}; known: {known}")
    # Without --builds, a build that can be made here is asked for all the same.
    asked |= {b.key for b in chosen if b.skip_reason is None}
    return chosen, asked


def make(chosen, args):
    """Compiles what can be made here; returns (built, {key: reason skipped})."""
    built, skipped = [], {}
    pads = buildlib.layout_pads(args.layouts)
    for build in chosen:
        reason = build.skip_reason
        if reason is None:
            where = buildlib.shown(os.path.join(args.build_root, build.key))
            say(f"building {build.label} ({len(pads)} layouts) in {where}")
            reason = buildlib.compile_build(build, args.build_root, args.jobs, pads, args.align)
        if reason:
            say(f"skipping {build.label}: {reason}")
            skipped[build.key] = reason
        else:
            built.append(build)
    return built, skipped


def count_instructions(measured, args):
    instructions = {}
    have_valgrind = shutil.which("valgrind") is not None
    for build in measured:
        if build.copy_of in instructions:
            # The same program, which counts the same.
            instructions[build.key] = dict(instructions[build.copy_of])
        elif not build.under_valgrind:
            instructions[build.key] = {"skipped": "valgrind cannot run a Windows program"}
        elif args.no_callgrind:
            instructions[build.key] = {"skipped": "--no-callgrind"}
        elif not have_valgrind:
            instructions[build.key] = {"skipped": "valgrind not found (Debian: valgrind)"}
        else:
            say(f"counting instructions of {build.label} under callgrind")
            try:
                counts = callgrind.count(build.program, build.build_dir, args.timeout * 10)
                instructions[build.key] = {"repetitions": workloads.REPETITIONS,
                                           "counts": counts}
            except (OSError, RunError) as error:
                say(f"callgrind run of {build.label} failed: {error}")
                instructions[build.key] = {"skipped": f"callgrind run failed: {error}"}
    return instructions


def pinning(args):
    if args.cpu == "none":
        return None, "runs not pinned"
    cpu = args.cpu if args.cpu is not None else session.idlest_cpu(os.sched_getaffinity(0))
    return cpu, f"runs pinned to CPU {cpu}"


def plan_of(args, cpu, seed):
    return session.Plan(cpu=cpu, warmup=args.warmup, min_rounds=args.min_rounds,
                        max_rounds=args.max_rounds, max_seconds=args.max_seconds,
                        target=args.target / 100, timeout=args.timeout, seed=seed)


def settings_of(args, cpu, pin_text, seed):
    return {"pinning": pin_text, "cpu": cpu, "warmup": args.warmup, "layouts": args.layouts,
            "align_bytes": args.align,
            "min_rounds": args.min_rounds, "max_rounds": args.max_rounds,
            "max_seconds": args.max_seconds, "target_percent": args.target, "seed": seed,
            "argv0_padding": DEFAULTS.argv0_padding}


def one_session(built, args, skipped, seed=None):
    """Times the built programs once and counts their instructions: the saved
    document, and the signal that cut it short or None."""
    cpu, pin_text = pinning(args)
    plan = plan_of(args, cpu, seed)
    say(f"timing {', '.join(b.label for b in built)} interleaved; {pin_text}")
    with session.wine_servers(built, args.timeout):
        outcome = session.measure(built, args.reference, plan)
    say(f"{outcome.rounds} rounds in {outcome.seconds:.0f} s: {outcome.stopped_because}")
    skipped = dict(skipped, **outcome.failures)
    if args.reference not in outcome.means or \
            not outcome.means[args.reference][workloads.NAMES[0]]:
        return None, outcome.interrupted
    measured = [b for b in built if b.key in outcome.means]
    interrupted = outcome.interrupted
    instructions = {}
    if interrupted is None:
        try:
            instructions = count_instructions(measured, args)
        except Interrupted as signal:
            interrupted = signal.name
            outcome.stopped_because += f"; interrupted by {signal.name} while counting"
    if interrupted:
        for build in measured:
            instructions.setdefault(build.key, {"skipped": f"interrupted by {interrupted}"})
    outcome.interrupted = interrupted
    doc = results.document(measured, outcome, args.reference, instructions, skipped,
                           settings_of(args, cpu, pin_text, seed))
    return doc, interrupted


def prepare(args, p, control):
    """Chooses and compiles the builds and places their programs."""
    chosen, asked = choose(args, p)
    built, skipped = make(chosen, args)
    if control and any(b.key == args.reference for b in built):
        built.append(buildlib.control_copy(next(b for b in built if b.key == args.reference)))
        chosen.append(built[-1])
        asked.add(built[-1].key)
    buildlib.place_programs(built, args.build_root)
    return chosen, asked, built, skipped


def exit_status(doc, asked, interrupted):
    if interrupted:
        return signals.status(interrupted)
    lost = sorted(k for k in asked if doc is None or k not in doc["builds"])
    if lost:
        say("asked for but not measured: " + ", ".join(lost))
        return 1
    return 0


def run(args, p):
    chosen, asked, built, skipped = prepare(args, p, args.control)
    if args.reference not in {b.key for b in built}:
        say(f"the reference build {args.reference} could not be made; nothing to compare")
        return 1
    doc, interrupted = one_session(built, args, skipped, args.seed)
    if doc is None:
        say(f"the reference build {args.reference} was not measured; nothing to report")
        return signals.status(interrupted) if interrupted else 1
    labels = {b.key: b.label for b in chosen}
    order = list(doc["builds"])
    try:
        # A signal now waits until the report is printed and saved.
        with signals.deferred():
            print(report.session_report(doc, labels, order), flush=True)
            ok = write_outputs(doc, labels, order, args)
    except Interrupted as signal:
        say(f"interrupted by {signal.name} after the results were reported")
        return signal.status
    status = exit_status(doc, asked, interrupted)
    return status if status or ok else 1


def write_outputs(doc, labels, order, args):
    """The saved file first (it is what a lost run cannot be made again from),
    then the charts; each failure is a line, and the rest is still written."""
    ok = True
    if args.json:
        try:
            results.save(doc, args.json)
            say(f"results written to {args.json}")
        except outputs.OutputError as error:
            say(f"results not saved: {error}")
            ok = False
    title = report.chart_title(labels, doc["reference"])
    for chart in args.chart:
        problem = report.write_chart(doc["summary"], order, labels, args.build_root, chart,
                                     title)
        if problem:
            say(f"no chart {chart}: {problem}")
            ok = False
        else:
            say(f"chart written to {buildlib.shown(chart)}")
    return ok


def diff(args):
    try:
        before, after = (results.load(path) for path in args.files)
    except (OSError, ValueError) as error:
        say(f"cannot read the saved results: {error}")
        return 1
    labels = {key: build.get("label", key) for doc in (before, after)
              for key, build in doc["builds"].items()}
    rows = [vars(row) for row in results.diff_rows(before, after)]
    only_before, only_after = results.unmatched(before, after)
    if not rows:
        say(f"{args.files[0]} and {args.files[1]} have no build in common: "
            f"{', '.join(before['builds'])} against {', '.join(after['builds'])}")
        return 1
    print(report.diff_report(args.files, before, after, rows, labels))
    for line in report.only_in(only_before, only_after, labels):
        print(line)
    return 0


def list_builds(args):
    print(report.build_list(candidates_of(args)))
    return 0


def calibrate(args, p):
    if args.saved:
        docs = []
        for path in args.saved:
            try:
                docs.append(results.load(path))
            except (OSError, ValueError) as error:
                say(f"cannot read the saved results: {error}")
                return 1
        return report_calibration(docs, args.saved, args, interrupted=None)
    folder = args.keep or os.path.join(args.build_root, "calibration")
    os.makedirs(folder, exist_ok=True)
    chosen, asked, built, skipped = prepare(args, p, control=True)
    if args.reference not in {b.key for b in built}:
        say(f"the reference build {args.reference} could not be made; nothing to calibrate")
        return 1
    docs, paths, interrupted = [], [], None
    for number in range(1, args.sessions + 1):
        say(f"calibration session {number} of {args.sessions}")
        seed = None if args.seed is None else args.seed + number
        doc, interrupted = one_session(built, args, skipped, seed)
        if doc is not None and not interrupted:
            path = os.path.join(folder, f"session-{number:02d}.json")
            try:
                with signals.deferred():
                    results.save(doc, path)
            except outputs.OutputError as error:
                say(f"session not saved: {error}")
                return 1
            except Interrupted as signal:
                interrupted = signal.name
            docs.append(doc)
            paths.append(path)
        if interrupted:
            break
    return report_calibration(docs, paths, args, interrupted)


def report_calibration(docs, paths, args, interrupted):
    if len(docs) < 3:
        say(f"{len(docs)} whole sessions; the calibration figures need at least 3")
        return signals.status(interrupted) if interrupted else 1
    try:
        found = calibration.of_sessions(docs)
    except ValueError as error:
        say(f"no calibration figures: {error}")
        return 1
    print(report.calibration_report(found, interrupted))
    if args.json:
        try:
            results.save(calibration.as_json(found, paths), args.json)
            say(f"calibration written to {args.json}")
        except outputs.OutputError as error:
            say(f"calibration not saved: {error}")
            return 1
    return signals.status(interrupted) if interrupted else 0


def main(argv=None):
    args, p = arguments(argv)
    if args.command == "diff":
        return diff(args)
    if args.command == "list":
        return list_builds(args)
    with signals.raised_as_exception():
        try:
            preflight(args)
            with lock.held(args.build_root, wait=not args.no_wait,
                           on_wait=lambda path: say(f"another comparison is using "
                                                    f"{buildlib.shown(args.build_root)}; "
                                                    "waiting for it (--no-wait to stop "
                                                    "instead)")):
                return run(args, p) if args.command == "run" else calibrate(args, p)
        except outputs.OutputError as error:
            say(str(error))
            return 2
        except lock.Busy:
            say(f"another comparison is using {buildlib.shown(args.build_root)} (--no-wait)")
            return 1
        except Interrupted as signal:
            say(f"interrupted by {signal.name} before anything was measured")
            return signal.status
        finally:
            stop_all()
