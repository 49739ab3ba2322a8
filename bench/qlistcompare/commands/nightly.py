"""`nightly`: this night's commit timed beside the previous night's in one
session kept in the store, gated on that link alone and on the drift of the
last nights' links chained; and --accept, the step a team keeps."""

import dataclasses

from .. import options, remembered, workspace
from ..building import checks, choice
from ..commands import run
from ..commands.bisect.walk import program_hash
from ..console import colour, say, show, shown
from ..figures import chain, intervals
from ..files import fingerprints, store
from ..files.store import accepted as acceptance
from ..measuring import machine
from ..model import defaults, workloads
from ..model.statuses import CANNOT_TELL, FAILED, GATE, OK, REFUSED
from ..processes.git import git
from ..settings import Settings
from ..texts import report
from ..texts.colour import paint
from ..texts.summary import share_text

NAME = "nightly"
HELP = "time this night's commit beside the previous night's and gate on the step"
DESCRIPTION = ("Times HEAD beside the commit of this machine's newest nightly session (or "
               "--base), in one interleaved session kept in the store; exit 3 where a "
               "workload is slower by more than --threshold, or where the drift of the last "
               "--window nights' links first passes it.")
SYNOPSIS = "nightly [--base REV] [--accept COMMIT] [OPTIONS]"
DEFAULT_THRESHOLD = 0.02


def add_arguments(p):
    options.add_voice(p)
    p.add_argument("--build", type=options.build_key, default=defaults.REFERENCE,
                   help=f"the build timed at both commits (default {defaults.REFERENCE})")
    p.add_argument("--base", metavar="REV", help="time HEAD beside REV, not beside the "
                   "previous night's commit")
    p.add_argument("--threshold", type=options.threshold, default=DEFAULT_THRESHOLD,
                   metavar="SHARE", help="the slowdown that fails a night, of one link or of "
                   "the drift (default 2%%)")
    p.add_argument("--window", type=options.whole(1), default=7, metavar="N",
                   help="the nights whose links the drift chains (default 7)")
    p.add_argument("--accept", metavar="COMMIT", help="record that the step at COMMIT is "
                   "kept: the drift starts again after it; nothing is timed")
    options.add_session_options(p)
    options.add_store(p, refusable=False)


def settings(args):
    return Settings(NAME, builds=(args.build,), reference=args.build, fail_on="slower",
                    threshold=args.threshold, base=args.base, window=args.window,
                    accept=args.accept, **options.session_fields(args),
                    **options.voice_fields(args), **options.store_fields(args))


def main(settings, catalogue):
    if settings.accept:
        return accept(settings)
    return workspace.building(settings, catalogue, night)


def this_machine():
    return fingerprints.machine_id(machine.machine_part())


def commit_of(rev):
    """The full commit `rev` names in this tree, or None."""
    if rev.startswith("-"):
        return None
    found = git("rev-parse", "--verify", "--quiet", "--end-of-options", f"{rev}^{{commit}}",
                text=True)
    return found.stdout.strip() if found.returncode == 0 and found.stdout.strip() else None


def accept(settings):
    commit = commit_of(settings.accept)
    if commit is None:
        say(f"--accept {settings.accept}: names no commit of this tree")
        return REFUSED
    here = this_machine()
    try:
        with store.open_store(settings.store, notice=say) as kept:
            new = acceptance.accept(kept, here, settings.builds[0], commit)
    except store.StoreError as error:
        say(f"not accepted: {error}")
        return FAILED
    say(f"the step at {commit[:12]} is accepted{'' if new else ' (already)'}: the drift of "
        f"{settings.builds[0]} on this machine starts again after it")
    return OK


def stored(settings):
    """(this machine's nightly rows of the build, the commits accepted), read
    from the store; nothing from a store not made yet."""
    with store.open_store(settings.store, notice=say) as kept:
        here = this_machine()
        return (chain.nightly_rows(kept.rows(machine=here), here, settings.builds[0]),
                acceptance.accepted(kept, here, settings.builds[0]))


def spreads(settings):
    """{workload: the variance of a log ratio between this machine's sessions
    of the build}, where the store knows it (its A/A copies, or its largest
    pair's): each night's link moves by as much. Empty where it does not."""
    memory = remembered.recall(machine.machine_part(), settings.builds[0],
                               {intervals.CONTROL}, settings.store)
    profile = memory.coverage.profile if memory.coverage else None
    found = {w: intervals.between_part(profile, intervals.CONTROL, w)
             for w in workloads.NAMES} if profile else {}
    return {w: part[0] for w, part in found.items() if part}


