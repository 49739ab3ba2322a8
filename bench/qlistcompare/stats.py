"""The estimator, ratio intervals, verdicts and stability warnings; the
statistics themselves are scipy's."""

from dataclasses import dataclass

import numpy as np
from scipy import stats

# The minimum (percentile 0): on a shared machine the noise only ever adds
# time, so the fast end of the runs is what repeats; docs/measuring.md has the
# figures against the median and other low percentiles.
PERCENTILE = 0
CONFIDENCE = 0.95
ALPHA = 0.05
RESAMPLES = 2000

# A run counts into the slow group when it is this much slower than the
# estimate; a build whose slow group is large is flagged.
SLOW_FACTOR = 1.25
SLOW_SHARE = 0.2
# (p90 - p10) / p10 above this flags a wide spread.
WIDE_SPREAD = 0.3


def estimate(values, percentile=PERCENTILE):
    return float(np.percentile(np.asarray(values, dtype=float), percentile))


def estimator_name(percentile):
    return "min" if percentile == 0 else f"p{percentile:g}"


def low_end(values, percentile, axis=-1):
    # np.min is the same as percentile 0, and much faster over many resamples.
    if percentile == 0:
        return np.min(values, axis=axis)
    return np.percentile(values, percentile, axis=axis)


@dataclass
class Comparison:
    ratio: float
    low: float
    high: float
    p_value: float
    verdict: str

    def half_width(self):
        """The interval's larger distance from the ratio, relative to it."""
        return max(self.high / self.ratio - 1, 1 - self.low / self.ratio)


def ratio_interval(sample, baseline, percentile, seed):
    def ratio(a, b, axis=-1):
        return low_end(a, percentile, axis) / low_end(b, percentile, axis)

    # Percentile intervals: BCa's jackknife is unstable for a quantile statistic.
    result = stats.bootstrap((sample, baseline), ratio, vectorized=True, paired=False,
                             n_resamples=RESAMPLES, confidence_level=CONFIDENCE,
                             method="percentile", random_state=np.random.default_rng(seed))
    return float(result.confidence_interval.low), float(result.confidence_interval.high)


def fast_group(values, percentile=PERCENTILE):
    """The runs within SLOW_FACTOR of the estimate: the part of the runs that
    the estimate describes, without the machine's slow group."""
    values = np.asarray(values, dtype=float)
    return values[values <= estimate(values, percentile) * SLOW_FACTOR]


def u_test(sample, baseline):
    """(p value, True when the sample tends to be the slower) of a two-sided
    Mann-Whitney U test."""
    result = stats.mannwhitneyu(sample, baseline, alternative="two-sided")
    # U counts the pairs in which the sample is the larger, that is the slower.
    return float(result.pvalue), bool(result.statistic > len(sample) * len(baseline) / 2)


def verdict(p_value, slower, low, high):
    """Faster or slower only when the U test and the ratio's interval agree."""
    if p_value < ALPHA and slower and low > 1:
        return "slower"
    if p_value < ALPHA and not slower and high < 1:
        return "faster"
    return "no significant difference"


def compare(sample, baseline, percentile=PERCENTILE, seed=0):
    """The ratio of estimates sample / baseline with its interval and verdict."""
    sample = np.asarray(sample, dtype=float)
    baseline = np.asarray(baseline, dtype=float)
    ratio = estimate(sample, percentile) / estimate(baseline, percentile)
    low, high = ratio_interval(sample, baseline, percentile, seed)
    # The test compares the fast groups: over all runs it would mostly weigh
    # how many runs the machine slowed down, which differs between sessions
    # of one build and hides a real difference in the fast ends.
    p_value, slower = u_test(fast_group(sample, percentile), fast_group(baseline, percentile))
    return Comparison(ratio, low, high, p_value, verdict(p_value, slower, low, high))


def instability(values, percentile=PERCENTILE):
    """Short warnings about a build's runs of one workload: a slow group, a wide spread."""
    values = np.asarray(values, dtype=float)
    fast = estimate(values, percentile)
    warnings = []
    slow_share = float(np.mean(values > fast * SLOW_FACTOR))
    if slow_share >= SLOW_SHARE:
        warnings.append(f"split: {slow_share:.0%} slow")
    spread = float(np.percentile(values, 90) / np.percentile(values, 10))
    if spread > 1 + WIDE_SPREAD:
        warnings.append(f"wide: p90/p10 {spread:.2f}")
    return warnings


# How a verdict is reached, for the tables' headings.
VERDICT_RULE = (f"faster or slower where a two-sided Mann-Whitney U test at {ALPHA * 100:g} % "
                f"of the fast groups (runs within {SLOW_FACTOR:g} times their estimate) and "
                "the interval agree")

INSTABILITY_ADVICE = ("other work on the machine disturbs the runs: stop it or wait for it, "
                      "pin the runs to an idle CPU with --cpu, or allow more runs with "
                      "--max-rounds; the ratios hold only within their intervals")
