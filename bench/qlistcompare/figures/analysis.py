"""From runs to figures: per workload the ratio of every build to the
reference, with its interval and verdict, what the machine did, and the
warnings that apply; for one session, and for a saved file's rows. One
routine, `figures`, makes the intervals that the summary reports and
calibration reads; on a calibrated machine `across_sessions` widens them by
how far each ratio moves between sessions."""

import collections
import dataclasses
import math

import numpy as np

from ..model import axes, defaults, fields, workloads
from ..model.fields import SummaryRow
from . import intervals, multiplicity, samples, state, stats, warning_table


def placement_count(doc, key):
    """The placements a build in a saved file was timed in: its rounds per cycle."""
    return len(doc["builds"][key].get("layout_pads") or [0])


# The Runs made of saved files lately, with the block figures they hold:
# calibrate makes a profile of each set of sessions but one, and each of
# those reads every session's blocks again. (id of the build's saved entry,
# workload, blocks) -> (that entry, Runs); the entry is kept so that its id
# names it alone.
_SERIES = collections.OrderedDict()
SERIES_KEPT = 512


def saved_series(doc, key, workload):
    """A build's runs of one workload from a saved file."""
    build = doc["builds"][key]
    blocks = (doc.get("settings") or {}).get("blocks") or samples.OLD_BLOCKS
    cached = _SERIES.get((id(build), workload, blocks))
    if cached and cached[0] is build and cached[1].values.tolist() == build["means"][workload]:
        return cached[1]
    runs = build.get("runs") or {}
    # Without its runs' placements, a file's blocks can only be spans of rounds.
    placements_per_block = (build.get("placements_per_block") or 0) if runs.get("layout") else 0
    found = samples.Runs.of(build["means"][workload], runs.get("round"), runs.get("layout"),
                            placement_count(doc, key), placements_per_block, blocks,
                            build.get("layout_pads") if placements_per_block else None)
    _SERIES[(id(build), workload, blocks)] = (build, found)
    while len(_SERIES) > SERIES_KEPT:
        _SERIES.popitem(last=False)
    return found


def paired_ratios(series, reference_key):
    """One workload's ratios from every build's runs in one session: {key:
    stats.Comparison of its ratio to the reference} for every other build,
    paired over every block both hold, as they ran: the number the two
    builds' times show."""
    baseline = series[reference_key]
    return {key: stats.paired(sample, baseline) for key, sample in series.items()
            if key != reference_key}


def run_facts(runs):
    """What the warnings look at in a build's runs alone."""
    return warning_table.Facts(slow_share=samples.slow_share(runs), spread=samples.spread(runs))


def state_gap(key, sample, baseline, reference_key):
    """For a ratio over both of the machine's states, how far they disagree."""
    if key == reference_key or not axes.same_program(key, reference_key):
        return None
    return stats.state_gap(sample, baseline)


def workload_rows(workload, series, reference_key):
    """The summary rows of one workload: estimate, ratio, interval, verdict,
    what the machine did, the placements' spread and the warnings, for every
    build. A build's time and its ratio are over the same blocks, every one
    that holds its runs, so that the ratio of two rows' times is the ratio
    the row prints."""
    rounds = samples.total_rounds(*series.values())
    comparisons = paired_ratios(series, reference_key)
    rows = []
    for key, sample in series.items():
        facts = run_facts(sample)
        facts.state_gap = state_gap(key, sample, series[reference_key], reference_key)
        row = SummaryRow(workload=workload, build=key, runs=len(sample.values),
                         estimate=samples.estimate(sample, rounds), ratio=1.0,
                         ci_low=1.0, ci_high=1.0, p_value=None, verdict="reference",
                         blocks=finite_blocks(sample, rounds), slow_share=facts.slow_share,
                         log_se=samples.log_standard_error(sample, rounds),
                         placement_spread=samples.placement_spread(sample))
        if key in comparisons:
            c = comparisons[key]
            row.ratio, row.ci_low, row.ci_high = c.ratio, c.low, c.high
            row.p_value, row.verdict, row.blocks = c.p_value, c.verdict, c.blocks
        row.slow_blocks = facts.slow_blocks = finite_blocks(sample, rounds) - row.blocks
        facts.blocks = row.blocks + row.slow_blocks
        row.warnings = warning_table.marks(facts)
        rows.append(row)
    return rows


def finite_blocks(runs, rounds):
    """The blocks that hold runs of the build: all of them unless cut short."""
    return int(np.isfinite(samples.block_logs(runs, rounds)).sum())


def summary_rows(series_of, keys, reference_key):
    """Every workload's rows, workload by workload; `series_of(key, workload)`
    gives the runs."""
    return [row for workload in workloads.NAMES
            for row in workload_rows(workload, {key: series_of(key, workload) for key in keys},
                                     reference_key)]


