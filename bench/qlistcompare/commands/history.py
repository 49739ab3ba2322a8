"""`history`: the series of one build's in-session ratios to a pinned
reference over the sessions the store holds, per machine and workload,
with its change points and the bisection between the commits either side
of each; nothing is run but git, to count the commits between two."""

import argparse
import re

from .. import exports, options, workspace
from ..console import GATE, say, show, shown
from ..figures import history as figures
from ..figures import history_spread
from ..files import fingerprints, outputs, results
from ..files import store as files_store
from ..measuring import machine
from ..model import statuses, workloads
from ..processes.commits import commit_range
from ..processes.git import git
from ..settings import Settings
from ..texts import history_page, history_report

NAME = "history"
HELP = "the series of in-session ratios over commits, from the store, with change points"
DESCRIPTION = ("Reads the sessions the store holds (each session run saves there) and prints, "
               "per workload, the series of one build's ratio to its reference, each measured "
               "within one session, over the sessions of this machine, ordered by date; then "
               "each change point of the series (e-divisive means on the log ratios), its size "
               "with a 95 % interval, the commits either side, and the command that bisects "
               "between them. The ratios of two machines are never pooled.")
SYNOPSIS = "history [--builds KEY --reference KEY]"
# --fail-on-new-change where a series has too few sessions to tell: as run and
# diff gate, "cannot tell".
CANNOT_TELL = statuses.CANNOT_TELL


def machine_hash(text):
    if not re.fullmatch(r"[0-9a-f]{12}", text):
        raise argparse.ArgumentTypeError(f"{text!r} is not a machine's 12 hex digits "
                                         "(history --machines names them)")
    return text


def add_arguments(p):
    voice = p.add_mutually_exclusive_group()
    voice.add_argument("-q", "--terse", action="store_true",
                       help="no progress lines: only refusals, failures and the report")
    voice.add_argument("-v", "--verbose", action="store_true",
                       help="also how the change points are found: the test's level, its "
                       "permutations and the fewest sessions either side of a change")
    p.add_argument("--builds", type=options.build_key, metavar="KEY",
                   help="the build whose ratios make the series, qt6-x86_64@HEAD (default: "
                   "with --reference, the pair the store holds the most sessions of)")
    p.add_argument("--reference", type=options.build_key, metavar="KEY",
                   help="the build the ratios were taken against, qt6-x86_64@BASE")
    p.add_argument("--workload", choices=workloads.NAMES,
                   help="this workload alone (default: each workload a series of its own)")
    p.add_argument("--machines", action="store_true",
                   help="the series of every machine the store holds, side by side: a column "
                   "per machine, never pooled")
    p.add_argument("--machine", type=machine_hash, metavar="HASH",
                   help="the series of that machine (default: this one)")
    options.add_store(p, refusable=False)
    p.add_argument("--json", type=options.output_name, metavar="FILE",
                   help="write the series and their change points to FILE (- for standard "
                   "output, the report then on standard error)")
    p.add_argument("--html", type=options.file_name, metavar="FILE",
                   help="write a page to FILE: one self-contained HTML file with the series' "
                   "charts")
    p.add_argument("--fail-on-new-change", action="store_true",
                   help="exit 3 when the newest session makes a change of the code appear "
                   "(the series without it shows none there), 4 when a series cannot tell "
                   "yet, 0 otherwise")


def settings(args):
    if args.machines and args.machine:
        raise options.Refused("--machines shows every machine: give it or --machine, not both")
    return Settings(NAME, builds=(args.builds,) if args.builds else None,
                    reference=args.reference or Settings.reference,
                    reference_given=args.reference is not None, workload=args.workload,
                    machines=args.machines, machine=args.machine, store=args.store,
                    json=args.json, exports={"html": args.html} if args.html else {},
                    fail_on_new_change=args.fail_on_new_change, terse=args.terse,
                    verbose=args.verbose)


def main(settings, catalogue):
    return history(settings)


def this_machine():
    """This machine's short hash, as the store names machines."""
    return fingerprints.machine_id(machine.machine_part())


class Found:
    """What `gathered` read: the series, the pair, and whether it was chosen."""

    def __init__(self, series, build, reference, chosen, sessions):
        self.series, self.build, self.reference = series, build, reference
        self.chosen, self.sessions = chosen, sessions


