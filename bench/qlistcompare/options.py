"""The options commands share: the argument types, each refusing a value
with a line that names its option (exit 2), and the groups of options run,
diff and calibrate have in common, with the Settings fields each group
gives. Each command adds its own options (commands/)."""

import argparse
import os

from . import exports
from .building import qtsource
from .figures import gate
from .files import outputs, store
from .model import axes as axislib
from .model import defaults, spelling
from .processes import paths

DEFAULT_BUILD_ROOT = os.path.join(paths.ROOT, "build", "compare")
# A threshold past this is no threshold of a benchmark's change.
MAX_THRESHOLD = 0.5
PROFILE_HOME = "${XDG_DATA_HOME:-~/.local/share}/qlistcompare/profile-MACHINE.json"
STORE_HOME = "${XDG_DATA_HOME:-~/.local/share}/qlistcompare/results.sqlite"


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
    """A build root's path: refused where CMake would read part of it as
    syntax, or where it is no UTF-8, which the build logs, the saved files
    and the store could not hold."""
    path = file_name(text)
    try:
        path.encode("utf-8")
    except UnicodeEncodeError:
        shown = os.fsencode(path).decode("utf-8", "backslashreplace")
        raise argparse.ArgumentTypeError(f"'{shown}' is not UTF-8; name a folder whose "
                                         "path is") from None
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
    try:
        return qtsource.split_patches(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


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
                   "order to one build (a comma in an existing file's path stays in it); "
                   "repeated, each is a build of its own")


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


def store_url(text):
    """A store's URL or an SQLite file's path; a path made absolute."""
    if not text:
        raise argparse.ArgumentTypeError("an empty store")
    if store.is_postgresql(text):
        # argparse quotes only what it is told here: read as libpq reads it,
        # and a URL it cannot read is not quoted at all.
        try:
            store.readable_url(text)
        except store.StoreError as error:
            raise argparse.ArgumentTypeError(str(error)) from None
        return text
    path = text[len("sqlite:"):] if text.startswith("sqlite:") else text
    return "sqlite:" + file_name(path)


def add_store(p, refusable=True):
    """--store, and --no-store where a command keeps its sessions (run, calibrate)."""
    group = p.add_mutually_exclusive_group()
    group.add_argument("--store", type=store_url, metavar="URL",
                       help=f"the results store: postgresql://USER@HOST/DATABASE (a password "
                       f"from ~/.pgpass or PGPASSWORD), or an SQLite file, PATH or sqlite:PATH "
                       f"(default: ${store.VARIABLE}, else {STORE_HOME})")
    if refusable:
        group.add_argument("--no-store", action="store_true",
                           help="keep this command's sessions in no store, only in their files")


def store_fields(args):
    return {"store": args.store, "no_store": getattr(args, "no_store", False)}


def add_voice(p):
    """-q and -v: how much a command says besides its report."""
    voice = p.add_mutually_exclusive_group()
    voice.add_argument("-q", "--terse", action="store_true",
                       help="no progress lines: only refusals, failures and the report")
    # The older name; "quiet" is the machine's state.
    voice.add_argument("--quiet", dest="terse", action="store_true", help=argparse.SUPPRESS)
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
                   "--threshold, only a change past it. Short of that, exit 4 (cannot tell) "
                   "when a row has no verdict or a session was cut short, and 0 (passes) "
                   "only when every row was judged. The A/A copy's rows never count")
    p.add_argument("--threshold", type=threshold, metavar="SHARE",
                   help="the change that matters, 2%% or 0.02: each row is also slower or "
                   "faster by more than it, within it (its whole interval inside "
                   "±SHARE), a change by less than it, or inconclusive")
    add_exports(p, made_for, group="gate")


def add_run_options(p, counted=True):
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
    add_session_options(p, counted)


