"""`diff`: two saved sessions side by side, AFTER over BEFORE, judged with the
between-session variance of their machine's profile; nothing is run."""

from dataclasses import dataclass, field

from .. import exports, options, remembered, workspace
from ..console import colour, say, show, shown
from ..figures import changes, gate, intervals
from ..figures.intervals import control_keys
from ..files import diffs, outputs, profiles, results
from ..measuring import machine
from ..model.statuses import FAILED, OK, REFUSED
from ..settings import Settings
from ..texts import diff_report, headline
from ..texts.colour import paint
from .run import gated

NAME = "diff"
HELP = "compare two files saved by run --json"
DESCRIPTION = None
SYNOPSIS = "diff BEFORE AFTER"


def add_arguments(p):
    p.add_argument("files", nargs=2, type=options.file_name, metavar="FILE")
    options.add_voice(p)
    p.add_argument("--json", type=options.output_name, metavar="FILE",
                   help="write the rows of the diff, with their intervals and verdicts, "
                   "to FILE (- for standard output, the report then on standard error)")
    options.add_exports(p, "diff")
    options.add_gate(p, "diff")
    p.add_argument("--profile", type=options.file_name, metavar="FILE",
                   help="the calibration profile whose between-session variance the "
                   "intervals add, and without which there is no verdict (default: the "
                   "spread of the files' machine's sessions in the store once it holds "
                   f"six of a pair, else that machine's profile, {options.PROFILE_HOME})")
    options.add_store(p)


def settings(args):
    # Also of run --diff BEFORE AFTER, whose other options are run's.
    return Settings(NAME, files=tuple(args.files), profile=args.profile, json=args.json,
                    exports=options.chosen_exports(args), **options.voice_fields(args),
                    **options.gate_fields(args), **options.store_fields(args))


def main(settings, catalogue):
    return diff(settings)


def diff(settings):
    """The exit status of `diff`."""
    if workspace.outputs_refused(settings):
        return REFUSED
    try:
        found = compared(settings.files, settings.profile, settings.store,
                         no_store=settings.no_store)
    except profiles.Unreadable as error:
        say(f"cannot read the calibration profile: {error}")
        return FAILED
    except (OSError, ValueError) as error:
        say(f"cannot read the saved results: {error}")
        return FAILED
    if not found.rows:
        say(f"{settings.files[0]} and {settings.files[1]} have no build in common: "
            f"{', '.join(found.before['builds'])} against {', '.join(found.after['builds'])}")
        return FAILED
    gate.mark(found.rows, settings.threshold)
    saved = save(settings, found)
    rows = headline.per_row(found.rows) if settings.per_row else found.rows
    text = "\n".join([diff_report.diff_report(settings.files, found.before, found.after,
                                              rows, found.labels, found.coverage,
                                              found.slower, settings.verbose,
                                              settings.threshold)]
                     + diff_report.only_in(found.only_before, found.only_after, found.labels))
    printed = show(paint(shown(text), colour()))
    return gated(OK if printed and saved else FAILED, settings, found.rows, found.labels,
                 control_keys(found.after), gate.diff_reference(found.before, found.after),
                 {"BEFORE": found.before, "AFTER": found.after})


def save(settings, found):
    """--json and the exports of a diff; whether all were written."""
    ok = True
    if settings.json:
        doc = diffs.document(settings.files, found.before, found.after, found.rows,
                             found.labels, found.only_before, found.only_after,
                             found.coverage.covered)
        if settings.threshold is not None:
            doc["threshold"] = settings.threshold
        try:
            workspace.check_again(settings, settings.json)
            outputs.write_atomically(settings.json, diffs.text_of(doc))
            say(f"diff written to {exports.where(settings.json)}")
        except outputs.OutputError as error:
            say(f"--json: not written: {error}")
            ok = False
    return workspace.write_exports(settings, "diff", found) and ok


@dataclass
class Diff:
    """Two saved sessions side by side."""

    before: dict
    after: dict
    rows: list  # DiffRow as dicts
    only_before: list
    only_after: list
    labels: dict
    coverage: profiles.Coverage = None  # the profile that gives the rows verdicts, or why none
    # {"BEFORE" or "AFTER": {workload: how far its reference ran above the
    # profile's floor}}, where it did by over changes.ABOVE_FLOOR
    slower: dict = field(default_factory=dict)


def compared(paths, profile_path=None, store_url=None, no_store=True):
    """AFTER over BEFORE from two saved files, with the between-session
    variance of the profile (at `profile_path`; without one, the spread of
    the store at `store_url` unless `no_store`, else the files' machine's
    profile) where it covers both files' machine; OSError or ResultsError
    when a file cannot be read, profiles.Unreadable when the profile cannot."""
    before, after = (results.load(path) for path in paths)
    labels = {key: build.get("label", key) for doc in (before, after)
              for key, build in doc["builds"].items()}
    sides = {"BEFORE": before, "AFTER": after}
    coverage = profiles.coverage(sides, profile_path, here={"machine": machine.machine_part()},
                                 calibrated=True)
    if not (profile_path or no_store) and coverage.why not in (profiles.NO_FINGERPRINT,
                                                               profiles.DIFFERENT_MACHINES):
        memory = remembered.recall(
            after["machine"]["fingerprint"], after["reference"],
            {intervals.kind_of(k, after) for k in after["builds"]} - {after["reference"]},
            store_url, exclude={remembered.content_hash(d) for d in (before, after)})
        if memory.error:
            say(f"the machine's spread between sessions is not known: {memory.error}")
        coverage = memory.coverage or remembered.without(coverage, memory)
    rows = [vars(row) for row in changes.diff_rows(before, after, coverage.profile)]
    slower = {side: changes.slower_than_floor(doc, coverage.profile)
              for side, doc in (("BEFORE", before), ("AFTER", after))} if coverage.profile else {}
    return Diff(before, after, rows, *changes.unmatched(before, after), labels, coverage,
                {side: shares for side, shares in slower.items() if shares})
