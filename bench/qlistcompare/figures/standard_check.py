"""Whether sessions' intervals hold between sessions: the team's standard
check, by its definitions, so that `calibrate` and a profile's label judge a
machine as the team does.

Each judged row (a verdict of "faster", "slower" or "no significant
difference", with an interval) gives y = ln(ratio) and the standard error s
its 95 % t interval was made from. If the intervals are what they claim,
every session's y is one true value plus s times a t variate. Per cell
(workload and build), Cochran's Q = sum w (y - ybar_w)², w = 1/s², and
H = sqrt(Q / (k - 1)): how many times wider the intervals would have to be to
explain how far the sessions differ (exact intervals: about 1.05). The A/A
control is judged against its true ratio 1: H_AA = sqrt(mean (y/s)²). Each p
value is by Monte Carlo under exact t intervals with the rows' own s and
degrees of freedom.

Not calibrated, where the sessions show beyond chance: the pooled Q's p
below 1 % and pooled H over 1.10 (too narrow); a cell's p below 1 % over the
cells (Bonferroni) and its H over 1.25; the A/A's p below 1 % and H_AA over
1.10; the pooled Q in its null's lowest 1 % and pooled H below 0.75 (far too
wide: the intervals hold but would hide real changes); or more than 25 % of
the rows withheld (no verdict). Exact intervals pass about 96 % of sets of 12
sessions; intervals 30 % too narrow fail 90 % of them, 1.5 times too wide
75 %."""

import math
from dataclasses import dataclass, field

import numpy as np
from scipy import stats as scipy_stats

from . import intervals, stats

H_TARGET, H_MATERIAL, H_WIDE, WITHHELD_TARGET, ALPHA, DRAWS = 1.25, 1.10, 0.75, 0.25, 0.01, 20000
SEED = 1


@dataclass
class Check:
    passed: bool
    pooled_h: float = None
    pooled_p: float = None
    cell_h: dict = field(default_factory=dict)  # (workload, build) -> H
    cell_p: dict = field(default_factory=dict)
    aa_h: float = None
    aa_p: float = None
    alarms: int = 0  # of the A/A rows, called faster or slower
    aa_rows: int = 0
    withheld: float = 0.0  # share of the rows without a verdict
    fails: list = field(default_factory=list)  # each reason it did not pass
    sessions: int = 0

    @property
    def worst(self):
        return max(self.cell_h, key=self.cell_h.get) if self.cell_h else None


def judged(row):
    return row.get("verdict") in stats.VERDICTS and intervals.usable(row)


def cochran_q(y, s):
    w = 1 / s ** 2
    mean = (w * y).sum(axis=-1, keepdims=True) / w.sum(axis=-1, keepdims=True)
    return (w * (y - mean) ** 2).sum(axis=-1)


def null_t(s, dfs, rng, draws):
    return s * rng.standard_t(dfs, size=(draws, len(s)))


def rows_figures(rows):
    y = np.array([math.log(r["ratio"]) for r in rows])
    s = np.array([intervals.standard_error(r) for r in rows])
    dfs = np.array([intervals.degrees_of_freedom(r) for r in rows])
    return y, s, dfs


def judge(sessions, rng=None, draws=DRAWS):
    """The Check of sessions given as {(workload, build or CONTROL): row};
    ValueError when they share no cell."""
    rng = rng or np.random.default_rng(SEED)
    keys = sorted(set.intersection(*[set(x) for x in sessions]))
    if not keys:
        raise ValueError("no cells common to all sessions")
    everything = [x[k] for x in sessions for k in keys]
    out = Check(False, withheld=sum(not judged(r) for r in everything) / len(everything),
                sessions=len(sessions))
    pooled_q, pooled_df, null_sum = 0.0, 0, np.zeros(draws)
    for key in keys:
        rows = [x[key] for x in sessions if judged(x[key])]
        if key[1] == intervals.CONTROL or len(rows) < 3:
            continue
        y, s, dfs = rows_figures(rows)
        q = float(cochran_q(y, s))
        null_q = cochran_q(null_t(s, dfs, rng, draws), s)
        out.cell_p[key] = float((null_q >= q).mean())
        out.cell_h[key] = math.sqrt(q / (len(rows) - 1))
        null_sum += null_q
        pooled_q += q
        pooled_df += len(rows) - 1
    control = [x[k] for x in sessions for k in keys if k[1] == intervals.CONTROL and judged(x[k])]
    if control:
        y, s, dfs = rows_figures(control)
        z2 = float(((y / s) ** 2).mean())
        out.aa_h = math.sqrt(z2)
        out.aa_p = float((((null_t(s, dfs, rng, draws) / s) ** 2).mean(axis=1) >= z2).mean())
        out.alarms = sum(r["verdict"] in ("faster", "slower") for r in control)
        out.aa_rows = len(control)
    if pooled_df:
        out.pooled_h = math.sqrt(pooled_q / pooled_df)
        out.pooled_p = float((null_sum >= pooled_q).mean())
    out.fails = failures(out, float((null_sum <= pooled_q).mean()) if pooled_df else None)
    out.passed = not out.fails
    return out


def failures(check, lower_tail):
    """Each reason the sessions' intervals do not hold, in words."""
    fails = []
    if check.pooled_h is None:
        fails.append("no cell to judge")
    elif check.pooled_p < ALPHA and check.pooled_h > H_MATERIAL:
        fails.append(f"intervals too narrow (pooled H {check.pooled_h:.2f}, "
                     f"p {check.pooled_p:.4f})")
    elif lower_tail < ALPHA and check.pooled_h < H_WIDE:
        fails.append(f"intervals about {1 / max(check.pooled_h, 1e-9):.1f} times wider than the "
                     f"sessions differ (pooled H {check.pooled_h:.2f})")
    bad = [k for k, p in check.cell_p.items()
           if p < ALPHA / max(len(check.cell_p), 1) and check.cell_h[k] > H_TARGET]
    if bad:
        fails.append("sessions disagree beyond their intervals on " + ", ".join(
            f"{k[0]} / {k[1]} (H {check.cell_h[k]:.2f})" for k in bad))
    if check.aa_h is None:
        fails.append(f"no {intervals.CONTROL} control rows")
    elif check.aa_p < ALPHA and check.aa_h > H_MATERIAL:
        fails.append(f"the {intervals.CONTROL} control strays from 1 (H {check.aa_h:.2f}, "
                     f"p {check.aa_p:.4f})")
    if check.withheld > WITHHELD_TARGET:
        fails.append(f"{check.withheld * 100:.0f} % of rows withheld")
    return fails


def allowed_alarms(rows):
    """Of interest only: the A/A alarms that exact 95 % intervals stay within
    95 % of the time."""
    return int(scipy_stats.binom.ppf(0.95, rows, 0.05))