def gathered(store, settings, here):
    """The series `settings` asks for from a store (anything with the store's
    rows()): None where the store holds none of them."""
    whose = settings.machine or here
    rows = store.rows(machine=None if settings.machines else whose, workload=settings.workload)
    build = settings.builds[0] if settings.builds else None
    reference = settings.reference if settings.reference_given else None
    # The pair of this machine's sessions, or of any machine's where it has none.
    mine = [r for r in rows if r.get("machine") == whose] or rows
    counts = figures.sessions_of_pairs([r for r in mine if build in (None, r["build"])
                                        and reference in (None, r["reference"])])
    chosen = build is None or reference is None
    if chosen:
        pair = figures.busiest_pair(counts)
        if pair is None:
            return None
        build, reference = pair
    floors = history_spread.floors(store.documents, rows, build, reference,
                                   getattr(store, "where", None))
    found = figures.series(rows, build, reference, workload=settings.workload, spread=floors)
    if not found:
        return None
    return Found(found, build, reference, chosen, counts.get((build, reference), 0))


def commits_apart(before, after):
    """How many commits of this tree lie from `before` to `after`; None where
    git cannot tell (a commit it does not hold, no checkout)."""
    named = commit_range(before, after)
    if named is None:
        # Not a commit's hex name: what the store holds reaches no process.
        return None
    try:
        done = git("rev-list", "--count", *named, text=True)
    except OSError:
        return None
    text = done.stdout.strip()
    return int(text) if done.returncode == 0 and text.isdigit() else None


def apart_of(series):
    """{(machine, workload): {change's index: commits apart}} of this tree's series."""
    out = {}
    for one in series:
        for change in one.changes:
            before, after = one.points[change.index - 1].commit, one.points[change.index].commit
            known = (commits_apart(before, after) if before and after and not one.qt_source
                     else None)
            out.setdefault((one.machine, one.workload), {})[change.index] = known
    return out


def history(settings, store=None):
    """The exit status of `history`; `store` one already open (else the one
    --store names)."""
    if workspace.outputs_refused(settings):
        return 2
    here = this_machine()
    try:
        opened = store if store is not None else files_store.open_store(
            settings.store, write=False, notice=say)
    except files_store.StoreError as error:
        say(f"cannot open the store: {error}")
        return 1
    try:
        found = gathered(opened, settings, here)
    except files_store.StoreError as error:
        say(f"cannot read the store: {error}")
        return 1
    finally:
        if store is None:
            opened.close()
    if found is None:
        asked = " against ".join(k for k in ((settings.builds or [None])[0],
                                             settings.reference if settings.reference_given
                                             else None) if k)
        whose = "any machine" if settings.machines else f"machine {settings.machine or here}"
        say(f"the store holds no session{' of ' + asked if asked else ''} of {whose}")
        return 1
    return report(settings, found, here)


def report(settings, found, here):
    text = history_report.pair_line(found.build, found.reference, found.sessions,
                                    found.chosen) + "\n\n"
    if settings.machines:
        text += history_report.machines_report(figures.side_by_side(found.series), here)
        text += "\n" + history_report.series_changes(found.series, here,
                                                     apart_of(found.series))
    else:
        text += history_report.series_report(found.series, here, apart_of(found.series))
    if settings.verbose:
        text += "\n" + history_report.method_lines()
    status = 0
    if settings.fail_on_new_change:
        text += "\n" + gate_text(found.series)
        status = gate_status(found.series)
    saved = save(settings, found, here)
    printed = show(shown(text))
    return status if printed and saved else 1


def new_changes(series):
    """[(Series, ChangePoint, whether the machine moved)] the newest session made appear."""
    new = [(one, one.newest_change()) for one in series]
    return [(one, change, figures.machine_moved(one, change)) for one, change in new if change]


def gate_status(series):
    """--fail-on-new-change: GATE for a new change of the code in any series,
    else CANNOT_TELL where any cannot tell yet, else 0."""
    if any(not moved for _, _, moved in new_changes(series)):
        return GATE
    return CANNOT_TELL if any(one.pending for one in series) else 0


def gate_text(series):
    return history_report.new_change_lines(new_changes(series),
                                           [one for one in series if one.pending])


def save(settings, found, here):
    """--json and --html; whether all were written."""
    ok = True
    writes = []
    if settings.json:
        doc = figures.document(found.series, found.build, found.reference)
        writes.append(("--json", settings.json, "the series", lambda: results.text_of(doc)))
    if settings.exports.get("html"):
        writes.append(("--html", settings.exports["html"], "the history page",
                       lambda: history_page.page(found.series, found.build, found.reference,
                                                 here)))
    for option, path, what, text in writes:
        try:
            workspace.check_again(settings, path, option)
            outputs.write_atomically(path, text())
            say(f"{what} written to {exports.where(path)}")
        except outputs.OutputError as error:
            say(f"{option}: not written: {error}")
            ok = False
    return ok
