"""How calibrated a machine's intervals are, from several sessions of the same
builds with the A/A control: the spread of the ratios between sessions against
what their intervals claim, how often the control was called different and
whether it leans one way; and the machine's between-session variance, which a
diff of two sessions adds to their intervals.

These are the team's standard definitions: each row's standard error is the
one its t interval was made from, z is taken on log ratios, and the targets
below are what a calibrated machine meets. Every figure that reads a row's
interval as a standard error does so through `standard_error`."""

import itertools
import math
from dataclasses import dataclass, field

import numpy as np
from scipy import stats as scipy_stats

from ..model import axes
from . import stats

CONTROL = "A/A"
CONTROL_SUFFIX = axes.COPY_SUFFIX
# Blocks of a row that does not say (files saved before rows carried it).
DEFAULT_BLOCKS = 10
# Targets: worst cell's z RMS at most, share holding the median at least.
Z_RMS_TARGET = 1.25
HOLDS_TARGET = 0.90
# The control is biased where its mean log ratio is outside its own interval
# and further from 0 than this.
BIAS_TOLERANCE = math.log(1.002)
ALARM_SHARE = 0.05  # what an exact 95 % interval calls different
VERDICTS = ("faster", "slower")


def degrees_of_freedom(row):
    """Of a row's t interval: its blocks less one (blocks absent or 0: DEFAULT_BLOCKS)."""
    return max(int(row.get("blocks") or DEFAULT_BLOCKS) - 1, 1)


def t_quantile(df):
    return float(scipy_stats.t.ppf(0.5 + stats.CONFIDENCE / 2, df))


def usable(row):
    """Whether a row has a ratio and an interval to read."""
    return all(isinstance(row.get(k), (int, float)) and not isinstance(row.get(k), bool)
               and row[k] > 0 for k in ("ratio", "ci_low", "ci_high"))


def within(row):
    """The row as its session alone measured it: where a profile widened its
    interval by the machine's between-session variance, the interval before."""
    if row.get("within_low") is None:
        return row
    return dict(row, ci_low=row["within_low"], ci_high=row["within_high"])


def widened(ratio, low, high, blocks, tau2, block_var=None):
    """(low, high): a t interval of ln(ratio) over `blocks` - 1 degrees of
    freedom, its variance that of [low, high] (at least `block_var` / blocks,
    see `floored`) plus `tau2`. The degrees of freedom stay the blocks': the
    interval's standard error is then what the standard arithmetic reads
    back from it."""
    t = t_quantile(max(blocks - 1, 1))
    own = ((math.log(high) - math.log(low)) / (2 * t)) ** 2
    se = math.sqrt(floored(own, blocks, block_var) + tau2)
    return math.exp(math.log(ratio) - t * se), math.exp(math.log(ratio) + t * se)


def floored(variance, blocks, block_var):
    """A session's own variance of a ln ratio over `blocks` blocks, at least
    what the machine's usual noise per block (`block_var`, None for none)
    gives over as many. A t interval over ten or twenty blocks of noise that
    jumps between states comes out far narrower than the noise now and then;
    such an interval is luck, and between sessions it did not hold."""
    if not block_var:
        return variance
    return max(variance, block_var / max(int(blocks or DEFAULT_BLOCKS), 1))


def block_variance(rows):
    """The machine's usual noise of one block's ln ratio: the pooled variance
    of the sessions' rows, their own se² × blocks weighted by their degrees
    of freedom; None without rows. (A median of the rows' variances sits
    below their mean, the more so the fewer blocks a row has: a floor from it
    let the control miss in the noisier sets.)"""
    found = [standard_error(r) ** 2 * (r.get("blocks") or DEFAULT_BLOCKS) for r in rows]
    return float(np.average(found, weights=[degrees_of_freedom(r) for r in rows])) \
        if found else None


def standard_error(row):
    """The standard error of ln(ratio) that the row's t interval was made from:
    (ln high - ln low) / (2 t), t over its degrees of freedom."""
    return max((math.log(row["ci_high"]) - math.log(row["ci_low"]))
               / (2 * t_quantile(degrees_of_freedom(row))), 1e-12)


def control_keys(doc):
    """The keys of the A/A control: the reference's copy, by the key that
    `control_copy` gives it or the mark of its saved build. (Not any key that
    starts with the reference's: qt6-x86_64-clang16 is no copy of qt6-x86_64.)"""
    reference = doc["reference"]
    builds = doc.get("builds") or {}
    keys = {row["build"] for row in doc["summary"]} | set(builds)
    return {k for k in keys if k == reference + CONTROL_SUFFIX
            or (builds.get(k) or {}).get("copy_of") == reference}


def kind_of(key, doc, controls=None):
    """The name a build's cells go by: its key, or CONTROL for the control."""
    controls = control_keys(doc) if controls is None else controls
    return CONTROL if key in controls else key


