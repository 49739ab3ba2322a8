"""How calibrated a machine's intervals are, from several sessions of the same
builds with the A/A control: the spread of the ratios between sessions against
what their intervals claim, how often the control was called different and
whether it leans one way; and the machine's between-session variance, which a
diff of two sessions adds to their intervals.

These are the team's standard definitions: each row's standard error is the
one its t interval was made from, z is taken on log ratios, and the targets
below are what a calibrated machine meets. Every figure that reads a row's
interval as a standard error does so through `standard_error`."""

import dataclasses
import itertools
import math
from dataclasses import dataclass, field

import numpy as np
from scipy import stats as scipy_stats

from . import analysis, intervals, standard_check, state, stats
from ..model import axes, workloads

# Targets: worst cell's z RMS at most, share holding the median at least.
Z_RMS_TARGET = 1.25
HOLDS_TARGET = 0.90
# The control is biased where its mean log ratio is outside its own interval
# and further from 0 than this.
BIAS_TOLERANCE = math.log(1.002)
ALARM_SHARE = 0.05  # what an exact 95 % interval calls different
# The verdicts of the control that are alarms: it is no different from itself.
ALARMS = ("faster", "slower")


def block_variance(rows):
    """The machine's usual noise of one block's ln ratio: the pooled variance
    of the sessions' rows, their own se² × blocks weighted by their degrees
    of freedom; None without rows. (A median of the rows' variances sits
    below their mean, the more so the fewer blocks a row has: a floor from it
    let the control miss in the noisier sets.)"""
    found = [intervals.standard_error(r) ** 2 * (r.get("blocks") or stats.OLD_BLOCKS) for r in rows]
    return float(np.average(found, weights=[intervals.degrees_of_freedom(r) for r in rows])) \
        if found else None


def cells(doc):
    """(workload, build or CONTROL) -> summary row, for every non-reference row,
    with or without an interval."""
    reference = doc["reference"]
    controls = intervals.control_keys(doc)
    return {(row["workload"], intervals.kind_of(row["build"], doc, controls)): row
            for row in doc["summary"] if row["build"] != reference}


def allowed_alarms(count):
    """The most alarms among `count` control cells that exact 95 % intervals
    stay within 95 % of the time."""
    return int(scipy_stats.binom.ppf(0.95, count, ALARM_SHARE))


@dataclass
class Bias:
    """The control's mean log ratio over sessions with its t interval's half-width."""

    mean: float
    half: float
    sessions: int

    @property
    def biased(self):
        return abs(self.mean) > self.half and abs(self.mean) > BIAS_TOLERANCE


def control_bias(logs):
    """A Bias of the control's log ratios; None below two."""
    if len(logs) < 2:
        return None
    half = (intervals.t_quantile(len(logs) - 1) * float(np.std(logs, ddof=1))
            / math.sqrt(len(logs)))
    return Bias(float(np.mean(logs)), half, len(logs))


def exact_z_rms(dfs):
    """What exact intervals give for z RMS over pairs with these degrees of
    freedom: the root of the mean of v / (v - 2), v the pair's summed df."""
    return math.sqrt(np.mean([v / (v - 2) if v > 2 else 3.0 for v in dfs]))


@dataclass
class Figures:
    sessions: int
    date: str = None  # of the last session
    z_rms: dict = field(default_factory=dict)  # (workload, build) -> RMS of z
    exact: dict = field(default_factory=dict)  # (workload, build) -> z RMS of exact intervals
    half_width: dict = field(default_factory=dict)  # (workload, build) -> median half-width
    # (workload, build) -> the sessions (from 1) with no interval there; a
    # cell with fewer than 3 others has no z RMS.
    not_computable: dict = field(default_factory=dict)
    holds_median: float = 0.0
    control_cells: int = 0  # control cells over all sessions
    alarms: int = None  # of those called faster or slower
    allowed: int = None
    bias: dict = field(default_factory=dict)  # workload -> Bias, or None below 2 sessions
    pairwise: float = 0.0
    text: str = None  # the one-line summary, which the report writes
    # Sets of sessions each judged with a profile of the others (0: as they ran).
    held_out: int = 0
    standard: object = None  # standard_check.Check: whether the intervals hold

    @property
    def worst(self):
        return max(self.z_rms, key=self.z_rms.get)

    @property
    def has_control(self):
        return self.alarms is not None

    @property
    def biased(self):
        """The workloads on which the control leans, or could not be judged."""
        return [w for w, b in self.bias.items() if b is None or b.biased]

    @property
    def checks(self):
        """Each target: (name, met)."""
        return [("z RMS", self.z_rms[self.worst] <= Z_RMS_TARGET),
                ("holds", self.holds_median >= HOLDS_TARGET),
                ("control", self.has_control),
                ("alarms", self.has_control and self.alarms <= self.allowed),
                ("bias", self.has_control and not self.biased)]

    @property
    def calibrated(self):
        """The standard check's verdict; the figures above are the older
        form's, kept for comparison."""
        return bool(self.standard and self.standard.passed)


