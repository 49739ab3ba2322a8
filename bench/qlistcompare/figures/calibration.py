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

from ..model import workloads
from . import analysis, intervals, samples, standard_check, state, stats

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
    found = [intervals.standard_error(r) ** 2 * (r.get("blocks") or samples.OLD_BLOCKS)
             for r in rows]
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
class Check:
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
    # Where a session's figures are not what it measured (`measured_misses`).
    misses: list = field(default_factory=list)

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
        """The standard check's verdict, where every session's figures are
        what it measured; the figures above are the older form's, kept for
        comparison."""
        return bool(self.standard and self.standard.passed) and not self.misses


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
    out = Check(len(docs), dates[-1][:10] if dates else None)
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
        # Each control row by its own verdict: one judged with a table's
        # others may have had a call held back that, per row, is an alarm.
        verdicts = [s[k].get("row_verdict") or s[k]["verdict"] for s in sessions for k in control]
        out.control_cells = len(verdicts)
        out.alarms = sum(v in ALARMS for v in verdicts)
        out.allowed = allowed_alarms(len(verdicts))
        for key in control:
            out.bias[key[0]] = control_bias([math.log(s[key]["ratio"]) for s in sessions
                                             if intervals.usable(s[key])])
    return out


# A row's interval holds the ratio of its own builds' times within this.
MEASURED_TOLERANCE = 0.01


@dataclass(frozen=True)
class Miss:
    """A row whose printed figures are not what its session measured."""

    session: int  # from 1
    workload: str
    build: str
    printed: tuple  # (ratio, low, high)
    measured: float  # the ratio of its times, or the ratio as it ran
    why: str  # "times" or "moved"


def measured_misses(docs, as_ran=None):
    """The rows of the sessions `docs` that print other than they measured:
    an interval that misses the ratio of the row's own times (by more than
    MEASURED_TOLERANCE), and, given the same sessions' rows `as_ran` (before
    a profile judged them), a ratio that the profile moved. A bias all
    sessions share passes the standard check; not this one."""
    out = []
    for number, doc in enumerate(docs):
        times = {(r["workload"], r["build"]): r.get("estimate") for r in doc["summary"]}
        before = {(r["workload"], r["build"]): r for r in (as_ran[number]["summary"]
                                                           if as_ran else [])}
        for row in doc["summary"]:
            key = (row["workload"], row["build"])
            base = times.get((row["workload"], doc["reference"]))
            if row["build"] == doc["reference"] or not intervals.usable(row):
                continue
            printed = (row["ratio"], row["ci_low"], row["ci_high"])
            if times.get(key) and base:
                measured = times[key] / base
                if not (row["ci_low"] / (1 + MEASURED_TOLERANCE) <= measured
                        <= row["ci_high"] * (1 + MEASURED_TOLERANCE)):
                    out.append(Miss(number + 1, *key, printed, measured, "times"))
            mine = (before.get(key) or {}).get("ratio")
            if mine and not math.isclose(mine, row["ratio"], rel_tol=1e-9):
                out.append(Miss(number + 1, *key, printed, mine, "moved"))
    return out


def between_sessions(logs, standard_errors):
    """The variance of `logs` between sessions beyond what the sessions' own
    standard errors explain: max(0, var(logs, ddof=1) - mean(se²)); None below
    two sessions. (For ln(estimate), whose spread nothing widens; a ratio's
    is `between_ratios`.)"""
    if len(logs) < 2:
        return None
    return max(0.0, float(np.var(logs, ddof=1) - np.mean(np.square(standard_errors))))


# A ratio's between-session variance is at least this share of the sessions'
# own: six sessions give 0 by chance for a spread that is there (in 17-38 % of
# simulated six-session profiles, whose rows then covered 81-91 %), while with
# it and the degrees of freedom below they cover 95-98 %; it costs an interval
# of no spread about 12 % of width.
FLOOR_SHARE = 0.25


