"""Whether a candidate step of a series of log ratios is a step at all: its
size against the sessions' own movement, with their serial dependence.

Sessions of one machine are not exchangeable: a busy week follows a busy
week (AR(1) about 0.3 to 0.6 between sessions here), and the machine's
state alone moves a ratio (quiet against busy, -0.67 % on Add-Clear). So
a step is judged by a t statistic whose variance is the residual variance
of the series about its parts' means, times the long-run factor
(1 + rho) / (1 - rho) of AR(1) residuals; its p value is that of the
largest such t over every split of a part of independent normal points
(each standardised by its own pooled variance, as the series is), drawn
once per length from a fixed seed. And a step is called only where it is
at least SMALLEST times the between-session spread, SURE standard errors
over it: smaller steps are what the machine's own state makes, whatever
their p value.
Pure: numbers in, numbers out."""

import functools
import math
from dataclasses import dataclass

import numpy as np

# The chance that a part with no change shows one.
ALPHA = 0.01
# The fewest sessions on either side of a step: a step after two sessions is
# still found once enough follow.
MIN_SIZE = 2
# The fewest sessions of a series before it is judged at all: its own spread
# then has four degrees of freedom.
FEWEST = 6
# The smallest step called, in between-session standard deviations: a
# machine's quiet and busy states lie about one apart.
SMALLEST = 1.25
# A step is called only where its one-sided 95 % bound is beyond the
# smallest: the split chosen is where a step looks largest.
SURE = 1.645
# Draws of the null's largest t, per length of part.
NULL_DRAWS = 2000
# The largest lag-1 correlation taken: beyond, a series is a walk, not noise.
MOST_RHO = 0.9
# The most sessions "cannot tell yet" looks ahead for.
AHEAD = 60
# A step not called yet is waited for only where its t already reaches the
# two-sided 1 % point of one place: else flat series would wait most nights.
WAIT_T = 2.576
SEED = 20140301


@dataclass(frozen=True)
class Judged:
    at: int  # the split's index in the series
    step: float  # mean log after - before
    t: float
    p_value: float
    smallest: float  # the smallest step called, in log ratio
    factor: float  # the long-run variance factor of the residuals
    sd: float  # the between-session standard deviation used
    called: bool


def grid_length(n):
    """`n`, or above 48 the next length of a coarse grid: a null drawn for a
    longer part is the more conservative."""
    if n <= 48:
        return n
    return int(math.ceil(48 * 2 ** (math.ceil(8 * math.log2(n / 48)) / 8)))


@functools.lru_cache(maxsize=64)
def _null(n, min_size, seed):
    """The sorted largest |t| over the splits of `n` independent normal
    points, each split's t by the pooled variance of its two parts."""
    rng = np.random.default_rng([seed, n, min_size])
    x = rng.standard_normal((NULL_DRAWS, n))
    return np.sort(largest_t(x, min_size))


def largest_t(x, min_size):
    """[draw]: the largest |t| over the splits of each row of `x`."""
    n = x.shape[1]
    if n < 2 * min_size:
        return np.zeros(len(x))
    tau = np.arange(min_size, n - min_size + 1)
    s = np.cumsum(x, axis=1)
    total = s[:, -1:]
    between = (s[:, tau - 1] - tau * total / n) ** 2 * n / (tau * (n - tau))
    ss = np.sum((x - total / n) ** 2, axis=1, keepdims=True)
    within = np.maximum(ss - between, 1e-300) / (n - 2)
    return np.sqrt(np.max(between / within, axis=1))


def p_value(t, n, min_size=MIN_SIZE, seed=SEED):
    """The chance the largest |t| over a part of `n` points with no change
    reaches `t`: never 0, over the draws made."""
    null = _null(grid_length(n), min_size, seed)
    reached = len(null) - int(np.searchsorted(null, t, side="left"))
    return (reached + 1) / (len(null) + 1)


def residuals(x, edges):
    """Each point less its part's mean, and the lag-1 pairs within parts."""
    res = np.empty_like(x)
    pairs = []
    for start, stop in zip(edges[:-1], edges[1:]):
        res[start:stop] = x[start:stop] - x[start:stop].mean()
        pairs.append((res[start:stop - 1], res[start + 1:stop]))
    return res, pairs


def long_run(res, pairs, parts):
    """(residual variance, long-run factor) of residuals over `parts` parts:
    the lag-1 correlation within parts, less its small-sample bias."""
    df = len(res) - parts
    var = float(np.sum(res ** 2)) / df if df > 0 else 0.0
    lagged = sum(float(np.dot(a, b)) for a, b in pairs)
    if var == 0:
        return 0.0, 1.0
    rho = lagged / float(np.sum(res ** 2))
    rho = min(max(rho + (1 + 3 * rho) / len(res), 0.0), MOST_RHO)
    return var, (1 + rho) / (1 - rho)


def judge(x, start, at, stop, floor_var=None, alpha=ALPHA, min_size=MIN_SIZE, seed=SEED):
    """The Judged split at `at` of the part [start, stop) of `x`;
    `floor_var` the machine's between-session variance where the store
    knows it."""
    x = np.asarray(x, dtype=float)
    # The part's own residuals: a step not yet found elsewhere would swell them.
    var, factor = long_run(*residuals(x[start:stop], [0, at - start, stop - start]), 2)
    sd = math.sqrt(max(var, floor_var or 0.0))
    before, after = x[start:at], x[at:stop]
    step = float(after.mean() - before.mean())
    se = sd * math.sqrt(factor * (1 / len(before) + 1 / len(after)))
    t = abs(step) / se if se > 0 else (math.inf if step else 0.0)
    p = p_value(t, stop - start, min_size, seed)
    smallest = SMALLEST * sd
    return Judged(at, step, t, p, smallest, factor, sd, calls(step, se, p, smallest, alpha))


def calls(step, se, p, smallest, alpha):
    """Whether a step of standard error `se` and p value `p` is called."""
    return p <= alpha and abs(step) - SURE * se >= smallest and abs(step) > 0


def more_needed(x, start, at, stop, floor_var=None, alpha=ALPHA, min_size=MIN_SIZE,
                seed=SEED):
    """How many more sessions, like those after `at`, would make the step at
    `at` (at least the smallest called, not called yet) called; None where
    it is smaller than that or no number up to AHEAD would."""
    found = judge(x, start, at, stop, floor_var, alpha, min_size, seed)
    if found.called or abs(found.step) < found.smallest or found.t < WAIT_T:
        return None
    before, after = at - start, stop - at
    for k in range(1, AHEAD + 1):
        se = found.sd * math.sqrt(found.factor * (1 / before + 1 / (after + k)))
        p = p_value(abs(found.step) / se, stop - start + k, min_size, seed)
        if calls(found.step, se, p, found.smallest, alpha):
            return k
    return None