def cells(doc):
    """(workload, build or CONTROL) -> summary row, for every non-reference row,
    with or without an interval."""
    reference = doc["reference"]
    controls = control_keys(doc)
    return {(row["workload"], kind_of(row["build"], doc, controls)): row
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
    half = t_quantile(len(logs) - 1) * float(np.std(logs, ddof=1)) / math.sqrt(len(logs))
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
        return all(met for _, met in self.checks)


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
        out_of = [number for number, s in enumerate(sessions, 1) if not usable(s[key])]
        if out_of:
            out.not_computable[key] = out_of
        rows = [s[key] for s in sessions if usable(s[key])]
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
             / math.hypot(standard_error(a), standard_error(b)) for a, b in couples]
        out.z_rms[key] = float(np.sqrt(np.mean(np.square(z))))
        out.exact[key] = exact_z_rms([degrees_of_freedom(a) + degrees_of_freedom(b)
                                      for a, b in couples])
        out.half_width[key] = float(np.median(
            [stats.half_width(r["ratio"], r["ci_low"], r["ci_high"]) for r in rows]))
    if not out.z_rms:
        raise ValueError("no workload and build has an interval in 3 sessions")
    out.holds_median = held / cases
    out.pairwise = inside / pairs
    control = [k for k in keys if k[1] == CONTROL]
    if control:
        verdicts = [s[k]["verdict"] for s in sessions for k in control]
        out.control_cells = len(verdicts)
        out.alarms = sum(v in VERDICTS for v in verdicts)
        out.allowed = allowed_alarms(len(verdicts))
        for key in control:
            out.bias[key[0]] = control_bias([math.log(s[key]["ratio"]) for s in sessions
                                             if usable(s[key])])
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
    sessions, state}}} over the sessions: the between-session variance of
    ln(ratio to the reference) beyond the sessions' own, floored as a session
    with the profile floors it, and the usual noise of one block's ln ratio
    (`block_variance`) (both None for the reference); the between-session
    variance of ln(estimate) (a row without log_se counts as 0); the median
    estimate in seconds, the machine's usual fast state for that build; and
    how the ratio moves with the machine's speed (`state_fit`; None for the
    reference and the control)."""
    found = {}
    for doc in docs:
        controls = control_keys(doc)
        speed = reference_logs(doc["summary"], doc["reference"])
        for row in doc["summary"]:
            if row.get("estimate") is None:
                continue
            kind = kind_of(row["build"], doc, controls)
            mine = found.setdefault(kind, {}).setdefault(row["workload"], [])
            mine.append((row, row["build"] == doc["reference"], speed.get(row["workload"])))
    out = {}
    for kind, per_workload in found.items():
        for workload, rows in per_workload.items():
            # The sessions' own noise, not what an earlier profile added to it.
            ratios = [(within(r), x) for r, reference, x in rows
                      if not reference and usable(r)]
            estimates = [r["estimate"] for r, _, _ in rows]
            reference = all(reference for _, reference, _ in rows)
            block_var = block_variance([r for r, _ in ratios])
            ratio_tau2 = between_sessions([math.log(r["ratio"]) for r, _ in ratios],
                                          [own_error(r, block_var) for r, _ in ratios])
            out.setdefault(kind, {})[workload] = {
                "ratio_tau2": None if reference else ratio_tau2,
                "block_var": None if reference else block_var,
                "log_tau2": between_sessions(np.log(estimates).tolist(),
                                             [r.get("log_se") or 0.0 for r, _, _ in rows]),
                "floor": float(np.median(estimates)),
                "sessions": len(rows),
                # The control is the reference's own program: nothing in it
                # moves with the machine's state, and a line would fit noise.
                "state": None if reference or kind == CONTROL else state_fit(ratios, block_var),
            }
    return out


def own_error(row, block_var):
    """A row's standard error as a session on a machine with the profile
    takes it: floored (`floored`) by the machine's usual noise per block."""
    return math.sqrt(floored(standard_error(row) ** 2, row.get("blocks"), block_var))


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
    errors = np.square([own_error(r, block_var) for r, _ in ratios])
    tau2 = max(0.0, float(np.sum(np.square(residuals)) / (len(x) - 2) - np.mean(errors)))
    return {"slope": float(line.slope), "slope_var": float(line.stderr ** 2),
            "centre": float(np.mean(x)), "tau2": tau2}


def state_variance(fit, away):
    """The variance of ln(ratio) between sessions whose references' ln times
    lie `away` apart, beyond the residuals': what the line's slope, or one
    its standard error steeper, moves the ratio over that distance."""
    return (fit["slope"] ** 2 + fit["slope_var"]) * away ** 2


def interval_of_change(difference, parts):
    """A t interval of a difference of logs whose variance is the sum of
    `parts`, each (variance, its degrees of freedom), with the degrees of
    freedom of the sum by Welch-Satterthwaite: (low, high, p value, df), the
    ends as ratios. A variance of 0 gives a point."""
    total = sum(variance for variance, _ in parts)
    if total == 0:
        ratio = math.exp(difference)
        return ratio, ratio, 1.0 if difference == 0 else 0.0, math.inf
    df = total ** 2 / sum(variance ** 2 / df for variance, df in parts if variance > 0)
    scale = math.sqrt(total)
    half = t_quantile(df) * scale
    p = float(2 * scipy_stats.t.sf(abs(difference) / scale, df))
    return math.exp(difference - half), math.exp(difference + half), p, df


def as_json(found, paths):
    return {
        "sessions": found.sessions,
        "date": found.date,
        "files": paths,
        "calibrated": found.calibrated,
        "text": found.text,
        "z_rms": [{"workload": w, "build": b, "z_rms": v, "exact": found.exact[(w, b)],
                   "median_half_width": found.half_width[(w, b)]}
                  for (w, b), v in found.z_rms.items()],
        "z_rms_worst": found.z_rms[found.worst],
        "not_computable": [{"workload": w, "build": b, "sessions": numbers}
                           for (w, b), numbers in found.not_computable.items()],
        "holds_median": found.holds_median,
        "control_cells": found.control_cells,
        "control_alarms": found.alarms,
        "control_alarms_allowed": found.allowed,
        "control_bias": [{"workload": w, "mean_log_ratio": b and b.mean,
                          "half_width": b and b.half, "biased": None if b is None else b.biased}
                         for w, b in found.bias.items()],
        "pairwise_share": found.pairwise,
        "held_out_sets": found.held_out,
    }