def base_of(settings, head, rows):
    """The commit tonight's is timed beside, or None (said why)."""
    if settings.base:
        found = commit_of(settings.base)
        if found is None:
            say(f"--base {settings.base}: names no commit of this tree")
        return found
    found = chain.previous_commit(rows, this_machine(), settings.builds[0])
    if found:
        return found
    parent = commit_of(f"{head}~1")
    say("the first night: no nightly session of this machine and build in the store; "
        + (f"timing HEAD beside its parent {parent[:12]}" if parent
           else "HEAD has no parent to time it beside"))
    return parent


def night(settings, catalogue):
    head = commit_of("HEAD")
    try:
        rows, accepted = stored(settings)
    except store.StoreError as error:
        say(f"the store cannot be read: {error}")
        return FAILED
    base = base_of(settings, head, rows) if head else None
    if base is None:
        return REFUSED if settings.base else CANNOT_TELL
    if base == head:
        say(f"no commit since the previous night's {head[:12]}: nothing to time")
        return drift_status(settings, rows, accepted, judged=False)
    keys = tuple(f"{settings.builds[0]}@{c[:12]}" for c in (base, head))
    tonight = dataclasses.replace(settings, builds=keys, reference=keys[0],
                                  reference_given=True, along={})
    tonight = checks.settled(tonight, catalogue)
    made = choice.prepare(tonight, catalogue, False, say)
    if {b.key for b in made.built} != set(keys):
        say("the two commits could not both be built; nothing to compare")
        return FAILED
    hashes = {program_hash(b) for b in made.built}
    if len(hashes) == 1 and None not in hashes:
        say(f"{keys[1]} is byte for byte the program of {keys[0]}: its link is 1 by "
            "construction; not timed")
        return drift_status(settings, rows, accepted, judged=False)
    status, doc = timed(made, tonight)
    if doc is None:
        return status
    rows = rows + [dict(r, kind=chain.NIGHTLY, machine=this_machine())
                   for r in store.index_rows(doc)]
    return worst(status, drift_status(settings, rows, accepted, judged=True))


def timed(made, settings):
    """(the link's gate status, the session or None): one session, kept."""
    doc, saved, interrupted = run.one_session(
        made, settings, settings.seed, say,
        keep=lambda d: workspace.keep_in_store(settings, d, say))
    if doc is None:
        say("the previous night's build was not measured; nothing to compare")
        return (CANNOT_TELL if interrupted else FAILED), None
    if interrupted:
        say(f"the session was cut short ({interrupted}): tonight cannot be told")
        return CANNOT_TELL, doc
    printed = show(paint(shown(report.session_report(doc, made.labels, list(doc["builds"]),
                                                     settings.verbose)), colour()))
    status = run.exit_status(doc, made.asked, interrupted) or (
        OK if saved and printed else FAILED)
    return run.gated(status, settings, doc["summary"], made.labels, intervals.control_keys(doc),
                     doc["reference"], {"tonight's session": doc}), doc


def drift_status(settings, rows, accepted, judged, between=None):
    """Each workload's drift over the window said, each link widened by
    `between` ({workload: log variance}); GATE where one first passes the
    threshold tonight, CANNOT_TELL where one cannot be chained."""
    status = OK
    between = spreads(settings) if between is None else between
    for workload in workloads.NAMES:
        linked = chain.links(rows, workload, between.get(workload, 0.0))
        found = chain.drift(linked, settings.window, accepted)
        if found is None:
            say(f"{workload}: drift over the last {settings.window} nights cannot be told "
                "(a night without a ratio)")
            status = worst(status, CANNOT_TELL)
            continue
        if not found.nights:
            say(f"{workload}: no nights chained yet")
            continue
        widened = " (with the store's spread)" if workload in between else ""
        say(f"{workload}: drift over the last {found.nights} nights x{found.ratio:.4f} "
            f"[{found.low:.4f}, {found.high:.4f}]{widened}")
        if judged and chain.newly_beyond(linked, settings.window, accepted, settings.threshold):
            say(f"{workload}: drifted slower by more than {share_text(settings.threshold)} "
                f"since {(found.since or '?')[:12]}; fails tonight only. To keep it: "
                f"compare.py nightly --accept {(linked[-1].commit or '?')[:12]}")
            status = worst(status, GATE)
    return status


def worst(*statuses):
    """A failure of the tool first, then a slowdown, then cannot tell."""
    for status in (FAILED, GATE, CANNOT_TELL):
        if status in statuses:
            return status
    return max(statuses)