def of_sessions(docs):
    """The calibration figures over saved sessions (at least 3, the same builds);
    ValueError when there are none."""
    if len(docs) < 3:
        raise ValueError(f"{len(docs)} sessions; the figures need at least 3")
    sessions = [cells(doc) for doc in docs]
    keys = sorted(set.intersection(*[set(s) for s in sessions]))
    if not keys:
        raise ValueError("no workload and build is common to all sessions")
    dates = sorted(d["date"] for d in docs if d.get("date"))
    out = Figures(len(docs), dates[-1][:10] if dates else None)
    held = cases = inside = pairs = 0
    for key in keys:
        out_of = [number for number, s in enumerate(sessions, 1)
                  if not intervals.usable(s[key])]
        if out_of:
            out.not_computable[key] = out_of
        rows = [s[key] for s in sessions if intervals.usable(s[key])]
        if len(rows) < 3:
            continue
        median = float(np.median([r["ratio"] for r in rows]))
        held += sum(r["ci_low"] <= median <= r["ci_high"] for r in rows)
        cases += len(rows)
        for a, b in itertools.permutations(rows, 2):
            inside += a["ci_low"] <= b["ratio"] <= a["ci_high"]
            pairs += 1
        couples = list(itertools.combinations(rows, 2))
        z = [(math.log(a["ratio"]) - math.log(b["ratio"]))
             / math.hypot(intervals.standard_error(a), intervals.standard_error(b))
             for a, b in couples]
        out.z_rms[key] = float(np.sqrt(np.mean(np.square(z))))
        out.exact[key] = exact_z_rms([intervals.degrees_of_freedom(a)
                                      + intervals.degrees_of_freedom(b) for a, b in couples])
        out.half_width[key] = float(np.median(
            [stats.half_width(r["ratio"], r["ci_low"], r["ci_high"]) for r in rows]))
    if not out.z_rms:
        raise ValueError("no workload and build has an interval in 3 sessions")
    out.standard = standard_check.judge(sessions)
    out.holds_median = held / cases
    out.pairwise = inside / pairs
    control = [k for k in keys if k[1] == intervals.CONTROL]
    if control:
        verdicts = [s[k]["verdict"] for s in sessions for k in control]
        out.control_cells = len(verdicts)
        out.alarms = sum(v in ALARMS for v in verdicts)
        out.allowed = allowed_alarms(len(verdicts))
        for key in control:
            out.bias[key[0]] = control_bias([math.log(s[key]["ratio"]) for s in sessions
                                             if intervals.usable(s[key])])
    return out


def between_sessions(logs, standard_errors):
    """The variance of `logs` between sessions beyond what the sessions' own
    standard errors explain: max(0, var(logs, ddof=1) - mean(se²)); None below
    two sessions."""
    if len(logs) < 2:
        return None
    return max(0.0, float(np.var(logs, ddof=1) - np.mean(np.square(standard_errors))))


