import unittest

import numpy as np

from qlistcompare import analysis, stats, warning_table


def run_warnings(runs):
    """The warnings a build's runs alone give."""
    return warning_table.marks(analysis.run_facts(runs))


def session(level, rounds=200, layouts=(1.0,), seed=1, drift=None):
    """Fixed runs of one build: a floor at `level` times its layout's factor,
    the right-skewed noise of a shared machine, and `drift(round)` if given,
    the machine's speed at that round. Every layout runs once per cycle."""
    rng = np.random.default_rng(seed)
    cycle = len(layouts)
    order = np.concatenate([rng.permutation(cycle) for _ in range(rounds // cycle)])
    factors = np.asarray(layouts)[order]
    speed = np.array([drift(r) for r in range(rounds)]) if drift else np.ones(rounds)
    values = level * factors * speed * (1 + rng.gamma(2.0, 0.02, rounds))
    return stats.Runs.of(values, np.arange(rounds), order, cycle)


class RatioAndVerdict(unittest.TestCase):
    def test_identical_builds_show_no_difference_and_an_interval_around_one(self):
        for baseline, sample in [(session(20e-6, seed=1), session(20e-6, seed=2)),
                                 (session(20e-6, seed=3), session(20e-6, seed=3))]:
            c = stats.paired(sample, baseline)
            self.assertEqual(c.verdict, "no significant difference")
            self.assertLessEqual(c.low, 1.0)
            self.assertGreaterEqual(c.high, 1.0)
            self.assertLess(c.high - c.low, 0.05)

    def test_identical_builds_with_their_layouts_shifted_show_no_difference(self):
        # One program's variants against the same program moved by one variant:
        # each alone differs by up to 12 %, the set of placements is the same.
        layouts = (1.0, 1.12, 1.05, 1.0)
        shifted = layouts[1:] + layouts[:1]
        for seeds in [(4, 5), (6, 7), (8, 9)]:
            with self.subTest(seeds=seeds):
                c = stats.paired(session(20e-6, layouts=shifted, seed=seeds[1]),
                                 session(20e-6, layouts=layouts, seed=seeds[0]))
                self.assertEqual(c.verdict, "no significant difference")
                self.assertAlmostEqual(c.ratio, 1.0, delta=0.01)

    def test_a_shifted_build_is_found_with_its_factor_inside_the_interval(self):
        baseline = session(20e-6, seed=4)
        for factor, word in [(1.3, "slower"), (0.8, "faster"), (1.05, "slower")]:
            with self.subTest(factor=factor):
                c = stats.paired(session(20e-6 * factor, seed=5), baseline)
                self.assertEqual(c.verdict, word)
                self.assertLess(c.low, factor)
                self.assertGreater(c.high, factor)
                self.assertAlmostEqual(c.ratio, factor, delta=0.03 * factor)

    def test_a_drift_of_the_machine_moves_both_sides_of_a_paired_ratio_alike(self):
        # The machine halves its speed for the second half of the session.
        def drift(r):
            return 1.0 if r < 100 else 2.0

        c = stats.paired(session(24e-6, seed=10, drift=drift), session(20e-6, seed=11, drift=drift))
        self.assertEqual(c.verdict, "slower")
        self.assertLess(c.low, 1.2)
        self.assertGreater(c.high, 1.2)

    def test_a_session_whose_fast_level_drifts_gets_a_wider_interval(self):
        # The same builds; in the second session the ratio itself differs
        # between the machine's two states, which come and go in spells.
        steady = stats.paired(session(30e-6, seed=12), session(20e-6, seed=13))

        def spells(r):
            return 1.0 if (r // 30) % 2 else 1.3

        drifting = stats.paired(session(30e-6, seed=12, drift=spells),
                                session(20e-6, seed=13, drift=lambda r: 1.0))
        self.assertGreater(drifting.half_width(), 3 * steady.half_width())
        self.assertLessEqual(drifting.low, 1.5 * 1.15)

    def test_too_few_rounds_give_no_interval_and_say_so(self):
        c = stats.paired(session(20e-6, rounds=1), session(20e-6, rounds=1, seed=2))
        self.assertEqual(c.verdict, stats.NOT_COMPUTABLE)
        self.assertIsNone(c.low)
        self.assertEqual(c.half_width(), float("inf"))

    def test_two_sessions_compare_unpaired(self):
        before = session(20e-6, seed=14)
        for factor, word in [(1.0, "no significant difference"), (0.8, "faster")]:
            with self.subTest(factor=factor):
                c = stats.unpaired(session(20e-6 * factor, seed=15), before)
                self.assertEqual(c.verdict, word)
                self.assertLess(c.low, factor)
                self.assertGreater(c.high, factor)


class Blocks(unittest.TestCase):
    def test_blocks_hold_whole_cycles_so_each_holds_every_layout_alike(self):
        numbers = stats.block_numbers(np.arange(200), 200, blocks=10, cycle=4)
        self.assertEqual(np.bincount(numbers).tolist(), [20] * 10)
        for block in range(10):
            rounds = np.flatnonzero(numbers == block)
            self.assertEqual(rounds[0] % 4, 0)
            self.assertEqual(len(rounds) % 4, 0)

    def test_a_block_figure_is_its_fastest_run_over_every_layout(self):
        # Two layouts, one round each per block, the second slower throughout.
        runs = stats.Runs.of([1.0, 4.0, 2.0, 3.0] * 5, np.arange(20), [0, 1] * 10, cycle=2)
        np.testing.assert_allclose(stats.block_logs(runs, 20), np.log([1.0, 2.0] * 5))
        self.assertAlmostEqual(stats.estimate(runs), 2.0 ** 0.5)
        ones = stats.Runs.of(np.ones(20), np.arange(20), [0, 1] * 10, cycle=2)
        per_layout = stats.layout_ratios(runs, ones)
        self.assertEqual(sorted(per_layout), [0, 1])
        self.assertAlmostEqual(per_layout[0], 2.0 ** 0.5)
        self.assertAlmostEqual(per_layout[1], 12.0 ** 0.5)


class Instability(unittest.TestCase):
    def test_two_groups_trigger_the_split_warning(self):
        fast, slow = session(20e-6, 120, seed=6), session(36e-6, 80, seed=7)
        values = np.concatenate([fast.values, slow.values])
        warnings = run_warnings(stats.Runs.of(values))
        self.assertTrue(any(w.startswith("split") for w in warnings), warnings)
        self.assertTrue(any(w.startswith("wide") for w in warnings), warnings)

    def test_a_tight_sample_with_a_few_outliers_gives_no_warning(self):
        values = np.concatenate([session(20e-6, 195, seed=8).values, np.full(5, 80e-6)])
        self.assertEqual(run_warnings(stats.Runs.of(values)), [])

    def test_blocks_in_the_slow_state_are_left_out_of_the_ratio(self):
        # The last fifth of the session is slow, and slows the reference more.
        baseline = session(20e-6, seed=9, drift=lambda r: 2.0 if r >= 160 else 1.0)
        sample = session(30e-6, seed=10, drift=lambda r: 1.5 if r >= 160 else 1.0)
        keep = stats.session_fast_blocks([baseline, sample])
        self.assertEqual(keep.tolist(), [True] * 8 + [False] * 2)
        fast = stats.paired(sample, baseline, keep=keep)
        self.assertLess(fast.low, 1.5)
        self.assertGreater(fast.high, 1.5)
        self.assertGreater(stats.paired(sample, baseline).half_width(), 3 * fast.half_width())


if __name__ == "__main__":
    unittest.main()
