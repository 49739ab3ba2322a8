"""From runs to figures: per workload the ratio of every build to the
reference, with its interval and verdict, what the machine did, and the
warnings that apply; for one session, and for a before/after pair of saved
files. One routine, `figures`, makes the intervals that the summary reports
and calibration reads; on a calibrated machine `across_sessions` widens them
by how far each ratio moves between sessions."""

import dataclasses
import itertools
import math

import numpy as np

from . import calibration, profiles, stats, warning_table, workloads
from .results import DiffRow, SummaryRow, layout_count


def saved_series(doc, key, workload):
    """A build's runs of one workload from a saved file."""
    build = doc["builds"][key]
    runs = build.get("runs") or {}
    # Without its runs' placements, a file's blocks can only be spans of rounds.
    per_block = (build.get("placements_per_block") or 0) if runs.get("layout") else 0
    return stats.Runs.of(build["means"][workload], runs.get("round"), runs.get("layout"),
                         layout_count(doc, key), per_block,
                         (doc.get("settings") or {}).get("blocks") or OLD_BLOCKS)


# Files that do not say how many blocks their session had were cut into ten.
OLD_BLOCKS = 10


def figures(series, reference_key):
    """One workload's ratios from every build's runs in one session: {key:
    Comparison to the reference} for every other build, each over the blocks
    that pair spent in the machine's fast state."""
    baseline = series[reference_key]
    return {key: stats.paired(sample, baseline, keep=stats.pair_fast_blocks(sample, baseline))
            for key, sample in series.items() if key != reference_key}


def run_facts(runs):
    """What the warnings look at in a build's runs alone."""
    return warning_table.Facts(slow_share=stats.slow_share(runs), spread=stats.spread(runs))


def workload_rows(workload, series, reference_key):
    """The summary rows of one workload: estimate, ratio, interval, verdict,
    what the machine did, the placements' spread and the warnings, for every
    build. A build's own figure is over its own fast blocks, its ratio over
    those of the pair."""
    rounds = stats.total_rounds(*series.values())
    comparisons = figures(series, reference_key)
    rows = []
    for key, sample in series.items():
        own = stats.own_fast_blocks(sample, rounds)
        facts = run_facts(sample)
        row = SummaryRow(workload, key, len(sample.values),
                         stats.estimate(sample, rounds, keep=own), 1.0, 1.0, 1.0, None,
                         "reference", blocks=int(own.sum()), slow_share=facts.slow_share,
                         log_se=stats.log_standard_error(sample, rounds, keep=own),
                         placement_spread=stats.placement_spread(sample))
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
    return int(np.isfinite(stats.block_logs(runs, rounds)).sum())


def summary_rows(series_of, keys, reference_key):
    """Every workload's rows, workload by workload; `series_of(key, workload)`
    gives the runs."""
    return [row for workload in workloads.NAMES
            for row in workload_rows(workload, {key: series_of(key, workload) for key in keys},
                                     reference_key)]


def across_sessions(rows, profile, reference_key, controls):
    """Widens each ratio's interval by how far the profile found that ratio to
    move between sessions on this machine (a build the profile lacks takes its
    workload's largest), so that the interval holds for another session too.
    Where the profile fitted how the ratio moved with the machine's speed, the
    variance is the fit's residual one plus what the speed explains at this
    session's distance from the profile's sessions. The session's own interval
    is kept beside it and the verdict follows the wider one; the session's
    own variance counts as at least the machine's usual noise for as many
    blocks (calibration.floored), and with that floor a quarter of the blocks
    in the fast state give a verdict (stats.min_fast_blocks). `controls` are
    the keys of the A/A copies."""
    speed = {r.workload: math.log(r.estimate) for r in rows
             if r.build == reference_key and r.estimate}
    for row in rows:
        if row.build == reference_key or row.ci_low is None:
            continue
        kind = calibration.CONTROL if row.build in controls else row.build
        tau2, _ = profiles.ratio_variance(profile, kind, row.workload, speed.get(row.workload))
        if tau2 is None:
            continue
        row.between_sd = math.sqrt(tau2)
        row.within_low, row.within_high = row.ci_low, row.ci_high
        block_var = profiles.block_var(profile, kind, row.workload)
        row.ci_low, row.ci_high = calibration.widened(row.ratio, row.ci_low, row.ci_high,
                                                      row.blocks, tau2, block_var)
        floored = block_var is not None and row.blocks >= stats.min_fast_blocks(
            row.blocks + (row.slow_blocks or 0), floored=True)
        if row.verdict in stats.VERDICTS or (row.verdict == stats.NOT_ENOUGH and floored):
            row.verdict = stats.verdict(row.ci_low, row.ci_high)


