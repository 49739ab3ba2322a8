"""A before/after pair of saved files as data: per workload and build present
in both, after over before, as the change of its ratio to the reference or of
its time, with its interval and verdict; how far a session's reference ran
above the machine's quiet state; and the builds found in one file only."""

import dataclasses
import math

from ..model import workloads
from ..model.fields import DiffRow
from . import analysis, intervals, multiplicity, state, stats, warning_table
from .analysis import saved_rows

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


# Why a change of ratio between sessions gets no verdict though a profile
# covers the machine: the profile's sessions saw one side's state, or
# neither's.
OTHER_STATES = "the sessions ran at different machine states"


def diff_rows(before, after, profile=None):
    """Per workload and build present in both: AFTER over BEFORE, as the
    change of its ratio to the reference both files share, or of its time
    (the reference itself, and every build of files with different
    references), with a 95 % t interval; each side's ratios as its session
    ran them (analysis.as_ran). A change of time gets no verdict: the
    machine's load moves it between sessions as much as any change of the
    code. A change of ratio gets one where a `profile` covers the files'
    machine and both sessions ran, on that workload, in the range of states
    its sessions saw (state.covers).

    The variance of ln(after / before) is the two sessions' own (from each
    row's interval or log_se; a ratio's at least the profile's usual noise
    for its blocks, as in a session) plus, with a profile, twice its
    between-session variance of that build and workload, one for each
    session. Its degrees of freedom are Welch-Satterthwaite's over the three
    parts: each session's blocks less one, and the profile's sessions less
    one for its variance. Without a profile the interval leaves the
    machine's drift between sessions out, and the rows get no verdict."""
    old_rows, new_rows = rows_as_ran(before), rows_as_ran(after)
    inside = {w: all(state.covers(profile, doc["reference"], w, found.get(w))
                     for doc, found in ((before, states_of(before, old_rows, profile)),
                                        (after, states_of(after, new_rows, profile))))
              for w in workloads.NAMES} if profile else {}
    common = [k for k in after["builds"] if k in before["builds"]]
    controls = intervals.control_keys(after)
    rows = [diff_row(workload, key, (old_rows[(workload, key)], new_rows[(workload, key)]),
                     by_ratio(before, after, key), intervals.kind_of(key, after, controls),
                     profile, inside.get(workload, False))
            for workload in workloads.NAMES for key in common]
    multiplicity.control(rows, p_of=lambda row: row["p_value"], controls=controls)
    return rows


def states_of(doc, rows, profile):
    """{workload: a session's state} by the profile, from its rows."""
    return state.of_session([r for (_, key), r in rows.items() if key == doc["reference"]],
                            doc["reference"], profile)


def rows_as_ran(doc):
    """(workload, build) -> summary row of a saved file, as its session ran
    it: made again from its runs where it was saved otherwise (analysis.as_ran),
    else as saved (`saved_rows`)."""
    if not analysis.remakes(doc):
        return saved_rows(doc)
    return {(row.workload, row.build): dataclasses.asdict(row) for row in analysis.remade(doc)}


def diff_row(workload, key, sides, ratio, kind, profile, inside):
    """One build's change on one workload from its (before, after) summary
    rows, by ratio or by time, as the profile's cells of `kind` cover it;
    `inside`: both sessions ran in the profile's states there. Its warnings
    are the after row's, worded: a diff's rows are what its reports and its
    file show."""
    old, new = sides
    floor = intervals.block_var(profile, kind, workload) if profile and ratio else None
    difference, parts = change_parts(old, new, ratio, floor)
    row = DiffRow(workload=workload, build=key, runs=new.get("runs") or 0,
                  before=old["estimate"], estimate=new["estimate"], ratio=math.nan, ci_low=None,
                  ci_high=None, p_value=None, verdict=stats.NOT_COMPUTABLE,
                  warnings=[warning_table.text_of(w) for w in new.get("warnings") or []],
                  compared="ratio" if ratio else "time")
    if difference is None:
        if not ratio:
            row.ratio = new["estimate"] / old["estimate"]
        elif new.get("ratio") and old.get("ratio"):
            row.ratio = new["ratio"] / old["ratio"]
        return row
    if profile is not None:
        part, row.calibrated = intervals.between_files(profile, kind, workload, ratio)
        parts += [part] if part else []
    row.ratio = math.exp(difference)
    row.ci_low, row.ci_high, row.p_value, _ = intervals.interval_of_change(difference, parts)
    # A time moves with the machine's load between sessions, which no
    # interval of two sessions can tell from a change of the code; of
    # sessions in states the profile did not see, it knows nothing.
    judged = row.calibrated and ratio and inside
    row.verdict = stats.verdict(row.ci_low, row.ci_high) if judged else NO_VERDICT
    if row.calibrated and ratio and not inside:
        row.why_none = OTHER_STATES
    return row


# The reference's time this far above the profile's floor for it is a session
# that did not see the machine's usual quiet state.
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
