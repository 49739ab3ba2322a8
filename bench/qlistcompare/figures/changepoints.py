"""Change points of a series by e-divisive means (Matteson and James, 2014):
the series is split where the energy distance between the part before a
point and a stretch after it is largest, each new split kept only where a
permutation test finds it significant, and the parts split again, one split
at a time, until the test finds none. Pure: numbers in, numbers out.

The energy statistic is taken with alpha = 1 (plain distances), over every
split point and, for the far end of the stretch after it, over every point
of a short part, or a fixed number of points spread over a long one: the
observed and the permuted series are searched alike, so the test stays
exact, and a part of a thousand points costs about two milliseconds.

One history is one family: on a series with no change, only the first
split's test can find a false one, so its level is the family's (ALPHA).
Each test draws at most PERMUTATIONS permutations and stops as soon as
enough of them reach the observed statistic that it cannot be significant."""

import functools
import math
from dataclasses import dataclass

import numpy as np
from scipy import stats

# The chance that a series with no change shows one: a flat history of 100
# sessions shows a false change point in about one history of a hundred.
ALPHA = 0.01
# The most permutations a test draws: with ALPHA, a split is kept when no
# permutation in 99 reaches its statistic.
PERMUTATIONS = 99
# The fewest points on either side of a split.
MIN_SIZE = 5
# The most points searched for the far end of the stretch after a split.
FAR_ENDS = 64
# A change point's interval.
CONFIDENCE = 0.95
SEED = 20140301


@dataclass(frozen=True)
class ChangePoint:
    index: int  # the first point after the change
    size: float  # the geometric mean of the part after over that of the part before
    low: float  # CONFIDENCE interval of `size`, Welch's t on the two parts' mean logs
    high: float
    p_value: float  # the permutation test's, when the split was found
    before: int  # the points of the parts either side (up to the next change points)
    after: int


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
    length = len(x)
    if length < 2 * min_size:
        return None
    ends, a, b, c, mask = _weights(length, min_size)
    s = np.zeros((length + 1, len(ends)))
    np.cumsum(prefix_distances(x, ends).T, axis=0, out=s[1:])
    d = np.concatenate(([0.0], 2 * np.cumsum(earlier_distances(x))))
    q = a * s + b * d[:, None] + c * d[ends][None, :] + mask
    at = int(np.argmax(q))
    return at // len(ends), float(q.flat[at])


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


def _largest(x, bounds, min_size):
    """(statistic, part's index, split within it) of the best split over the
    parts, or None where no part can be split."""
    found = None
    for i, (start, stop) in enumerate(bounds):
        split = best_split(x[start:stop], min_size)
        if split and (found is None or split[1] > found[0]):
            found = (split[1], i, split[0])
    return found


def permutation_p(x, bounds, observed, rng, alpha=ALPHA, permutations=PERMUTATIONS,
                  min_size=MIN_SIZE):
    """The permutation test of the best split: each part shuffled on its own
    and the best split over all parts found again. (p value, whether it is
    significant); it stops once the split cannot be significant."""
    # Ties within rounding count as reaching it.
    reach = observed - 1e-9 * max(abs(observed), 1.0)
    most = math.floor(alpha * (permutations + 1)) - 1  # exceedances a significant split allows
    shuffled = x.copy()
    exceed = 0
    for drawn in range(1, permutations + 1):
        for start, stop in bounds:
            shuffled[start:stop] = rng.permutation(x[start:stop])
        found = _largest(shuffled, bounds, min_size)
        exceed += found is not None and found[0] >= reach
        if exceed > most:
            return (exceed + 1) / (drawn + 1), False
    p = (exceed + 1) / (permutations + 1)
    return p, p <= alpha


def splits(x, alpha=ALPHA, permutations=PERMUTATIONS, min_size=MIN_SIZE, seed=SEED):
    """[(index, p value)] of the significant splits of `x`, in the order found."""
    x = np.asarray(x, dtype=float)
    rng = np.random.default_rng(seed)
    bounds, found = [(0, len(x))], []
    while True:
        best = _largest(x, bounds, min_size)
        if best is None:
            return found
        statistic, part, tau = best
        p, significant = permutation_p(x, bounds, statistic, rng, alpha, permutations,
                                       min_size)
        if not significant:
            return found
        start, stop = bounds[part]
        bounds[part:part + 1] = [(start, start + tau), (start + tau, stop)]
        found.append((start + tau, p))


def welch(before, after, confidence=CONFIDENCE):
    """(difference of means after - before, low, high): Welch's t interval;
    the difference itself at both ends where neither part varies."""
    diff = float(np.mean(after) - np.mean(before))
    v1, v2 = (float(np.var(part, ddof=1)) / len(part) for part in (before, after))
    se = math.sqrt(v1 + v2)
    if se == 0:
        return diff, diff, diff
    df = (v1 + v2) ** 2 / (v1 ** 2 / (len(before) - 1) + v2 ** 2 / (len(after) - 1))
    half = float(stats.t.ppf(0.5 + confidence / 2, df)) * se
    return diff, diff - half, diff + half


def change_points(log_ratios, alpha=ALPHA, permutations=PERMUTATIONS, min_size=MIN_SIZE,
                  seed=SEED):
    """The change points of a series of log ratios, in order, each with its
    size against the part before it, up to the neighbouring change points."""
    x = np.asarray(log_ratios, dtype=float)
    found = sorted(splits(x, alpha, permutations, min_size, seed))
    edges = [0] + [index for index, _ in found] + [len(x)]
    out = []
    for i, (index, p) in enumerate(found):
        before, after = x[edges[i]:index], x[index:edges[i + 2]]
        diff, low, high = welch(before, after)
        out.append(ChangePoint(index, math.exp(diff), math.exp(low), math.exp(high), p,
                               len(before), len(after)))
    return out