# Instruction counts this close count as the same program: a time difference
# between two such builds is then most likely where their code fell.
SAME_INSTRUCTIONS = 0.001
LAYOUT_NOTE = "instructions within 0.1 %: likely layout"


def note_layout(rows, instructions, reference_key):
    """Marks a significant time difference between builds whose instruction
    counts agree."""
    reference = instructions.get(reference_key, {}).get("counts")
    for row in rows:
        counts = instructions.get(row.build, {}).get("counts")
        if not reference or not counts or row.verdict not in ("faster", "slower"):
            continue
        ratio = counts[row.workload]["Ir"] / reference[row.workload]["Ir"]
        if abs(ratio - 1) <= SAME_INSTRUCTIONS:
            row.note = LAYOUT_NOTE


# The verdict of a diff row whose interval leaves the machine's drift between
# sessions out: no profile covers the files' machine.
NO_VERDICT = "no verdict"


def method():
    """How the figures were made, as the saved file records it."""
    return {"blocks": stats.BLOCKS, "estimator": stats.ESTIMATOR,
            "slow_factor": stats.SLOW_FACTOR, "fast_state_factor": stats.FAST_STATE}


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


def by_ratio(before, after, key):
    """Whether a build is compared by its ratio to a reference both files share."""
    return before["reference"] == after["reference"] and key != after["reference"]


def change_parts(old, new, ratio, block_var=None):
    """(ln after - ln before, [(variance, df)] of the two sessions' own noise),
    by ratio to the reference (each side's noise floored by a profile's
    `block_var`: calibration.own_error) or by time; (None, None) where a side
    has no standard error."""
    if ratio:
        if not (calibration.usable(old) and calibration.usable(new)):
            return None, None
        old, new = calibration.within(old), calibration.within(new)
        return (math.log(new["ratio"]) - math.log(old["ratio"]),
                [(calibration.own_error(row, block_var) ** 2,
                  calibration.degrees_of_freedom(row)) for row in (new, old)])
    if old.get("log_se") is None or new.get("log_se") is None:
        return None, None
    return (math.log(new["estimate"]) - math.log(old["estimate"]),
            [(row["log_se"] ** 2, calibration.degrees_of_freedom(row)) for row in (new, old)])


