"""Change points of a series: where it is split is found by e-divisive means
(Matteson and James, 2014), the split where the energy distance between the
part before a point and a stretch after it is largest; whether it is a step
at all is judged by steps.py, against the sessions' own movement and their
serial dependence, and the parts split again, one split at a time, until
no part's best split is called. Pure: numbers in, numbers out.

The energy statistic is taken with alpha = 1 (plain distances), over every
split point and, for the far end of the stretch after it, over every point
of a short part, or a fixed number of points spread over a long one, so
that a part of a thousand points costs about two milliseconds."""

import functools
import math
from dataclasses import dataclass

import numpy as np
from scipy import stats

from . import steps

ALPHA = steps.ALPHA
MIN_SIZE = steps.MIN_SIZE
# The most points searched for the far end of the stretch after a split.
FAR_ENDS = 64
# A change point's interval.
CONFIDENCE = 0.95
SEED = steps.SEED


@dataclass(frozen=True)
class ChangePoint:
    index: int  # the first point after the change
    size: float  # the geometric mean of the part after over that of the part before
    low: float  # CONFIDENCE interval of `size`, Welch's t on the two parts' mean logs
    high: float
    p_value: float  # the step test's, when the split was found
    before: int  # the points of the parts either side (up to the next change points)
    after: int
    smallest: float = None  # the smallest step called there, as a ratio above 1
    # Both sides ran the same programs (history.machine_moved): the machine moved.
    machine_moved: bool = False


def far_ends(length, min_size):
    """The ends of the stretch after a split searched in a part of `length`
    points (exclusive, from its start)."""
    first = 2 * min_size
    if length - first + 1 <= FAR_ENDS:
        return np.arange(first, length + 1)
    return np.unique(np.linspace(first, length, FAR_ENDS).round().astype(int))


@functools.lru_cache(maxsize=64)
def _weights(length, min_size):
    """The energy statistic Q(tau, kappa) as a*S + b*d[tau] + c*d[kappa] + mask
    over the grid of split points tau (rows, 0..length) and far ends kappa
    (columns), where S[tau, kappa] sums the distances of the first tau points
    to the first kappa and d[t] = S[t, t]: the weights of a part's length."""
    ends = far_ends(length, min_size)
    m = np.arange(length + 1, dtype=float)[:, None]
    kappa = ends.astype(float)[None, :]
    n = kappa - m
    valid = (m >= min_size) & (n >= min_size)
    with np.errstate(divide="ignore", invalid="ignore"):
        a = 2 / kappa + 2 * m / (kappa * (n - 1))
        b = -2 / kappa - n / (kappa * (m - 1)) - m / (kappa * (n - 1))
        c = -m / (kappa * (n - 1))
    a, b, c = (np.where(valid, w, 0.0) for w in (a, b, c))
    mask = np.where(valid, 0.0, -np.inf)
    return ends, a, b, c, mask


def best_split(x, min_size=MIN_SIZE):
    """(tau, statistic) of the largest energy statistic over a part `x`: the
    split's index within it; None where the part is too short to split."""
    found = best_stretch(x, min_size)
    return found and (found[0], found[2])


def best_stretch(x, min_size=MIN_SIZE):
    """(tau, kappa, statistic) of the largest energy statistic over a part
    `x`: the split and the end of the stretch after it; None where the part is
    too short to split."""
    length = len(x)
    if length < 2 * min_size:
        return None
    ends, a, b, c, mask = _weights(length, min_size)
    s = np.zeros((length + 1, len(ends)))
    np.cumsum(prefix_distances(x, ends).T, axis=0, out=s[1:])
    d = np.concatenate(([0.0], 2 * np.cumsum(earlier_distances(x))))
    q = a * s + b * d[:, None] + c * d[ends][None, :] + mask
    at = int(np.argmax(q))
    return at // len(ends), int(ends[at % len(ends)]), float(q.flat[at])


def prefix_distances(x, ends):
    """[k, i]: the sum of the distances of point i to the first ends[k] points.
    Through ranks, |a - b| summed as counts and sums of the smaller values, so
    that it costs points x ends, not points squared."""
    order = np.argsort(x, kind="stable")
    values = x[order]
    inside = order[None, :] < ends[:, None]  # [k, r]: the point of rank r is among the first
    weighted = inside * values[None, :]
    # Of the smaller ranks among them: 2 * count - ends[k], and twice their sum less the total.
    counts = 2.0 * np.cumsum(inside, axis=1)
    counts -= inside + ends[:, None] + inside
    sums = 2 * np.cumsum(weighted, axis=1)
    sums -= weighted + weighted + np.concatenate(([0.0], np.cumsum(x)))[ends][:, None]
    by_rank = counts * values[None, :] - sums
    out = np.empty_like(by_rank)
    out[:, order] = by_rank
    return out


BLOCK = 32