def machine_variances(docs):
    """{build or CONTROL: {workload: {ratio_tau2, block_var, log_tau2, floor,
    sessions, state, quiet, relation}}} over the sessions: the machine's
    quiet state and how each ratio moves with it (`state_cells`); of the
    sessions' rows made again at that state (`held_out_rows`), the
    between-session variance of ln(ratio to the reference) beyond the
    sessions' own, floored as a session with the profile floors it, and the
    usual noise of one block's ln ratio
    (`block_variance`) (both None for the reference); the between-session
    variance of ln(estimate) (a row without log_se counts as 0); the median
    estimate in seconds, the machine's usual fast state for that build; and
    how the ratio moves with the machine's speed (`state_fit`; None for the
    reference and the control)."""
    anchors = state_cells(docs)
    if analysis.relates({"builds": anchors}):
        docs = held_out_rows(docs, anchors)
    found = {}
    for doc in docs:
        controls = intervals.control_keys(doc)
        speed = reference_logs(doc["summary"], doc["reference"])
        for row in doc["summary"]:
            if row.get("estimate") is None:
                continue
            kind = intervals.kind_of(row["build"], doc, controls)
            mine = found.setdefault(kind, {}).setdefault(row["workload"], [])
            mine.append((row, row["build"] == doc["reference"], speed.get(row["workload"])))
    out = {}
    for kind, per_workload in found.items():
        for workload, rows in per_workload.items():
            # The sessions' own noise, not what an earlier profile added to it.
            ratios = [(intervals.within(r), x) for r, reference, x in rows
                      if not reference and intervals.usable(r)]
            estimates = [r["estimate"] for r, _, _ in rows]
            reference = all(reference for _, reference, _ in rows)
            anchor = (anchors.get(kind) or {}).get(workload, {})
            block_var = block_variance([r for r, _ in ratios])
            ratio_tau2 = between_sessions([math.log(r["ratio"]) for r, _ in ratios],
                                          [intervals.own_error(r, block_var) for r, _ in ratios])
            out.setdefault(kind, {})[workload] = {
                "ratio_tau2": None if reference else ratio_tau2,
                "block_var": None if reference else block_var,
                "log_tau2": between_sessions(np.log(estimates).tolist(),
                                             [r.get("log_se") or 0.0 for r, _, _ in rows]),
                "floor": float(np.median(estimates)),
                "sessions": len(rows),
                # The control is the reference's own program: nothing in it
                # moves with the machine's state, and a line would fit noise.
                # A ratio at the quiet state has had that move taken out.
                "state": None if reference or kind == intervals.CONTROL or anchor.get("relation")
                else state_fit(ratios, block_var),
                **anchor,
            }
    return out


def held_out_rows(docs, anchors):
    """The sessions, each with its rows made again at the quiet state of the
    others' relations (`state_cells`; of all of them, `anchors`, where the
    others are too few). A line fitted to a session's own blocks as well
    draws its ratio to the others', and their spread would say the profile
    holds better than it does on a session it has not seen."""
    out = []
    for number, doc in enumerate(docs):
        others = docs[:number] + docs[number + 1:]
        cells = state_cells(others) if len(others) >= 3 else anchors
        if not analysis.relates({"builds": cells}):
            cells = anchors
        rows = analysis.at_state(doc, {"reference": doc["reference"], "builds": cells})
        out.append(dict(doc, summary=[dataclasses.asdict(row) for row in rows]))
    return out


def state_cells(docs):
    """{build or CONTROL: {workload: {"quiet": seconds, "relation": the
    state.Relation of its ratio to the reference as a dict, or None}}}: each
    build's quiet figure over the sessions' blocks, and how the ratio of two
    different programs moves with the distance from it (none for one program:
    the reference, a revision of it, the control)."""
    pairs = {}
    for doc in docs:
        if not doc.get("builds"):
            continue  # a summary alone: no blocks to relate
        reference = doc["reference"]
        controls = intervals.control_keys(doc)
        for workload in workloads.NAMES:
            baseline = analysis.saved_series(doc, reference, workload)
            for key in doc["builds"]:
                sample = analysis.saved_series(doc, key, workload)
                if not len(sample.values) or not len(baseline.values):
                    continue
                rounds = stats.total_rounds(sample, baseline)
                kind = intervals.kind_of(key, doc, controls)
                pairs.setdefault((kind, workload), []).append(
                    (stats.block_logs(sample, rounds), stats.block_logs(baseline, rounds),
                     axes.same_program(key, reference)))
    quiet = {cell: state.quiet_figure([s for s, _, _ in found]) for cell, found in pairs.items()}
    out = {}
    for (kind, workload), found in pairs.items():
        reference_quiet = quiet.get((docs[-1]["reference"], workload))
        relation = None
        if not any(same for _, _, same in found) and reference_quiet is not None:
            relation = state.pooled_relation([(s, b) for s, b, _ in found],
                                             (quiet[(kind, workload)], reference_quiet))
        out.setdefault(kind, {})[workload] = {
            "quiet": None if quiet[(kind, workload)] is None else math.exp(quiet[(kind, workload)]),
            "relation": dataclasses.asdict(relation) if relation else None}
    return out


