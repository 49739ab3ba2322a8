import unittest

import numpy as np

from qlistcompare import stats


def runs(level, count=200, seed=1):
    """Fixed sample of run means: a floor at `level` plus the right-skewed noise
    of a shared machine."""
    rng = np.random.default_rng(seed)
    return level * (1 + rng.gamma(2.0, 0.02, count))


class RatioAndVerdict(unittest.TestCase):
    def test_identical_builds_show_no_difference_and_an_interval_around_one(self):
        for baseline, sample in [(runs(20e-6, seed=1), runs(20e-6, seed=2)),
                                 (runs(20e-6, seed=3), runs(20e-6, seed=3))]:
            c = stats.compare(sample, baseline)
            self.assertEqual(c.verdict, "no significant difference")
            self.assertLessEqual(c.low, 1.0)
            self.assertGreaterEqual(c.high, 1.0)
            self.assertLess(c.high - c.low, 0.05)

    def test_a_shifted_build_is_found_with_its_factor_inside_the_interval(self):
        baseline = runs(20e-6, seed=4)
        for factor, word in [(1.3, "slower"), (0.8, "faster"), (1.05, "slower")]:
            with self.subTest(factor=factor):
                c = stats.compare(runs(20e-6 * factor, seed=5), baseline)
                self.assertEqual(c.verdict, word)
                self.assertLess(c.low, factor)
                self.assertGreater(c.high, factor)
                self.assertAlmostEqual(c.ratio, factor, delta=0.03 * factor)

    def test_more_slow_runs_alone_are_no_difference_when_the_fast_ends_agree(self):
        # Two sessions on one build: as many fast runs, three times the slow runs in one.
        quiet = np.concatenate([runs(20e-6, 100, seed=9), runs(36e-6, 50, seed=10)])
        busy = np.concatenate([runs(20e-6, 100, seed=11), runs(36e-6, 150, seed=12)])
        self.assertLess(stats.u_test(busy, quiet)[0], stats.ALPHA)  # over all runs
        c = stats.compare(busy, quiet)
        self.assertEqual(c.verdict, "no significant difference")
        self.assertLessEqual(c.low, 1.0)
        self.assertGreaterEqual(c.high, 1.0)

    def test_a_shifted_fast_end_is_found_under_a_large_shared_slow_group(self):
        # Most runs of both builds slowed down alike; only the fast ends differ.
        baseline = np.concatenate([runs(20e-6, 60, seed=13), runs(36e-6, 240, seed=14)])
        sample = np.concatenate([runs(23.6e-6, 60, seed=15), runs(36e-6, 240, seed=16)])
        self.assertGreater(stats.u_test(sample, baseline)[0], stats.ALPHA)  # over all runs
        c = stats.compare(sample, baseline)
        self.assertEqual(c.verdict, "slower")
        self.assertLess(c.low, 1.18)
        self.assertGreater(c.high, 1.18)

    def test_the_estimate_is_the_low_percentile_and_ignores_a_slow_group(self):
        values = np.concatenate([np.full(60, 10.0), np.full(40, 18.0)])
        self.assertEqual(stats.estimate(values), 10.0)
        self.assertEqual(stats.estimate(values, 50), 10.0)
        self.assertEqual(stats.estimate(values, 90), 18.0)


class Instability(unittest.TestCase):
    def test_two_groups_trigger_the_split_warning(self):
        sample = np.concatenate([runs(20e-6, 120, seed=6), runs(36e-6, 80, seed=7)])
        warnings = stats.instability(sample)
        self.assertTrue(any(w.startswith("split") for w in warnings), warnings)
        self.assertTrue(any(w.startswith("wide") for w in warnings), warnings)

    def test_a_tight_sample_with_a_few_outliers_gives_no_warning(self):
        sample = np.concatenate([runs(20e-6, 195, seed=8), np.full(5, 80e-6)])
        self.assertEqual(stats.instability(sample), [])


if __name__ == "__main__":
    unittest.main()