def between_ratios(groups, own_variances, own_df):
    """(the between-session variance of log ratios, its degrees of freedom)
    over `groups`, lists of the log ratios of sessions that timed the same
    programs (two or more each), whose own variances are `own_variances`
    over `own_df` degrees of freedom each: their spread about their groups'
    means less the mean own variance, by Welch-Satterthwaite for that
    difference, at least FLOOR_SHARE of the median own variance (then with
    the spread's degrees of freedom); (None, None) without a group of two."""
    groups = [np.asarray(g, dtype=float) for g in groups if len(g) > 1]
    df = sum(len(g) - 1 for g in groups)
    if not df:
        return None, None
    spread = sum(float(np.sum(np.square(g - g.mean()))) for g in groups) / df
    own = float(np.mean(own_variances))
    found = spread - own
    floor = FLOOR_SHARE * float(np.median(own_variances))
    if found <= floor:
        return floor, df
    return found, found ** 2 / (spread ** 2 / df + own ** 2 / (len(own_variances) * own_df))


def machine_variances(docs):
    """{build or CONTROL: {workload: {ratio_tau2, block_var, log_tau2, floor,
    sessions, quiet, states}}} over the sessions, each with its rows as it
    ran (analysis.as_ran): the between-session variance of ln(ratio to the
    reference) beyond the sessions' own, floored as a session with the
    profile floors it, and the usual noise of one block's ln ratio
    (`block_variance`) (both None for the reference); the between-session
    variance of ln(estimate) (a row without log_se counts as 0); the median
    estimate in seconds, the machine's usual time for that build; the
    build's quiet figure over its blocks (state.quiet_figure); and for the
    reference, the range of the sessions' states (state.of_session)."""
    docs = as_ran_docs(docs)
    quiet = quiet_figures(docs)
    found = {}
    for doc in docs:
        controls = intervals.control_keys(doc)
        for row in doc["summary"]:
            if row.get("estimate") is None:
                continue
            kind = intervals.kind_of(row["build"], doc, controls)
            found.setdefault(kind, {}).setdefault(row["workload"], []).append(
                (row, row["build"] == doc["reference"]))
    out = {}
    for kind, per_workload in found.items():
        for workload, rows in per_workload.items():
            cell = variance_cell([r for r, _ in rows], all(ref for _, ref in rows))
            cell["quiet"] = quiet.get((kind, workload))
            out.setdefault(kind, {})[workload] = cell
    reference = docs[-1]["reference"]
    for workload, cell in (out.get(reference) or {}).items():
        profile = {"reference": reference, "builds": {reference: {workload: cell}}}
        cell["states"] = state.span_of([state.of_session(doc["summary"], reference, profile)
                                        .get(workload) for doc in docs])
    return out


def variance_cell(rows, reference):
    """A profile's cell of one build and workload from its sessions' rows."""
    # The sessions' own noise, not what an earlier profile added to it.
    ratios = [intervals.within(r) for r in rows if not reference and intervals.usable(r)]
    estimates = [r["estimate"] for r in rows]
    block_var = block_variance(ratios)
    own = [intervals.own_error(r, block_var) ** 2 for r in ratios]
    ratio_tau2, ratio_df = between_ratios(
        [[math.log(r["ratio"]) for r in ratios]], own,
        float(np.mean([intervals.degrees_of_freedom(r) for r in ratios])) if ratios else 1.0)
    return {
        "ratio_tau2": None if reference else ratio_tau2,
        "ratio_df": None if reference else ratio_df,
        "block_var": None if reference else block_var,
        "log_tau2": between_sessions(np.log(estimates).tolist(),
                                     [r.get("log_se") or 0.0 for r in rows]),
        "floor": float(np.median(estimates)),
        "sessions": len(rows),
    }


def as_ran_docs(docs):
    """The sessions, each with its rows as it ran (analysis.as_ran)."""
    return [dict(doc, summary=[dataclasses.asdict(row) for row in analysis.remade(doc)])
            if analysis.remakes(doc) else doc for doc in docs]


def quiet_figures(docs):
    """{(build or CONTROL, workload): its quiet figure in seconds} over the
    sessions' blocks, for the sessions that kept their runs."""
    logs = {}
    for doc in docs:
        if not doc.get("builds") or not all(b.get("means") for b in doc["builds"].values()):
            continue  # a summary alone: no blocks
        controls = intervals.control_keys(doc)
        for workload in workloads.NAMES:
            for key in doc["builds"]:
                runs = analysis.saved_series(doc, key, workload)
                if len(runs.values):
                    logs.setdefault((intervals.kind_of(key, doc, controls), workload), []).append(
                        samples.block_logs(runs, samples.total_rounds(runs)))
    out = {}
    for cell, found in logs.items():
        figure = state.quiet_figure(found)
        if figure is not None:
            out[cell] = math.exp(figure)
    return out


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
        "measured_misses": len(figures.misses),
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