def across_sessions(rows, profile, reference_key, controls):
    """Widens each ratio's interval by how far the profile found that ratio,
    as sessions ran it, to move between its sessions on this machine (a
    build the profile lacks takes its workload's largest), so that the
    interval holds for another session too; its degrees of freedom carry
    how well the profile knows that (intervals.widened). The session's own
    interval is kept beside it and the verdict follows the wider one; the
    session's own variance counts as at least the machine's usual noise for
    as many blocks (intervals.floored), and with that floor a quarter of the
    blocks give a verdict (stats.min_quiet_blocks). Only on a workload where
    the session ran in the range of states the profile's sessions saw
    (state.covers): elsewhere its intervals stay its own. Every row takes
    its workload's state (`above_quiet`); {workload: state} is returned.
    No ratio moves. `controls` are the keys of the A/A copies."""
    states = state.of_session(rows, reference_key, profile)
    for row in rows:
        row.above_quiet = states.get(row.workload)
        if row.build == reference_key or row.ci_low is None:
            continue
        if not state.covers(profile, reference_key, row.workload, states.get(row.workload)):
            continue
        kind = intervals.CONTROL if row.build in controls else row.build
        between = intervals.between_part(profile, kind, row.workload)
        if between is None:
            continue
        row.between_sd = math.sqrt(between[0])
        row.within_low, row.within_high = row.ci_low, row.ci_high
        block_var = intervals.block_var(profile, kind, row.workload)
        row.ci_low, row.ci_high, df = intervals.widened(
            row.ratio, row.ci_low, row.ci_high, row.blocks, between, block_var)
        row.df = None if df == row.blocks - 1 else df
        floored = block_var is not None and row.blocks >= stats.min_quiet_blocks(
            row.blocks + (row.slow_blocks or 0), floored=True)
        if row.verdict in stats.VERDICTS or (row.verdict == stats.NOT_ENOUGH and floored):
            row.verdict = stats.verdict(row.ci_low, row.ci_high)
    return states


def as_ran(doc):
    """A saved session's rows with their own intervals, as it ran: as saved
    (`own_row`) by this method, else made again from its runs where it has
    them (`remade`): files whose ratios were read at a machine's quiet
    state, or whose times were over other blocks than their ratios."""
    return remade(doc) if remakes(doc) else [own_row(row) for row in doc["summary"]]


def remakes(doc):
    """Whether a saved session's rows are made again from its runs to be as
    this version makes them: they were made otherwise, and it has its runs."""
    builds = doc.get("builds") or {}
    return ((doc.get("state") or {}).get("other_programs") != state.AS_RAN and bool(builds)
            and all(build.get("means") for build in builds.values()))


def remade(doc):
    """A saved session's rows made again from its runs, with no profile."""
    return summary_rows(lambda key, workload: saved_series(doc, key, workload),
                        list(doc["builds"]), doc["reference"])


def judged_again(doc, profile):
    """A saved session as it would have run on a machine with `profile`: its
    rows as it ran (`as_ran`), widened by the profile (`across_sessions`),
    the table's verdicts judged together."""
    rows = as_ran(doc)
    controls = intervals.control_keys(doc)
    across_sessions(rows, profile, doc["reference"], controls)
    multiplicity.control(rows, controls=controls)
    return dict(doc, summary=[dataclasses.asdict(row) for row in rows],
                method=dict(doc.get("method") or {}, verdicts=multiplicity.HOLM))


ROW_FIELDS = set(fields.names(fields.SUMMARY))


def own_row(saved):
    """A saved summary row as its session alone gave it (intervals.within)."""
    widened = saved.get("within_low") is not None
    mine = dict(intervals.within(saved), between_sd=None, within_low=None, within_high=None,
                df=None)
    # Judged with the table's other rows, a verdict may have been held back.
    mine["verdict"] = saved.get("row_verdict") or saved["verdict"]
    mine["row_verdict"] = None
    row = SummaryRow(**{"runs": 0, "p_value": None,
                        **{k: v for k, v in mine.items() if k in ROW_FIELDS}})
    if widened:
        enough = row.blocks >= stats.min_quiet_blocks(row.blocks + (row.slow_blocks or 0))
        row.verdict = stats.verdict(row.ci_low, row.ci_high) if enough else stats.NOT_ENOUGH
    return row


def method():
    """How the figures were made, as the saved file records it."""
    return {"blocks": defaults.BLOCKS, "estimator_id": samples.ESTIMATOR,
            "slow_factor": samples.SLOW_FACTOR, "fast_state_factor": samples.QUIET_STATE,
            "same_program": stats.SAME_PROGRAM, "other_programs": state.AS_RAN,
            "verdicts": multiplicity.HOLM}


def saved_rows(doc):
    """(workload, build) -> summary row of a saved file. Its rows are taken as
    saved; what an older file's rows lack (a row, log_se, the reference's
    blocks) is computed from its runs as a session would now."""
    rows = {(r["workload"], r["build"]): r for r in doc.get("summary", [])}
    keys = [(w, k) for w in workloads.NAMES for k in doc["builds"]]
    if all(key in rows and "log_se" in rows[key] for key in keys):
        return rows
    fresh = {(r.workload, r.build): dataclasses.asdict(r) for r in summary_rows(
        lambda key, workload: saved_series(doc, key, workload), list(doc["builds"]),
        doc["reference"])}
    out = {}
    for key in keys:
        row = dict(rows.get(key) or fresh[key])
        row.setdefault("log_se", fresh[key]["log_se"])
        if not row.get("blocks"):
            row["blocks"] = fresh[key]["blocks"]
        out[key] = row
    return out
