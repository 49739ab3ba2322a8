"""history's step test: a candidate step judged against the series' own
spread and serial dependence, the p value over the draws of its null, the
interval of a change's size, and the fewest sessions either side."""

import math
import statistics
import unittest

import numpy as np
from scipy import stats

from qlistcompare.figures import changepoints, steps

SD = 0.0071  # Add-Clear's between-session spread on the A/A sessions


def ar1(rng, n, rho, sd=SD):
    e = rng.standard_normal(n)
    out = np.empty(n)
    out[0] = e[0]
    for i in range(1, n):
        out[i] = rho * out[i - 1] + math.sqrt(1 - rho ** 2) * e[i]
    return out * sd


class Null(unittest.TestCase):
    def test_the_p_value_is_over_the_draws_made_and_never_0(self):
        for n in (6, 40, 100, 1000):
            with self.subTest(n=n):
                self.assertEqual(steps.p_value(math.inf, n), 1 / (steps.NULL_DRAWS + 1))
                self.assertEqual(steps.p_value(0.0, n), 1.0)

    def test_the_null_is_drawn_from_the_seed_alone(self):
        # The gate must not vary run to run on one store.
        first = steps._null(40, 2, steps.SEED).copy()
        steps._null.cache_clear()
        self.assertTrue(np.array_equal(first, steps._null(40, 2, steps.SEED)))
        self.assertFalse(np.array_equal(first, steps._null(40, 2, steps.SEED + 1)))

    def test_the_largest_t_is_the_pooled_t_of_the_best_split(self):
        rng = np.random.default_rng(4)
        x = rng.standard_normal((3, 12))
        for row, got in zip(x, steps.largest_t(x, 2)):
            want = max(abs(stats.ttest_ind(row[:tau], row[tau:]).statistic)
                       for tau in range(2, 11))
            self.assertAlmostEqual(got, want, places=9)


class LongRun(unittest.TestCase):
    def test_the_long_run_factor_follows_the_series_dependence(self):
        rng = np.random.default_rng(6)
        for rho, low, high in ((0.0, 1.0, 1.3), (0.3, 1.5, 2.4), (0.6, 3.0, 5.5)):
            with self.subTest(rho=rho):
                x = ar1(rng, 1000, rho)
                _, factor = steps.long_run(*steps.residuals(x, [0, 1000]), 1)
                self.assertTrue(low <= factor <= high, factor)


def false_rate(make, histories=60):
    return sum(bool(changepoints.change_points(make())) for _ in range(histories)) / histories


class Steps(unittest.TestCase):
    def test_flat_histories_of_dependent_sessions_or_a_busier_machine_show_none(self):
        rng = np.random.default_rng(8)

        def busier():
            x = ar1(rng, 100, 0.3)
            x[int(rng.integers(10, 91)):] += math.log(1 - 0.0067)
            return x
        cases = {"AR(1) 0.6": lambda: ar1(rng, 100, 0.6),
                 "t, 3 df": lambda: rng.standard_t(3, 100) * SD / math.sqrt(3),
                 "quiet to busy, AR(1) 0.3": busier}
        for name, make in cases.items():
            with self.subTest(name):
                self.assertLessEqual(false_rate(make), 0.05)

    def test_a_step_after_two_sessions_is_found_at_its_place(self):
        rng = np.random.default_rng(9)
        x = rng.normal(0, SD, 30)
        x[2:] += math.log(1.05)
        [change] = changepoints.change_points(x)
        self.assertEqual((change.index, change.before, change.after), (2, 2, 28))
        self.assertAlmostEqual(math.log(change.size), x[2:].mean() - x[:2].mean())
        # Two sessions between two steps: each part split where it starts.
        x[12:] += math.log(1.05)
        x[14:] += math.log(1.05)
        self.assertEqual([(c.index, c.before, c.after) for c in changepoints.change_points(x)],
                         [(2, 2, 10), (12, 10, 2), (14, 2, 16)])

    def test_a_step_smaller_than_the_spread_shows_is_not_called(self):
        # Significant (1,000 sessions) but under SMALLEST between-session sds.
        rng = np.random.default_rng(10)
        x = rng.normal(0, SD, 1000)
        x[500:] += 0.5 * SD
        self.assertEqual(changepoints.change_points(x), [])
        # The store's spread, larger than the series shows, raises the floor.
        x[500:] += 2.5 * SD
        self.assertEqual([c.index for c in changepoints.change_points(x)], [500])
        self.assertEqual(changepoints.change_points(x, floor_var=(3 * SD) ** 2), [])


class Welch(unittest.TestCase):
    def test_the_interval_is_welchs_two_sided_95_percent(self):
        before, after = [0.0, 0.02, -0.01, 0.01], [0.05, 0.09, 0.04, 0.10, 0.06, 0.02]
        v1, v2 = (statistics.variance(p) / len(p) for p in (before, after))
        df = (v1 + v2) ** 2 / (v1 ** 2 / 3 + v2 ** 2 / 5)
        half = stats.t.ppf(0.975, df) * math.sqrt(v1 + v2)
        diff = statistics.mean(after) - statistics.mean(before)
        for got, want in zip(changepoints.welch(before, after), (diff, diff - half, diff + half)):
            self.assertAlmostEqual(got, want, places=12)
        # The serial dependence widens it by the root of its factor.
        _, low, high = changepoints.welch(before, after, factor=4.0)
        self.assertAlmostEqual(high - low, 4 * half, places=12)


class Pending(unittest.TestCase):
    def test_too_few_sessions_after_a_step_cannot_tell_yet_then_it_is_found(self):
        rng = np.random.default_rng(11)
        x = rng.normal(0, SD, 40)
        x[2:] += math.log(1.075)
        told = []
        for n in range(3, 12):
            found = changepoints.change_points(x[:n])
            told.append((n, [c.index for c in found], changepoints.pending(x[:n], found)))
        # Never "no change" while it cannot tell: each history either finds
        # the step or names the sessions it needs.
        for n, found, needed in told:
            self.assertTrue(found == [2] or needed > 0, told)
        self.assertEqual(told[0], (3, [], steps.FEWEST - 3))
        self.assertEqual(told[-1][1:], ([2], 0))


if __name__ == "__main__":
    unittest.main()