def diff_rows(before, after, profile=None):
    """Per workload and build present in both: AFTER over BEFORE, as the
    change of its ratio to the reference both files share, or of its time
    (the reference itself, and every build of files with different
    references), with a 95 % t interval.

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
    rows = []
    old_rows, new_rows = saved_rows(before), saved_rows(after)
    speeds = [calibration.reference_logs(rows.values(), doc["reference"])
              for rows, doc in ((old_rows, before), (new_rows, after))]
    common = [k for k in after["builds"] if k in before["builds"]]
    controls = calibration.control_keys(after)
    for workload in workloads.NAMES:
        for key in common:
            old, new = old_rows[(workload, key)], new_rows[(workload, key)]
            ratio = by_ratio(before, after, key)
            kind = calibration.kind_of(key, after, controls)
            floor = profiles.block_var(profile, kind, workload) if profile and ratio else None
            difference, parts = change_parts(old, new, ratio, floor)
            row = DiffRow(workload, key, new.get("runs") or 0, old["estimate"], new["estimate"],
                          math.nan, None, None, None, stats.NOT_COMPUTABLE,
                          list(new.get("warnings") or []), compared="ratio" if ratio else "time")
            rows.append(row)
            if difference is None:
                if not ratio:
                    row.ratio = new["estimate"] / old["estimate"]
                elif new.get("ratio") and old.get("ratio"):
                    row.ratio = new["ratio"] / old["ratio"]
                continue
            if profile is not None:
                part, row.calibrated = between_files(
                    profile, kind, workload, ratio, [side.get(workload) for side in speeds])
                parts += [part] if part else []
            row.ratio = math.exp(difference)
            row.ci_low, row.ci_high, row.p_value, _ = calibration.interval_of_change(
                difference, parts)
            row.verdict = (stats.verdict(row.ci_low, row.ci_high) if row.calibrated
                           else NO_VERDICT)
    return rows


def between_files(profile, kind, workload, ratio, speeds):
    """((variance, df) of a change's log from the machine between two
    sessions, how the profile covers the build: "build", "largest" or None),
    for a change by ratio or by time between sessions whose references ran
    at ln times `speeds` (before, after)."""
    fit = profiles.state_fit(profile, kind, workload) if ratio else None
    if fit is not None and None not in speeds:
        variance = 2 * fit["tau2"] + calibration.state_variance(fit, speeds[1] - speeds[0])
        return (variance, max(profile["sessions"] - 2, 1)), "build"
    tau2, own = profiles.tau2(profile, kind, workload, "ratio_tau2" if ratio else "log_tau2")
    if tau2 is None:
        return None, None
    return (2 * tau2, max(profile["sessions"] - 1, 1)), "build" if own else "largest"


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


def slow_share(rows):
    """The share of all rows' runs in the slow state, as the report's machine line gives it."""
    shares = [r.slow_share for r in rows]
    return sum(shares) / len(shares) if shares else 0.0


def build_axes(doc_builds):
    """{key: (group, compiler)}: what a build is besides its compiler (Qt,
    architecture, flags, revision) and its compiler, from the saved builds."""
    out = {}
    for key, build in doc_builds.items():
        axes = build.get("axes") or {}
        group = (axes.get("qt"), axes.get("arch"), axes.get("flags"), axes.get("rev"))
        out[key] = (group, axes.get("compiler", "gcc"))
    return out


def ranking(rows, doc_builds):
    """Per workload: the fastest build by the estimate, and where builds differ
    by compiler alone, the compilers fastest first per group, each step marked
    decided where the two intervals of the ratio to the reference are apart;
    and the pairs of compilers decided one way in some groups and the other
    way in others."""
    axes = build_axes(doc_builds)
    found = []
    for workload in workloads.NAMES:
        mine = [r for r in rows if r.workload == workload]
        if not mine:
            continue
        fastest = min(mine, key=lambda r: r.estimate)
        groups = {}
        for row in mine:
            if doc_builds[row.build].get("copy_of"):
                continue
            group, compiler = axes[row.build]
            low = row.ci_low if row.ci_low is not None else row.ratio
            high = row.ci_high if row.ci_high is not None else row.ratio
            groups.setdefault(group, {})[compiler] = (row.ratio, low, high)
        ranked = {group: sorted(found_, key=lambda c: found_[c][0])
                  for group, found_ in groups.items() if len(found_) > 1}
        found.append({"workload": workload, "fastest": fastest.build,
                      "fastest_seconds": fastest.estimate,
                      "compilers": [{"group": list(group), "order": order,
                                     "decided": [groups[group][a][2] < groups[group][b][1]
                                                 for a, b in zip(order, order[1:])]}
                                    for group, order in ranked.items()],
                      "flips": flips({g: groups[g] for g in ranked})})
    return found


def flips(groups):
    """[{faster, slower, only_in}] for each pair of compilers that is decided
    (intervals apart) one way in some groups and the other way in others."""
    out = []
    names = sorted({c for found in groups.values() for c in found})
    for a, b in itertools.combinations(names, 2):
        def ahead(x, y):
            return [g for g, found in groups.items()
                    if x in found and y in found and found[x][2] < found[y][1]]

        a_first, b_first = ahead(a, b), ahead(b, a)
        if a_first and b_first:
            faster, slower, where = (a, b, a_first) if len(a_first) <= len(b_first) \
                else (b, a, b_first)
            out.append({"faster": faster, "slower": slower, "only_in": [list(g) for g in where]})
    return out
