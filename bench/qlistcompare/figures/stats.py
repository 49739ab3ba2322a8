"""Ratio intervals and verdicts of one session's blocks (samples.py makes
the blocks' figures); the statistics themselves are scipy's.

A ratio between two builds of one session pairs their blocks in time, so
that a drift of the machine moves both sides alike, over every block as
they ran (`paired`). Between one build's code at two revisions, or a build
and its copy, the machine's state moves one program alike (`SAME_PROGRAM`),
with a warning where the two states still disagree (`state_gap`). Files
saved before kept only the blocks of the pair's quiet state for a ratio of
two different programs, or read it at the machine's quiet state."""

import math
import warnings
from dataclasses import dataclass

import numpy as np
from scipy import stats

from ..model.defaults import BLOCKS
from . import samples

CONFIDENCE = 0.95


def min_quiet_blocks(blocks, floored=False):
    """Fewer quiet blocks than this for a pair gives no verdict: half of them.
    Below, the session saw too little of the machine's quiet state, and a t
    interval over a handful of blocks is too often narrow by chance. Where a
    machine's profile floors the interval's noise (`floored`: see
    intervals.floored), so that luck cannot narrow it, a quarter."""
    return blocks // 4 if floored else blocks // 2


MIN_QUIET_BLOCKS = min_quiet_blocks(BLOCKS)


@dataclass
class Comparison:
    ratio: float
    low: float  # None where no interval can be computed
    high: float
    p_value: float
    verdict: str
    blocks: int

    def half_width(self):
        return half_width(self.ratio, self.low, self.high)


def half_width(ratio, low, high):
    """An interval's larger distance from its ratio, relative to it; inf when
    there is no interval."""
    if low is None:
        return math.inf
    return max(high / ratio - 1, 1 - low / ratio)


NOT_COMPUTABLE = "not computable"
NOT_ENOUGH = "not enough fast blocks"
VERDICTS = ("faster", "slower", "no significant difference")


def verdict(low, high):
    if low is None:
        return NOT_COMPUTABLE
    if low > 1:
        return "slower"
    if high < 1:
        return "faster"
    return "no significant difference"


def _from_logs(mean, scale, df, t_statistic_p, blocks):
    """A Comparison from the mean log ratio, its standard error and degrees of freedom."""
    if scale == 0:
        # Identical blocks on both sides (fixed samples): a point interval.
        ratio = math.exp(mean)
        return Comparison(ratio, ratio, ratio, 1.0 if mean == 0 else 0.0,
                          verdict(ratio, ratio), blocks)
    low, high = stats.t.interval(CONFIDENCE, df, loc=mean, scale=scale)
    low, high = math.exp(low), math.exp(high)
    return Comparison(math.exp(mean), low, high, float(t_statistic_p), verdict(low, high), blocks)


def at_level(found, level):
    """The Comparison `found` (a t interval at CONFIDENCE over its blocks) with
    its interval at `level` instead, and the verdict that interval gives;
    one that gave none (too few fast blocks) still gives none, as its
    interval says nothing of a session cut short."""
    if found.low is None or found.blocks < 2 or found.low == found.high:
        return found
    df = found.blocks - 1
    scale = math.log(found.high / found.ratio) / stats.t.ppf((1 + CONFIDENCE) / 2, df)
    low, high = (math.exp(v) for v in stats.t.interval(level, df, loc=math.log(found.ratio),
                                                       scale=scale))
    judged = verdict(low, high) if found.verdict in VERDICTS else found.verdict
    return Comparison(found.ratio, low, high, found.p_value, judged, found.blocks)


def decided(found):
    """Whether a Comparison has a verdict: not too few blocks, not without an
    interval."""
    return found.verdict in VERDICTS


def without_warnings(function):
    """Runs without numpy's and scipy's warnings on the terminal: a degenerate
    sample (constant runs, one block) gives its own result here, not a warning."""

    def call(*args, **options):
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore", RuntimeWarning)
            return function(*args, **options)

    call.__doc__ = function.__doc__
    return call


# What a ratio of one program's code at two revisions (or of a build and its
# copy) is over, as a saved file says: every block that holds both, quiet and
# slow. In the saved sessions of a revision 3.4 % slower, the slow blocks'
# ratio agreed with the quiet ones', and with them 23 of 24 sessions found the
# change where the quiet blocks alone found 14. Files that do not say so kept
# its quiet blocks alone.
SAME_PROGRAM = "all blocks"


# The states' ratios of one program differ, for the warning, below this p.
STATE_GAP_P = 0.01


@without_warnings
def state_gap(sample, baseline, blocks=None):
    """How far one program's ratio in the machine's slow blocks lies from
    that in its quiet ones, as slow / quiet, where a Welch test tells them
    apart (p below STATE_GAP_P); None otherwise, or below two blocks of either."""
    d = samples.block_ratios(sample, baseline, blocks)
    quiet = samples.pair_quiet_blocks(sample, baseline, blocks)
    ok = np.isfinite(d)
    calm, slow = d[quiet & ok], d[~quiet & ok]
    if len(calm) < 2 or len(slow) < 2:
        return None
    test = stats.ttest_ind(slow, calm, equal_var=False)
    if not test.pvalue < STATE_GAP_P:
        return None
    return math.exp(float(slow.mean() - calm.mean()))


@without_warnings
def paired(sample, baseline, blocks=None, keep=None):
    """sample / baseline of one session: the (kept) blocks' log ratios, paired
    in time, with a t interval over them; below `min_quiet_blocks` of the
    session's blocks, the interval with no verdict."""
    d = samples.block_ratios(sample, baseline, blocks)
    if keep is not None:
        d = np.where(keep, d, np.nan)
    finite = np.isfinite(d)
    d = d[finite]
    if len(d) < 2:
        ratio = math.exp(d[0]) if len(d) else math.nan
        return Comparison(ratio, None, None, None, NOT_COMPUTABLE, len(d))
    scale = math.sqrt(samples.mean_variance(d, sample, baseline, finite)) if blocks is None \
        else float(stats.sem(d))
    p = (float(2 * stats.t.sf(abs(float(d.mean())) / scale, len(d) - 1))
         if scale > 0 else None)
    found = _from_logs(float(d.mean()), scale, len(d) - 1, p, len(d))
    if len(d) < min_quiet_blocks(blocks or sample.blocks):
        found.verdict = NOT_ENOUGH
    return found