def earlier_distances(x):
    """[i]: the sum of the distances of point i to the points before it: to
    those of the whole blocks before its own through prefix_distances, to
    those of its own block directly."""
    length = len(x)
    starts = np.arange(0, length, BLOCK)
    whole = prefix_distances(x, starts)[np.arange(length) // BLOCK, np.arange(length)]
    padded = np.zeros(len(starts) * BLOCK)
    padded[:length] = x
    blocks = padded.reshape(len(starts), BLOCK)
    within = np.tril(np.abs(blocks[:, :, None] - blocks[:, None, :]), -1).sum(axis=2)
    return whole + within.reshape(-1)[:length]


def candidates(x, bounds, min_size):
    """[(part's index, split's index in the series, end of the stretch after
    it)]: each part's best split."""
    out = []
    for i, (start, stop) in enumerate(bounds):
        split = best_stretch(x[start:stop], min_size)
        if split:
            out.append((i, start + split[0], start + split[1]))
    return out


def splits(x, alpha=ALPHA, min_size=MIN_SIZE, seed=SEED, floor_var=None):
    """[Judged] of the called splits of `x`, in the order found: each round
    the strongest called one of every part's best split (steps.judge)."""
    x = np.asarray(x, dtype=float)
    bounds, found = [(0, len(x))], []
    if len(x) < steps.FEWEST:
        return found
    while True:
        # The whole part is judged, not the stretch the split was found over:
        # a short stretch makes a blip of a few sessions look like a step.
        judged = [(part, steps.judge(x, bounds[part][0], at, bounds[part][1], floor_var,
                                     alpha, min_size, seed))
                  for part, at, _ in candidates(x, bounds, min_size)]
        judged = [(part, j) for part, j in judged if j.called]
        if not judged:
            return found
        part, best = max(judged, key=lambda pj: pj[1].t)
        start, stop = bounds[part]
        bounds[part:part + 1] = [(start, best.at), (best.at, stop)]
        found.append(best)


def pending(x, found, alpha=ALPHA, min_size=MIN_SIZE, seed=SEED, floor_var=None):
    """How many more sessions the series needs before it can tell whether its
    newest part holds a step: FEWEST less its length while it is shorter,
    then those a step of the newest part's best split (or its newest
    sessions, too few to be a side) needs to be called; 0 where it can tell."""
    x = np.asarray(x, dtype=float)
    if len(x) < steps.FEWEST:
        return steps.FEWEST - len(x)
    edges = sorted({0, len(x)} | {c.index for c in found})
    start = edges[-2]
    if len(x) - start < 2 * min_size:
        return 0
    ats = [start + split[0] for split in [best_split(x[start:], min_size)] if split]
    ats += [len(x) - k for k in range(1, min_size) if len(x) - k - start >= min_size]
    needs = [steps.more_needed(x, start, at, len(x), floor_var, alpha, min_size, seed)
             for at in ats]
    return min([n for n in needs if n] or [0])


def welch(before, after, sd=0.0, factor=1.0, confidence=CONFIDENCE):
    """(difference of means after - before, low, high): Welch's t interval,
    or where it is narrower, that of the series' between-session `sd`
    (pooled over its parts), either widened by the long-run `factor` of
    serially dependent sessions; the difference itself at both ends where
    nothing varies."""
    diff = float(np.mean(after) - np.mean(before))
    m, n = len(before), len(after)
    v1, v2 = (float(np.var(part, ddof=1)) / len(part) if len(part) > 1 else 0.0
              for part in (before, after))
    pooled = sd ** 2 * (1 / m + 1 / n)
    if pooled >= v1 + v2:
        var, df = pooled, max(m + n - 2, 1)
    else:
        var = v1 + v2
        df = var ** 2 / (v1 ** 2 / (m - 1) + v2 ** 2 / (n - 1))
    se = math.sqrt(var * factor)
    if se == 0:
        return diff, diff, diff
    half = float(stats.t.ppf(0.5 + confidence / 2, df)) * se
    return diff, diff - half, diff + half


def change_points(log_ratios, alpha=ALPHA, min_size=MIN_SIZE, seed=SEED, floor_var=None):
    """The change points of a series of log ratios, in order, each with its
    size against the part before it, up to the neighbouring change points."""
    x = np.asarray(log_ratios, dtype=float)
    found = sorted(splits(x, alpha, min_size, seed, floor_var), key=lambda j: j.at)
    edges = [0] + [j.at for j in found] + [len(x)]
    out = []
    for i, judged in enumerate(found):
        before, after = x[edges[i]:judged.at], x[judged.at:edges[i + 2]]
        diff, low, high = welch(before, after, judged.sd, judged.factor)
        out.append(ChangePoint(judged.at, math.exp(diff), math.exp(low), math.exp(high),
                               judged.p_value, len(before), len(after),
                               math.exp(judged.smallest)))
    return out