def add_session_options(p, counted=True, rounds=defaults.ROUNDS):
    """How the builds are made and timed; `rounds` None leaves the rounds to
    the command (bisect's sessions share a default session's runs out)."""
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
                   default=rounds,
                   help="timed rounds, one run of every build each, rounded up to whole "
                   "cycles of every block's placements (default " + (
                       "%(default)s)" if rounds else "those of a default session of two "
                       "builds' runs, shared between the session's builds)"))
    p.add_argument("--max-seconds", type=positive, default=defaults.MAX_SECONDS,
                   help="stop the timing after about this many seconds, leaving the later "
                   "blocks out (default: no limit)")
    p.add_argument("--warmup", type=whole(0, MOST_WARMUP), default=defaults.WARMUP,
                   help="discarded rounds before the timed ones (default %(default)s)")
    p.add_argument("--seed", type=int, help="seed of the random orders and argv[0] lengths")
    p.add_argument("--timeout", type=positive, default=defaults.TIMEOUT,
                   help="seconds to wait for one run's three lines (default %(default)s)")
    if counted:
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


class OlderSpelling(argparse.Action):
    """An older spelling of another command among a command's options (run
    --diff BEFORE AFTER is diff BEFORE AFTER): its values, if it takes any,
    kept under its dest, and the command line carried out as the command
    `const`; of two, the last given wins."""

    def __call__(self, parser, namespace, values, option_string=None):
        setattr(namespace, self.dest, values)
        namespace.command = self.const


class Refused(Exception):
    """A command line that parses but cannot be carried out, in one line: said
    as argparse says a bad option (exit 2)."""


def check_outputs(args):
    """Refused where two outputs (--json, --chart and the exports) are
    standard output or name the same file."""
    paths = ([args.json] if getattr(args, "json", None) else []) + (
        getattr(args, "chart", None) or []) + list(chosen_exports(args).values())
    if paths.count(outputs.STDOUT) > 1:
        raise Refused("at most one output may be standard output (-)")
    if len(set(paths)) < len(paths):
        raise Refused("--json and --chart (and the exports) must name different files")


# The Settings fields of the groups above, from the parsed options.
def voice_fields(args):
    return {"terse": args.terse, "verbose": args.verbose, "per_row": args.per_row}


def gate_fields(args):
    return {"fail_on": args.fail_on, "threshold": args.threshold}


def chosen_exports(args):
    """Settings.exports: {format's name: file or "-"} of the export options given."""
    return {found.name: getattr(args, found.dest) for found in exports.FORMATS
            if getattr(args, found.dest, None)}


def source_fields(args):
    return {"qt": tuple(args.qt), "qt_sources": tuple(args.qt_source),
            "qt_patches": tuple(args.qt_patch)}


def session_fields(args):
    """The fields of add_session_options."""
    return dict(build_root=args.build_root, jobs=args.jobs, align=args.align,
                placements_per_block=args.placements_per_block, cpu=args.cpu,
                warmup=args.warmup, rounds=args.rounds, max_seconds=args.max_seconds,
                seed=args.seed, timeout=args.timeout, callgrind=not args.no_callgrind,
                wait=not args.no_wait, force=args.force)


def run_fields(args):
    """The fields of add_run_options: what is built and how it is timed."""
    builds, reference = args.builds, args.reference
    if args.qt_source:
        keys = [k for given in args.qt_source for k in qtsource.keys(given, args.qt_patch)]
        reference = reference or keys[0]
        if builds is None and not any(getattr(args, a.plural) for a in axislib.AXES):
            builds = keys
    return dict(
        builds=tuple_or_none(builds), reference=reference or defaults.REFERENCE,
        # A reference --qt-source chose is as good as named: --revs does not move it.
        reference_given=reference is not None,
        along={a.name: tuple_or_none(getattr(args, a.plural)) for a in axislib.AXES},
        **source_fields(args), **session_fields(args), **voice_fields(args))


def tuple_or_none(values):
    return tuple(values) if values else None
