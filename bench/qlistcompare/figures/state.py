"""A ratio of two different programs at the machine's quiet state.

Such a ratio moves with how busy the machine is (one program leans on the
memory that other work shares, the other less), so a ratio over whatever
blocks a session saw answers for that session's load alone. Per block it
falls near a straight line with how far the pair ran above the machine's
quiet state: ln(ratio) = a + slope * distance. The ratio at distance 0 is
the answer that does not move with the load.

A block's distance is the mean, over the pair, of its figure's ln above the
build's quiet figure. The pair's mean, not the reference's alone: the
reference's own noise in a block would pull its ratio one way and its
distance the other, and tilt the line by that noise's share of the spread.

The quiet figures and the slope come from a machine's profile (`Anchor`):
the slope is pooled over the calibrating sessions' blocks, since a
session's own 20 blocks fit a line whose intercept moved several times as
far between sessions as the pooled slope's. A session's own line is used
only where it is the better known of the two. Without a profile, the ratio
is over every block, at the state the session ran in."""

import math
from dataclasses import dataclass

import numpy as np
from scipy import stats as scipy_stats

from . import intervals, stats

# A build's quiet figure: this quantile of its block figures over the
# calibrating sessions. Their fastest block alone is one block's luck.
QUIET_QUANTILE = 5
# What a ratio of two different programs is over, as a saved file says.
# Files that do not say so kept the pair's fast blocks alone.
EVERY_BLOCK = "every block, at the quiet state"
# Blocks a session's own line needs.
MIN_LINE_BLOCKS = 8


@dataclass(frozen=True)
class Relation:
    """How a pair's ln ratio moves with the distance: the slope, its variance
    and that variance's degrees of freedom, and the mean distance of the
    blocks it was fitted on."""

    slope: float
    slope_var: float
    df: int
    centre: float


@dataclass(frozen=True)
class Anchor:
    """What a pair's ratio is anchored by: each build's quiet ln figure
    (None: the profile lacks it) and the profile's Relation (None: none)."""

    quiet: tuple = (None, None)  # (the build's, the reference's)
    relation: Relation = None

    @property
    def anchored(self):
        return None not in self.quiet and self.relation is not None


@dataclass
class AtState:
    """A pair's ratio of one session: its Comparison (at the quiet state where
    anchored, else over the blocks as they ran), the mean distance of its
    blocks (None where not anchored), the ratio over the blocks as they
    ran, and which line it used: "session", "profile" or None."""

    comparison: stats.Comparison
    distance: float
    as_ran: float
    line: str


def distances(sample_logs, baseline_logs, quiet):
    """Per block: the pair's mean ln above its quiet figures."""
    return ((sample_logs - quiet[0]) + (baseline_logs - quiet[1])) / 2


def reached(x):
    """Distances as the line reads them: a block quicker than the quiet state
    at it. Below it the profile saw nothing to draw a line through, and what
    made a whole session quicker here moved both builds alike: a session 9 %
    quicker than the quiet state throughout, read on the line, gave
    Add-Clear's ratio 4 % above every quiet session's."""
    return np.maximum(x, 0.0)


def own_line(d, x):
    """(intercept, its variance, df, slope variance) of the least-squares line
    of d on x; None below MIN_LINE_BLOCKS or where x does not vary."""
    if len(d) < MIN_LINE_BLOCKS or np.ptp(x) == 0:
        return None
    line = scipy_stats.linregress(x, d)
    residuals = d - (line.intercept + line.slope * x)
    s2 = float(np.sum(residuals ** 2) / (len(d) - 2))
    sxx = float(np.sum((x - x.mean()) ** 2))
    return (float(line.intercept), s2 * (1 / len(d) + x.mean() ** 2 / sxx), len(d) - 2,
            s2 / sxx)


def interval(mean, parts, blocks):
    """A Comparison of ln ratio `mean` with variance parts [(variance, df)]."""
    low, high, p, _ = intervals.interval_of_change(mean, parts)
    return stats.Comparison(math.exp(mean), low, high, p, stats.verdict(low, high), blocks)


