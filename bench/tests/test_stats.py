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

    def test_the_verdict_follows_the_fast_ends_not_the_share_of_slow_runs(self):
        def mixed(fast, fast_count, slow_count, seeds):
            return np.concatenate([runs(fast, fast_count, seed=seeds[0]),
                                   runs(36e-6, slow_count, seed=seeds[1])])

        # Over all runs the U test errs both ways on these, so each case also
        # shows that it would.
        cases = [
            # Two sessions of one build: as many fast runs, three times the slow ones.
            ("more slow runs alone", mixed(20e-6, 100, 50, (9, 10)),
             mixed(20e-6, 100, 150, (11, 12)), "no significant difference", 1.0),
            # Most runs of both builds slowed alike; only the fast ends differ.
            ("a shifted fast end under a shared slow group", mixed(20e-6, 60, 240, (13, 14)),
             mixed(23.6e-6, 60, 240, (15, 16)), "slower", 1.18),
        ]
        for name, baseline, sample, word, factor in cases:
            with self.subTest(name):
                over_all_runs = stats.u_test(sample, baseline)[0] < stats.ALPHA
                self.assertEqual(over_all_runs, word == "no significant difference")
                c = stats.compare(sample, baseline)
                self.assertEqual(c.verdict, word)
                self.assertLessEqual(c.low, factor)
                self.assertGreaterEqual(c.high, factor)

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
