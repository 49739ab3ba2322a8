"""A bisection's figures: the error each decision may make, which commit to
time next, and what one session says of its candidate against the two ends
of the range still open. Every decision is a comparison within one session,
of blocks paired in time."""

import math
from dataclasses import dataclass

from ..model import workloads
from . import analysis, stats

# What a step may decide of its candidate.
GOOD, BAD = "good", "bad"
BETWEEN = "between"  # unlike either end, and between them: the change is spread
UNCLEAR = "unclear"  # like both ends: too little told them apart
UNLIKE = "unlike either"  # unlike either end, and not between them
DECIDED = (GOOD, BAD)


def planned_decisions(commits):
    """The timed decisions a bisection of `commits` after its good end is
    planned for: the first session of the two ends, then a halving each."""
    return 1 + math.ceil(math.log2(max(commits, 1)))


def decision_errors(planned, count, error_rate):
    """The error each of the first `count` timed decisions may make, so that
    all of them together make one with at most `error_rate`: a share each of
    the `planned` decisions and of one more held in reserve, which any
    further decision (a step timed again, a candidate off the middle) draws
    on by halves and never exhausts."""
    share = error_rate / (planned + 1)
    return [share if number <= planned else share / 2 ** (number - planned)
            for number in range(1, count + 1)]


def whole_confidence(errors):
    """How sure the whole bisection is (Bonferroni): at least 1 less the sum."""
    return max(0.0, 1 - sum(errors))


def compare(doc, key, against, workload, level):
    """`key` over `against` on one workload of a saved session, paired over
    every block both hold, with its interval at `level`."""
    sample = analysis.saved_series(doc, key, workload)
    baseline = analysis.saved_series(doc, against, workload)
    return stats.at_level(stats.paired(sample, baseline), level)


def changed(found):
    return found.verdict in ("slower", "faster")


# What the session of the two ends may decide.
CHANGED, NO_CHANGE = "changed", "no change"


@dataclass
class Ends:
    """The first session: the bad end over the good one on each workload, at
    the level each workload's test was held to."""
    ratios: dict  # workload -> Comparison
    level: float

    def moved(self):
        """The workloads whose ratio changed, the largest move first."""
        found = [w for w, c in self.ratios.items() if changed(c)]
        return sorted(found, key=lambda w: -abs(math.log(self.ratios[w].ratio)))

    def decision(self):
        """CHANGED where a workload moved; NO_CHANGE only where every one was
        judged; else UNCLEAR: a workload without a verdict (a session cut
        short) may be the one that moved."""
        if self.moved():
            return CHANGED
        if all(stats.decided(c) for c in self.ratios.values()):
            return NO_CHANGE
        return UNCLEAR


def ends(doc, good, bad, workload, error):
    """What the session of the two ends says: on `workload`, or on each one
    (the error then shared between them, as any of them may be the one chosen)."""
    chosen = [workload] if workload else list(workloads.NAMES)
    level = 1 - error / len(chosen)
    return Ends({w: compare(doc, bad, good, w, level) for w in chosen}, level)


@dataclass
class Step:
    """What one session says of its candidate."""
    to_low: object  # stats.Comparison: candidate over the good end
    to_high: object  # candidate over the bad end
    decision: str


def judge(doc, candidate, low, high, workload, level):
    """The candidate against the two ends of the range still open: like the
    good end and unlike the bad one is good, and the other way round bad;
    unlike both is a change spread between them, or a candidate unlike
    either; like both, a step that could not tell."""
    to_low = compare(doc, candidate, low, workload, level)
    to_high = compare(doc, candidate, high, workload, level)
    return Step(to_low, to_high, decision_of(to_low, to_high))


def decision_of(to_low, to_high):
    if not (stats.decided(to_low) and stats.decided(to_high)):
        # Too few blocks on either side: nothing is told of that end.
        return UNCLEAR
    if changed(to_low) and not changed(to_high):
        return BAD
    if changed(to_high) and not changed(to_low):
        return GOOD
    if not changed(to_low):
        return UNCLEAR
    # Between the ends: away from the good one and away from the bad one in
    # opposite directions.
    between = (to_low.ratio > 1) != (to_high.ratio > 1)
    return BETWEEN if between else UNLIKE


def next_candidate(low, high, excluded=()):
    """The position strictly between `low` and `high`, not `excluded` (a
    commit that could not be built), nearest the middle; None when none is
    left."""
    left = [p for p in range(low + 1, high) if p not in excluded]
    if not left:
        return None
    middle = (low + high) / 2
    return min(left, key=lambda p: (abs(p - middle), p))
