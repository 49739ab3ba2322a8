"""A before/after pair of saved files as data: per workload and build present
in both, after over before, as the change of its ratio to the reference or of
its time, with its interval and verdict; how far a session's reference ran
above the machine's fast state; and the builds found in one file only."""

import dataclasses
import math

from . import analysis, calibration, intervals, multiplicity, stats
from ..model import workloads
from .analysis import saved_rows
from ..model.fields import DiffRow


# The verdict of a diff row whose interval leaves the machine's drift between
# sessions out: no profile covers the files' machine.
NO_VERDICT = "no verdict"


def by_ratio(before, after, key):
    """Whether a build is compared by its ratio to a reference both files share."""
    return before["reference"] == after["reference"] and key != after["reference"]


def change_parts(old, new, ratio, block_var=None):
    """(ln after - ln before, [(variance, df)] of the two sessions' own noise),
    by ratio to the reference (each side's noise floored by a profile's
    `block_var`: intervals.own_error) or by time; (None, None) where a side
    has no standard error."""
    if ratio:
        if not (intervals.usable(old) and intervals.usable(new)):
            return None, None
        old, new = intervals.within(old), intervals.within(new)
        return (math.log(new["ratio"]) - math.log(old["ratio"]),
                [(intervals.own_error(row, block_var) ** 2,
                  intervals.degrees_of_freedom(row)) for row in (new, old)])
    if old.get("log_se") is None or new.get("log_se") is None:
        return None, None
    return (math.log(new["estimate"]) - math.log(old["estimate"]),
            [(row["log_se"] ** 2, intervals.degrees_of_freedom(row)) for row in (new, old)])


def diff_rows(before, after, profile=None):
    """Per workload and build present in both: AFTER over BEFORE, as the
    change of its ratio to the reference both files share, or of its time
    (the reference itself, and every build of files with different
    references), with a 95 % t interval. With a profile that relates them
    to the machine's state, both sides' ratios are at its quiet state
    (`rows_at_state`). A change of time gets no verdict: the machine's load
    moves it between sessions as much as any change of the code.

    The variance of ln(after / before) is the two sessions' own (from each
    row's interval or log_se; a ratio's at least the profile's usual noise
    for its blocks, as in a session) plus, with a `profile` that covers the
    files' machine, twice its between-session variance tau² of that build and
    workload, one for each session. Where the profile fitted how a ratio
    moved with the machine's speed, tau² is the fit's residual variance, and
    what the speed explains over the distance between the two references'
    times is added.
    Its degrees of freedom are Welch-Satterthwaite's over the three parts:
    each session's blocks less one, and the profile's sessions less one (two
    with a fit) for tau². Without a profile the interval leaves the
    machine's drift between sessions out, and the rows get no verdict."""
    old_rows, new_rows = rows_at_state(before, profile), rows_at_state(after, profile)
    speeds = [calibration.reference_logs(rows.values(), doc["reference"])
              for rows, doc in ((old_rows, before), (new_rows, after))]
    common = [k for k in after["builds"] if k in before["builds"]]
    controls = intervals.control_keys(after)
    rows = [diff_row(workload, key, (old_rows[(workload, key)], new_rows[(workload, key)]),
                     by_ratio(before, after, key), intervals.kind_of(key, after, controls),
                     profile, [side.get(workload) for side in speeds])
            for workload in workloads.NAMES for key in common]
    multiplicity.control(rows, p_of=lambda row: row["p_value"])
    return rows


def rows_at_state(doc, profile):
    """(workload, build) -> summary row of a saved file: with a profile that
    relates ratios to the machine's state, made again from its runs at the
    profile's quiet state, so that both sides stand at one state; else as
    saved (`saved_rows`)."""
    if not (analysis.relates(profile) and all(
            build.get("means") for build in doc["builds"].values())):
        return saved_rows(doc)
    return {(row.workload, row.build): dataclasses.asdict(row)
            for row in analysis.at_state(doc, profile)}


def diff_row(workload, key, sides, ratio, kind, profile, speeds):
    """One build's change on one workload from its (before, after) summary
    rows, by ratio or by time, as the profile's cells of `kind` cover it;
    `speeds` are the two references' ln times."""
    old, new = sides
    floor = intervals.block_var(profile, kind, workload) if profile and ratio else None
    difference, parts = change_parts(old, new, ratio, floor)
    row = DiffRow(workload=workload, build=key, runs=new.get("runs") or 0,
                  before=old["estimate"], estimate=new["estimate"], ratio=math.nan, ci_low=None,
                  ci_high=None, p_value=None, verdict=stats.NOT_COMPUTABLE,
                  warnings=list(new.get("warnings") or []),
                  compared="ratio" if ratio else "time")
    if difference is None:
        if not ratio:
            row.ratio = new["estimate"] / old["estimate"]
        elif new.get("ratio") and old.get("ratio"):
            row.ratio = new["ratio"] / old["ratio"]
        return row
    if profile is not None:
        part, row.calibrated = intervals.between_files(profile, kind, workload, ratio, speeds)
        parts += [part] if part else []
    row.ratio = math.exp(difference)
    row.ci_low, row.ci_high, row.p_value, _ = intervals.interval_of_change(difference, parts)
    # A time moves with the machine's load between sessions, which no
    # interval of two sessions can tell from a change of the code.
    judged = row.calibrated and ratio
    row.verdict = stats.verdict(row.ci_low, row.ci_high) if judged else NO_VERDICT
    return row


# The reference's time this far above the profile's floor for it is a session
# that did not see the machine's usual fast state.
ABOVE_FLOOR = 0.05


def slower_than_floor(doc, profile):
    """{workload: how far the reference's estimate lies above the profile's
    floor for it, as a fraction}, where that is over ABOVE_FLOOR."""
    floors = profile["builds"].get(doc["reference"]) or {}
    out = {}
    for row in doc["summary"]:
        floor = (floors.get(row["workload"]) or {}).get("floor")
        if row["build"] != doc["reference"] or not floor or row.get("estimate") is None:
            continue
        above = row["estimate"] / floor - 1
        if above > ABOVE_FLOOR:
            out[row["workload"]] = above
    return out


def unmatched(before, after):
    """Build keys found in only one of the two files."""
    return (sorted(set(before["builds"]) - set(after["builds"])),
            sorted(set(after["builds"]) - set(before["builds"])))