def reference_logs(rows, reference):
    """{workload: ln of the reference's estimate} over a session's summary
    rows: the session's speed."""
    return {row["workload"]: math.log(row["estimate"]) for row in rows
            if row["build"] == reference and row.get("estimate")}


# Sessions a fit of the ratio against the machine's speed needs: two for the
# line and two for its residuals' variance.
STATE_FIT_SESSIONS = 4


def state_fit(ratios, block_var=None):
    """How ln(ratio) moved with the machine's speed between sessions, from
    [(row, ln of the reference's estimate in its session)]: the least-squares
    line's slope and its variance, the speed it is centred on, and the
    residuals' variance beyond the sessions' own errors (tau2). A ratio of two
    different programs changes with the machine's state (one leans on memory,
    the other not), but which way did not hold from one set of sessions to
    the next here: so the line gives variance that grows with a session's
    distance from the centre (`state_variance`), not a correction.
    None below STATE_FIT_SESSIONS sessions or where the speed did not vary."""
    if len(ratios) < STATE_FIT_SESSIONS:
        return None
    x = np.array([speed for _, speed in ratios])
    y = np.log([r["ratio"] for r, _ in ratios])
    if np.ptp(x) == 0:
        return None
    line = scipy_stats.linregress(x, y)
    residuals = y - (line.intercept + line.slope * x)
    errors = np.square([intervals.own_error(r, block_var) for r, _ in ratios])
    tau2 = max(0.0, float(np.sum(np.square(residuals)) / (len(x) - 2) - np.mean(errors)))
    return {"slope": float(line.slope), "slope_var": float(line.stderr ** 2),
            "centre": float(np.mean(x)), "tau2": tau2}


def summary(figures):
    """The calibration's one-line summary as data, which a profile and a
    session save and the texts put in words: the worst cell's z RMS, the
    share holding the median, the control's alarms and the workloads it
    leans on, each with its target."""
    met = dict(figures.checks)
    check = figures.standard
    return {
        "calibrated": figures.calibrated,
        "check": {"passed": check.passed, "pooled_h": check.pooled_h,
                  "pooled_p": check.pooled_p, "worst": list(check.worst or []) or None,
                  "worst_h": check.cell_h.get(check.worst), "aa_h": check.aa_h,
                  "withheld": check.withheld, "fails": list(check.fails),
                  "sessions": check.sessions},
        "date": figures.date,
        "z_rms_worst": figures.z_rms[figures.worst],
        "worst": list(figures.worst),
        "z_rms_target": Z_RMS_TARGET,
        "z_rms_met": met["z RMS"],
        "holds_median": figures.holds_median,
        "holds_target": HOLDS_TARGET,
        "holds_met": met["holds"],
        "control": figures.has_control,
        "alarms": figures.alarms,
        "control_cells": figures.control_cells,
        "allowed": figures.allowed,
        "bias": [{"workload": w, "mean_log_ratio": b and b.mean}
                 for w, b in figures.bias.items() if b is None or b.biased],
        "not_computable": len(figures.not_computable),
        "held_out": figures.held_out,
    }


def as_json(figures, paths):
    return {
        "sessions": figures.sessions,
        "date": figures.date,
        "files": paths,
        "calibrated": figures.calibrated,
        "text": figures.text,
        "summary": summary(figures),
        "z_rms": [{"workload": w, "build": b, "z_rms": v, "exact": figures.exact[(w, b)],
                   "median_half_width": figures.half_width[(w, b)]}
                  for (w, b), v in figures.z_rms.items()],
        "z_rms_worst": figures.z_rms[figures.worst],
        "not_computable": [{"workload": w, "build": b, "sessions": numbers}
                           for (w, b), numbers in figures.not_computable.items()],
        "holds_median": figures.holds_median,
        "control_cells": figures.control_cells,
        "control_alarms": figures.alarms,
        "control_alarms_allowed": figures.allowed,
        "control_bias": [{"workload": w, "mean_log_ratio": b and b.mean,
                          "half_width": b and b.half, "biased": None if b is None else b.biased}
                         for w, b in figures.bias.items()],
        "pairwise_share": figures.pairwise,
        "held_out_sets": figures.held_out,
    }
