"""The command line: its commands, options and their checks at parse time;
every refused value names its option and exits 2."""

import argparse
import os
import sys

from . import VERSION, exports
from .model import axes as axislib
from .model import spelling, workloads
from .settings import Settings
from .building import builds as buildlib
from .files import outputs
from .building import qtsource
from .figures import gate
from .model import defaults
from .processes import paths

COMMANDS = ("run", "diff", "explain", "list", "calibrate")
DEFAULT_BUILD_ROOT = os.path.join(paths.ROOT, "build", "compare")
# A threshold past this is no threshold of a benchmark's change.
MAX_THRESHOLD = 0.5
PROFILE_HOME = "${XDG_DATA_HOME:-~/.local/share}/qlistcompare/profile-MACHINE.json"


# The most a session takes: past them a typo, not a plan (a million rounds of
# three builds is days of timing).
MOST_ROUNDS, MOST_WARMUP, MOST_JOBS = 1_000_000, 10_000, 512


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


# Characters that CMake reads as syntax in a path it is given or writes into
# its files: a list's separator, an escape, a quote, brackets; and control
# characters. A build root holding one made CMake write outside it, or fail
# late for a wrong reason.
CMAKE_SYNTAX = set(';\\"[]') | {chr(c) for c in range(32)} | {chr(127)}


def build_root_name(text):
    """A build root's path: refused where CMake would read part of it as syntax."""
    path = file_name(text)
    found = sorted(set(path) & CMAKE_SYNTAX)
    if found:
        shown = " ".join(repr(c) for c in found)
        raise argparse.ArgumentTypeError(f"{path!r} holds {shown}, which CMake reads as "
                                         "syntax; name a folder without them")
    return path


def output_name(text):
    """A file name, or "-" for standard output."""
    return outputs.STDOUT if text == outputs.STDOUT else file_name(text)


def threshold(text):
    """A share: "2%" or 0.02; a bare number of 1 or more is refused, as it
    could mean either."""
    given = text.strip()
    share = given.endswith("%")
    try:
        value = float(given[:-1] if share else given)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a share: write 2% or 0.02") from None
    value = value / 100 if share else value
    if not share and value >= 1:
        raise argparse.ArgumentTypeError(f"{text!r}: write {given}% for {given} %, "
                                         "or a share below 1")
    if not 0 < value <= MAX_THRESHOLD:
        raise argparse.ArgumentTypeError(f"{text!r} is out of range: above 0 and at most "
                                         f"{MAX_THRESHOLD:.0%}")
    return value


def chart_name(text):
    path = file_name(text)
    try:
        outputs.check_chart_name(path)
    except outputs.OutputError:
        raise argparse.ArgumentTypeError(
            f"{text}: charts are written as {' or '.join(outputs.CHART_FORMATS)}") from None
    return path


def build_key(text):
    return spelling.key(text.strip())


def build_keys(text):
    keys = [build_key(k) for k in text.split(",") if k.strip()]
    if not keys:
        raise argparse.ArgumentTypeError(f"{text!r} names no build")
    return keys


def axis_values(axis):
    table = {"compiler": axislib.COMPILERS, "flags": axislib.FLAGS}.get(axis.name)

    def parse(text):
        try:
            return axis.parse(spelling.axis_values(text, table) if table else text)
        except ValueError as error:
            near = [spelling.did_you_mean(v.strip(), [axislib.token(n) for n in table])
                    for v in text.split(",") if table and v.strip()
                    and spelling.token_of(v.strip(), table) not in table]
            # argparse names the option itself.
            told = str(error).split(": ", 1)[1]
            if table:
                # Known values as keys spell them.
                told = told.replace(", ".join(table), ", ".join(map(axislib.token, table)))
            raise argparse.ArgumentTypeError(told + "".join(near[:1])) from None

    parse.__name__ = axis.plural  # as argparse names the type in its errors
    return parse


