"""The statistics at their bounds: an interval read at another level, and
the least of the blocks' variance the pads' effects leave."""

import math
import unittest

import numpy as np
from scipy.stats import t as student_t

from qlistcompare.figures import samples, stats
from tests.test_stats import one_run_per_block


class AtLevel(unittest.TestCase):
    """A comparison's interval read at another level, as a bisection's
    decisions are: d as in ByHand, a mean of 0.02 with a standard error of
    0.01 over 5 blocks."""

    def setUp(self):
        d = np.array([0.01, 0.03, -0.01, 0.05, 0.02])
        self.found = stats.paired(one_run_per_block(d), one_run_per_block(np.zeros(5)))

    def test_the_interval_at_a_level_is_the_t_interval_over_the_same_blocks(self):
        for level, verdict in [(0.5, "slower"), (0.9, "no significant difference"),
                               (stats.CONFIDENCE, "no significant difference"),
                               (0.999, "no significant difference")]:
            with self.subTest(level=level):
                found = stats.at_level(self.found, level)
                half = student_t.ppf((1 + level) / 2, 4) * 0.01
                self.assertAlmostEqual(found.low, math.exp(0.02 - half))
                self.assertAlmostEqual(found.high, math.exp(0.02 + half))
                self.assertEqual((found.ratio, found.verdict), (self.found.ratio, verdict))

    def test_too_few_fast_blocks_give_no_verdict_at_any_level(self):
        self.found.verdict = stats.NOT_ENOUGH
        for level in (0.5, stats.CONFIDENCE, 0.999):
            with self.subTest(level=level):
                found = stats.at_level(self.found, level)
                self.assertEqual(found.verdict, stats.NOT_ENOUGH)
                self.assertFalse(stats.decided(found))


class PlacementFloor(unittest.TestCase):
    def test_pads_that_explain_all_of_the_blocks_variance_leave_least_left_of_it(self):
        # Two placements a block, pads (0, 1) in blocks 0 and 1 and (2, 3) in
        # 2 and 3, no noise: the pads' estimated effect exceeds the blocks'
        # variance, which would leave an interval of nothing.
        pads = [0, 1, 0, 1, 2, 3, 2, 3]
        effects = np.array([1.0, 1.1, 1.0, 1.3])[pads]

        def runs(factors):
            return samples.Runs.of(2e-5 * np.asarray(factors), np.arange(8), np.arange(8),
                                   placements_per_block=2, blocks=4, pads=pads)

        found = stats.paired(runs(effects), runs(np.ones(8)))
        d = np.array([math.log(1.1), math.log(1.1), math.log(1.3), math.log(1.3)]) / 2
        half = student_t.ppf(0.975, 3) * math.sqrt(np.var(d, ddof=1) * samples.LEAST_LEFT / 4)
        self.assertAlmostEqual(math.log(found.ratio), d.mean())
        self.assertAlmostEqual(math.log(found.high / found.ratio), half)
        self.assertAlmostEqual(math.log(found.ratio / found.low), half)


if __name__ == "__main__":
    unittest.main()