def at_quiet(d, x, relation):
    """(Comparison at distance 0, which line): the session's own line where
    its slope is known better than the profile's, else the profile's slope,
    with its uncertainty over the distance between the blocks' mean and the
    profile's. An error of the slope moves every session at the profile's
    distance alike: what it adds to one session's interval is what sets it
    apart from those, since an interval is worth what it holds between
    sessions."""
    own = own_line(d, x)
    if own is not None and own[3] <= relation.slope_var:
        mean, variance, df, _ = own
        return interval(mean, [(variance, df)], len(d)), "session"
    y = d - relation.slope * x
    parts = [(float(np.var(y, ddof=1)) / len(y), len(y) - 1),
             ((float(x.mean()) - relation.centre) ** 2 * relation.slope_var,
              max(relation.df, 1))]
    return interval(float(y.mean()), parts, len(d)), "profile"


@stats.quiet
def ratio(sample, baseline, anchor=None, blocks=None):
    """An AtState of sample / baseline over every block both hold: as they
    ran (stats.paired), and where `anchor` anchors it at the quiet state;
    below `min_fast_blocks` of the session's blocks, with no verdict."""
    as_ran = stats.paired(sample, baseline, blocks)
    if not (anchor and anchor.anchored) or as_ran.low is None:
        return AtState(as_ran, None, as_ran.ratio, None)
    rounds = stats.total_rounds(sample, baseline)
    sample_logs = stats.block_logs(sample, rounds, blocks)
    baseline_logs = stats.block_logs(baseline, rounds, blocks)
    d = sample_logs - baseline_logs
    ok = np.isfinite(d)
    x = distances(sample_logs, baseline_logs, anchor.quiet)[ok]
    found, line = at_quiet(d[ok], reached(x), anchor.relation)
    if as_ran.verdict == stats.NOT_ENOUGH:
        found.verdict = stats.NOT_ENOUGH
    return AtState(found, float(x.mean()), as_ran.ratio, line)


def quiet_figure(block_logs):
    """A build's quiet ln figure from its blocks over sessions."""
    logs = np.concatenate(block_logs)
    logs = logs[np.isfinite(logs)]
    return float(np.percentile(logs, QUIET_QUANTILE)) if len(logs) else None


def pooled_relation(pairs, quiet):
    """The Relation of one pair over sessions, from [(sample block logs,
    baseline block logs)] per session: the least-squares slope of every
    block's ln ratio on its distance, its variance by the jackknife over
    sessions (blocks of one session are not independent of each other);
    None below 3 sessions of MIN_LINE_BLOCKS blocks or where the distance
    did not vary."""
    per_session = []
    for sample_logs, baseline_logs in pairs:
        d = sample_logs - baseline_logs
        x = reached(distances(sample_logs, baseline_logs, quiet))
        ok = np.isfinite(d) & np.isfinite(x)
        if ok.sum() >= MIN_LINE_BLOCKS:
            per_session.append((d[ok], x[ok]))
    if len(per_session) < 3:
        return None

    def slope(sessions):
        d = np.concatenate([s[0] for s in sessions])
        x = np.concatenate([s[1] for s in sessions])
        return float(scipy_stats.linregress(x, d).slope) if np.ptp(x) > 0 else None

    centre = float(np.mean(np.concatenate([s[1] for s in per_session])))
    whole = slope(per_session)
    left_out = [slope(per_session[:i] + per_session[i + 1:]) for i in range(len(per_session))]
    if whole is None or None in left_out:
        return None
    n = len(left_out)
    variance = (n - 1) / n * float(np.sum(np.square(np.subtract(left_out, np.mean(left_out)))))
    return Relation(whole, variance, n - 1, centre)


def anchor(profile, kind, reference, workload):
    """The Anchor of a build's ratio to the reference on one workload: both
    builds' quiet figures and the build's relation, as the profile's cells
    hold them (intervals.profiled_as); an empty one without a profile."""
    if not profile:
        return Anchor()

    def cell(name):
        return (profile["builds"].get(intervals.profiled_as(profile, name)) or {}).get(
            workload) or {}

    quiet = tuple(math.log(cell(k)["quiet"]) if cell(k).get("quiet") else None
                  for k in (kind, reference))
    found = cell(kind).get("relation")
    relation = Relation(**found) if found else None
    return Anchor(quiet, relation)