def qt_source(text):
    try:
        qtsource.parse_source(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    return text


def qt_patch(text):
    """The patch files of one --qt-patch, FILE[,FILE...]."""
    paths = []
    for name in text.split(","):
        path = file_name(name)
        if not os.path.isfile(path) or not os.access(path, os.R_OK):
            raise argparse.ArgumentTypeError(f"{name}: not a file that can be read")
        paths.append(path)
    return tuple(paths)


def add_qt_source_options(p):
    p.add_argument("--qt-source", action="append", default=[], type=qt_source,
                   metavar="SOURCE", help="also compare a build against QtCore built here, "
                   "statically, from a Qt 6 qtbase source: debian6 (Debian's source of the "
                   "installed Qt 6), a folder, or FOLDER@REV for a git checkout's revision "
                   "(keys qt6src-x86_64, qt6src-NAME-x86_64, qt6src-NAME:REV-x86_64); built "
                   "once per content and kept in $XDG_CACHE_HOME/qlistbench/qt-host; may be "
                   "given more than once. Without --builds, these builds alone, the first "
                   "the reference")
    p.add_argument("--qt-patch", action="append", default=[], type=qt_patch,
                   metavar="FILE[,FILE...]", help="a patch (-p1) applied to a copy of each "
                   "--qt-source, whose build is compared beside the unpatched one (key "
                   "...-x86_64+NAME for NAME.patch); several, comma-separated, are applied in "
                   "order to one build; repeated, each is a build of its own")


def cpu_choice(text):
    if text == "none":
        return "none"
    cpu = whole(0)(text)
    if cpu not in os.sched_getaffinity(0):
        raise argparse.ArgumentTypeError(f"CPU {cpu} is not one this process may use")
    return cpu


def axis_help(axis):
    """The axis's help, its values spelt as keys spell them (clang-14 is also taken)."""
    table = {"compiler": axislib.COMPILERS, "flags": axislib.FLAGS}.get(axis.name)
    if not table:
        return axis.help
    return axis.help.replace(", ".join(table), ", ".join(map(axislib.token, table))) + (
        " (also spelt with a dash: clang-14, O3-native)")


def add_voice(p):
    """-q and -v: how much a command says besides its report."""
    voice = p.add_mutually_exclusive_group()
    voice.add_argument("-q", "--quiet", action="store_true",
                       help="no progress lines: only refusals, failures and the report")
    voice.add_argument("-v", "--verbose", action="store_true",
                       help="also the details: every row's warnings, how the figures are "
                       "made, the machine and its calibration")
    p.add_argument("--per-row", action="store_true",
                   help="each row's verdict on its own, at 95 %%, rather than the table's "
                   "verdicts judged together (the chance of any false call among them 5 %%)")


def add_exports(p, made_for, group="exports"):
    """The options of the export formats (exports.FORMATS) of `group` that
    have a maker `made_for`: "session" (run) or "diff"."""
    for found in exports.FORMATS:
        if getattr(found, made_for) and found.group == group:
            p.add_argument(found.option, dest=found.dest, metavar=found.metavar,
                           type=output_name if found.stdout else file_name, help=found.help)


def add_gate(p, made_for):
    """--fail-on, --threshold and the summary for a pull request: run and diff
    in a CI job."""
    p.add_argument("--fail-on", choices=tuple(gate.FAIL_ON), metavar="VERDICT",
                   help="exit 3 when a row of the table, judged with the table's error rate, "
                   "is slower, faster, or changed (either), and nothing else failed; with "
                   "--threshold, only a change past it. The A/A copy's rows never do")
    p.add_argument("--threshold", type=threshold, metavar="SHARE",
                   help="the change that matters, 2%% or 0.02: each row is also slower or "
                   "faster by more than it, within it (its whole interval inside "
                   "±SHARE), a change by less than it, or inconclusive")
    add_exports(p, made_for, group="gate")


def standard_keys():
    return ", ".join(b.key for b in buildlib.standard_builds(probe=False))


def add_run_options(p):
    add_voice(p)
    p.add_argument("--builds", type=build_keys, help="comma-separated keys of the builds to "
                   "compare (default: every build this machine can make)")
    p.add_argument("--reference", type=build_key,
                   help=f"key of the build the ratios are taken against (default "
                   f"{defaults.REFERENCE}; with --revs, the first build asked for at the "
                   "earliest revision, so that ratios read after over before; with "
                   "--qt-source, the first one's unpatched build)")
    for axis in axislib.AXES:
        p.add_argument(axis.option, type=axis_values(axis), metavar=axis.metavar,
                       help=axis_help(axis))
    p.add_argument("--qt", action="append", default=[], metavar="PREFIX",
                   help="also compare a build against the Qt 5 or Qt 6 installed under PREFIX "
                   "(e.g. /opt/Qt/6.8.0/gcc_64); may be given more than once")
    add_qt_source_options(p)
    p.add_argument("--cpu", type=cpu_choice, default=None,
                   help="CPU to pin every run to, or 'none' to leave the runs to the "
                   "scheduler (default: the least busy CPU over half a second)")
    # --layouts is the older name of the same.
    p.add_argument("--placements", "--layouts", dest="placements_per_block", metavar="N",
                   type=whole(1, 16),
                   default=defaults.PLACEMENTS_PER_BLOCK,
                   help=f"code placements of each build in each of the {defaults.BLOCKS} blocks "
                   "of rounds, drawn afresh every session (default %(default)s)")
    p.add_argument("--align", type=int, choices=(16, 32, 64, 128), default=defaults.ALIGN_BYTES,
                   help="boundary in bytes that the builds align functions, loops and jumps "
                   "to (GCC; default %(default)s)")
    # --max-rounds is the older name: the rounds are now fixed in advance.
    p.add_argument("--rounds", "--max-rounds", dest="rounds", type=whole(2, MOST_ROUNDS),
                   default=defaults.ROUNDS,
                   help="timed rounds, one run of every build each, rounded up to whole "
                   "cycles of every block's placements (default %(default)s)")
    p.add_argument("--max-seconds", type=positive, default=defaults.MAX_SECONDS,
                   help="stop the timing after about this many seconds, leaving the later "
                   "blocks out (default: no limit)")
    p.add_argument("--warmup", type=whole(0, MOST_WARMUP), default=defaults.WARMUP,
                   help="discarded rounds before the timed ones (default %(default)s)")
    p.add_argument("--seed", type=int, help="seed of the random orders and argv[0] lengths")
    p.add_argument("--timeout", type=positive, default=defaults.TIMEOUT,
                   help="seconds to wait for one run's three lines (default %(default)s)")
    p.add_argument("--no-callgrind", action="store_true", help="skip the instruction counts")
    p.add_argument("--build-root", type=build_root_name,
                   default=DEFAULT_BUILD_ROOT,
                   help="folder for the builds and the chart's data (default build/compare)")
    p.add_argument("--jobs", "-j", type=whole(1, MOST_JOBS), default=defaults.JOBS,
                   help="parallel compile jobs, shared by the builds made at once, two each "
                   "(default min(8, cores))")
    p.add_argument("--no-wait", action="store_true", help="when another comparison is using "
                   "the build folder, stop at once instead of waiting for it")
    p.add_argument("--force", action="store_true", help="let --json replace a file that is not "
                   "one this command saved (never a device, an input or one of the tool's own)")


def parser():
    p = argparse.ArgumentParser(
        prog="compare.py",
        description="Builds qlistbench in several configurations, times the builds "
        "interleaved over several code layouts, and prints per workload and build its time, "
        "its ratio to a reference build with a 95 % interval and a verdict, and the exact "
        "instruction counts from one run of each Linux build under callgrind.",
        epilog="Commands: run (the default: compare.py [OPTIONS] is compare.py run [OPTIONS]), "
        "diff BEFORE AFTER, explain FILE [FILE], list, calibrate. "
        f"Builds: {standard_keys()} (the Win32 ones under Wine, once "
        "scripts/build-qt-windows.sh has built Qt for Windows; `list` tells which can be made "
        "here), each also along a compiler, flags and a revision in that order: "
        "qt6-x86_64-clang16, qt5-i386-gcc-O2, qt6-x86_64@HEAD~1. Exit status: 0; 1 when a build "
        "that was asked for or could be made was not measured, or a file could not be written "
        "or read, or the report could not be printed; 2 on a bad command line; 3 when all went "
        "well and a row has the verdict of --fail-on; 128 + N when "
        "stopped by signal N (what was measured is saved first, then printed).")
    p.add_argument("--version", action="version", version=f"%(prog)s {VERSION}")
    commands = p.add_subparsers(dest="command", metavar="COMMAND")

    run = commands.add_parser("run", help="build, time, count and report (the default)")
    add_run_options(run)
    run.add_argument("--control", action="store_true",
                     help="also time copies of the reference build's programs: an A/A control "
                     "whose ratio shows how far this machine's noise alone moves a ratio")
    run.add_argument("--profile", type=file_name, metavar="FILE",
                     help="the calibration profile to note in the report and the saved file "
                     f"(default: this machine's, {PROFILE_HOME})")
    run.add_argument("--json", type=output_name, metavar="FILE", help="write every run, the "
                     "summary, the instruction counts and what was compared to FILE (- for "
                     "standard output, the report then on standard error)")
    run.add_argument("--chart", type=chart_name, action="append", metavar="FILE",
                     help="chart file, .png or .svg; may be given more than once "
                     "(default build/compare/compare.png)")
    add_exports(run, "session")
    add_gate(run, "session")
    # Older spellings of the other commands.
    run.add_argument("--diff", nargs=2, type=file_name, metavar=("BEFORE", "AFTER"),
                     help=argparse.SUPPRESS)
    run.add_argument("--list-builds", action="store_true", help=argparse.SUPPRESS)

    diff = commands.add_parser("diff", help="compare two files saved by run --json")
    diff.add_argument("files", nargs=2, type=file_name, metavar="FILE")
    add_voice(diff)
    diff.add_argument("--json", type=output_name, metavar="FILE",
                      help="write the rows of the diff, with their intervals and verdicts, "
                      "to FILE (- for standard output, the report then on standard error)")
    add_exports(diff, "diff")
    add_gate(diff, "diff")
    diff.add_argument("--profile", type=file_name, metavar="FILE",
                      help="the calibration profile whose between-session variance the "
                      "intervals add, and without which there is no verdict (default: that "
                      f"of the files' machine, {PROFILE_HOME})")

    why = commands.add_parser(
        "explain", help="where two builds' instructions differ, function by function, from "
        "saved files", description="explain FILE: every build of a session against its "
        "reference; explain BEFORE AFTER: each build two sessions share, AFTER against BEFORE "
        "(--build KEY: that one); explain A B --from FILE [FILE]: build B against build A (B "
        "from the second file where two are given). Nothing is run.")
    why.add_argument("items", nargs="+", metavar="FILE_OR_BUILD")
    why.add_argument("--from", dest="saved", nargs="+", type=file_name, metavar="FILE",
                     help="the saved session (or BEFORE and AFTER) the two builds are in")
    why.add_argument("--build", metavar="KEY", help="explain BEFORE AFTER: this build alone")
    why.add_argument("--workload", choices=workloads.NAMES, help="this workload alone")
    why.add_argument("--top", type=whole(1), default=defaults.TOP_FUNCTIONS,
                     help="functions named in each table (default %(default)s)")
    why.add_argument("-v", "--verbose", action="store_true",
                     help="also the code of each workload's top function, BEFORE against AFTER")

    listing = commands.add_parser("list", help="list the builds and whether they can be made "
                                  "here")
    listing.add_argument("--qt", action="append", default=[], metavar="PREFIX")
    add_qt_source_options(listing)

    cal = commands.add_parser("calibrate", help="run several sessions with the A/A control and "
                              "tell how calibrated this machine's intervals are")
    add_run_options(cal)
    cal.add_argument("--sessions", type=whole(3), default=defaults.SESSIONS,
                     help="sessions to run (default %(default)s)")
    cal.add_argument("--json", type=file_name, metavar="FILE",
                     help="write the calibration figures to FILE")
    cal.add_argument("--profile", type=file_name, metavar="FILE",
                     help="write this machine's calibration profile, which run and diff read, "
                     f"to FILE (default {PROFILE_HOME}); a file there that is not a profile "
                     "is not replaced")
    cal.add_argument("--keep", type=file_name, metavar="FOLDER",
                     help="folder for the sessions' own files (default BUILD_ROOT/calibration)")
    cal.add_argument("--from", dest="saved", nargs="+", type=file_name, metavar="FILE",
                     help="compute the figures from sessions saved before, running nothing")
    return p


def arguments(argv):
    """(the Settings of a command line, the parser, for its errors)."""
    argv = list(sys.argv[1:] if argv is None else argv)
    if not argv or argv[0] not in COMMANDS + ("-h", "--help", "--version"):
        argv.insert(0, "run")
    p = parser()
    args = p.parse_args(argv)
    if args.command == "run" and args.diff:
        args.command, args.files = "diff", args.diff
    elif args.command == "run" and args.list_builds:
        args.command = "list"
    if args.command in ("run", "calibrate"):
        args.chart = getattr(args, "chart", None) or []
    if args.command in ("run", "calibrate", "diff"):
        paths = ([args.json] if args.json else []) + (getattr(args, "chart", None) or []) + list(
            chosen_exports(args).values())
        if paths.count(outputs.STDOUT) > 1:
            p.error("at most one output may be standard output (-)")
        if len(set(paths)) < len(paths):
            p.error("--json and --chart (and the exports) must name different files")
    if args.command == "explain" and len(args.items) > 2:
        p.error("explain: name one or two saved files, or two builds with --from")
    if args.command == "calibrate" and args.saved:
        real = [os.path.realpath(path) for path in args.saved]
        twice = next((path for path, r in zip(args.saved, real) if real.count(r) > 1), None)
        if twice:
            p.error(f"--from: {twice} is named more than once; each file is one session")
    return settings_of(args), p


def settings_of(args):
    """The Settings of parsed options: each command's own, the rest at their
    defaults."""
    given = vars(args)
    command = args.command
    chosen = {"exports": chosen_exports(args)}
    voice = {"quiet": given.get("quiet", False), "verbose": given.get("verbose", False),
             "per_row": given.get("per_row", False)}
    ci = {name: given.get(name) for name in ("fail_on", "threshold")}
    if command == "diff":
        return Settings(command, files=tuple(args.files), profile=args.profile, json=args.json,
                        **chosen, **voice, **ci)
    if command == "explain":
        return Settings(command, files=tuple(args.items), saved=tuple_or_none(args.saved),
                        builds=(args.build,) if args.build else None, workload=args.workload,
                        top=args.top, verbose=args.verbose)
    sources = {"qt_sources": tuple(args.qt_source), "qt_patches": tuple(args.qt_patch)} \
        if command in ("run", "calibrate", "list") else {}
    if command == "list":
        return Settings(command, qt=tuple(args.qt), **sources)
    builds, reference = args.builds, args.reference
    if args.qt_source:
        keys = [k for given in args.qt_source for k in qtsource.keys(given, args.qt_patch)]
        reference = reference or keys[0]
        if builds is None and not any(given[a.plural] for a in axislib.AXES):
            builds = keys
    # A reference --qt-source chose is as good as named: --revs does not move it.
    reference_given = reference is not None
    reference = reference or defaults.REFERENCE
    charts = tuple(args.chart)
    if command == "run" and not charts:
        charts = (os.path.join(args.build_root, "compare.png"),)
    optional = {name: given[name] for name in ("control", "sessions", "keep", "fail_on",
                                               "threshold") if name in given}
    return Settings(
        command, builds=tuple_or_none(builds), reference=reference, **sources,
        reference_given=reference_given,
        along={a.name: tuple_or_none(given[a.plural]) for a in axislib.AXES},
        qt=tuple(args.qt), build_root=args.build_root, jobs=args.jobs, align=args.align,
        placements_per_block=args.placements_per_block, cpu=args.cpu, warmup=args.warmup,
        rounds=args.rounds,
        max_seconds=args.max_seconds, seed=args.seed, timeout=args.timeout,
        callgrind=not args.no_callgrind, wait=not args.no_wait, json=args.json, charts=charts,
        force=args.force,
        profile=args.profile, saved=tuple_or_none(given.get("saved")),
        **optional, **chosen, **voice)


def chosen_exports(args):
    """Settings.exports: {format's name: file or "-"} of the export options given."""
    return {found.name: getattr(args, found.dest) for found in exports.FORMATS
            if getattr(args, found.dest, None)}


def tuple_or_none(values):
    return tuple(values) if values else None
