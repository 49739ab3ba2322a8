import json
import math
import re
import unittest

import numpy as np
from scipy.stats import binom
from scipy.stats import t as student_t

from qlistcompare.building import placements
from qlistcompare.figures import analysis, intervals, samples, stats, warning_table


def run_warnings(runs):
    """The warnings a build's runs alone give, worded."""
    return list(map(warning_table.text_of, warning_table.marks(analysis.run_facts(runs))))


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
    return samples.Runs.of(values, np.arange(rounds), order, cycle)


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


class Blocks(unittest.TestCase):
    def test_blocks_hold_whole_cycles_so_each_holds_every_layout_alike(self):
        numbers = samples.block_numbers(np.arange(200), 200, blocks=10, cycle=4)
        self.assertEqual(np.bincount(numbers).tolist(), [20] * 10)
        for block in range(10):
            rounds = np.flatnonzero(numbers == block)
            self.assertEqual(rounds[0] % 4, 0)
            self.assertEqual(len(rounds) % 4, 0)

    def test_a_block_figure_is_the_mean_over_its_own_placements_of_their_three_fastest_runs(self):
        # Two blocks of two placements each, four runs of each: a placement's
        # slowest run, slow state or not, counts for nothing.
        runs_of = {0: [1, 2, 4, 100], 1: [2, 4, 8, 50], 2: [4, 4, 4, 9], 3: [16, 16, 16, 1000]}
        layouts = [0, 1] * 4 + [2, 3] * 4
        values = [runs_of[p][i // 2] for i, p in enumerate(layouts[:8])]
        values += [runs_of[p][i // 2] for i, p in enumerate(layouts[8:])]
        runs = samples.Runs.of(values, np.arange(16), layouts, placements_per_block=2, blocks=2)
        log2 = np.log(2.0)
        np.testing.assert_allclose(samples.block_logs(runs, 16), [1.5 * log2, 3 * log2])
        self.assertAlmostEqual(samples.estimate(runs), 2.0 ** 2.25)
        # The placements lie a factor 2 apart in the first block, 4 in the second.
        self.assertAlmostEqual(samples.placement_spread(runs), log2 * 1.25 ** 0.5)
        self.assertIsNone(samples.placement_spread(samples.Runs.of(values)))
        # A placement with fewer runs than that takes all it has.
        one_each = samples.Runs.of([3.0, 5.0], [0, 1], [0, 1], placements_per_block=2, blocks=1)
        np.testing.assert_allclose(samples.block_logs(one_each, 2), [np.log(15.0) / 2])


def placed(level, rng, spread=0.025, blocks=20, placements_per_block=2, rounds_per_block=40,
           drift=None):
    """Runs of a build as a session times them now: placements of its own in
    every block, each `spread` (log sd) from the build's level, under a
    shared machine's noise and `drift(rounds)`."""
    effects = np.exp(rng.normal(0.0, spread, blocks * placements_per_block))
    rounds = np.arange(blocks * rounds_per_block)
    layouts = rounds // rounds_per_block * placements_per_block + rounds % placements_per_block
    speed = drift(rounds) if drift else 1.0
    values = level * effects[layouts] * speed * (1 + rng.gamma(2.0, 0.02, len(rounds)))
    return samples.Runs.of(values, rounds, layouts, placements_per_block=placements_per_block,
                           blocks=blocks)


class Placements(unittest.TestCase):
    """Simulated sessions, analysed as the tool analyses one, for as many
    sessions as a user might run: what the intervals claim is what they do."""

    SESSIONS = 400

    def verdicts(self, factor, seed, **options):
        rng = np.random.default_rng(seed)
        out = []
        for _ in range(self.SESSIONS):
            reference = placed(20e-6, rng, **options)
            sample = placed(20e-6 * factor, rng, **options)
            out.append(analysis.paired_ratios({"ref": reference, "other": sample}, "ref")["other"])
        return out

    def test_an_aa_pair_with_its_own_placements_alarms_five_percent_of_sessions(self):
        # Alarms within Binomial(400, 5 %)'s 99.8 % range: 9 to 33.
        low, high = binom.ppf([0.001, 0.999], self.SESSIONS, 0.05)
        for spread in (0.0, 0.025, 0.06):
            with self.subTest(spread=spread):
                found = self.verdicts(1.0, seed=int(spread * 1000), spread=spread)
                alarms = sum(c.verdict in ("faster", "slower") for c in found)
                self.assertGreaterEqual(alarms, low)
                self.assertLessEqual(alarms, high)

    def test_a_three_percent_change_is_found_and_its_factor_covered(self):
        found = self.verdicts(1.03, seed=7, spread=0.01)
        covered = sum(c.low <= 1.03 <= c.high for c in found) / self.SESSIONS
        self.assertGreater(covered, 0.92)
        self.assertGreater(sum(c.verdict == "slower" for c in found) / self.SESSIONS, 0.8)

    def test_a_session_cut_short_is_over_the_blocks_it_has_and_too_few_give_no_verdict(self):
        rng = np.random.default_rng(3)
        reference, sample = placed(20e-6, rng), placed(25e-6, rng)

        def first(runs, rounds):
            cut = runs.rounds < rounds
            return samples.Runs.of(runs.values[cut], runs.rounds[cut], runs.placements[cut],
                                   placements_per_block=runs.placements_per_block,
                                   blocks=runs.blocks)

        half = stats.paired(first(sample, 400), first(reference, 400))
        self.assertEqual((half.blocks, half.verdict), (10, "slower"))
        short = stats.paired(first(sample, 360), first(reference, 360))
        self.assertEqual((short.blocks, short.verdict), (9, stats.NOT_ENOUGH))
        self.assertLess(short.low, 1.25)
        self.assertGreater(short.high, 1.25)


def on_pads(level, effects, rng, seed, per_block=8, blocks=20, cycles=7):
    """Runs of a build whose code at each pad has its own lasting effect
    (`effects`, one factor per pad), placed as a session places it: pads
    drawn by the session's seed, every pad before any again, each block K
    of them, each placement once per cycle."""
    pads = placements.draw("build", per_block * blocks, seed, 4096 // len(effects))
    rounds = np.arange(blocks * per_block * cycles)
    block, step = rounds // (per_block * cycles), rounds % per_block
    layouts = block * per_block + step
    factors = np.asarray(effects)[np.asarray(pads)[layouts] * len(effects) // 4096]
    values = level * factors * (1 + rng.gamma(2.0, 0.02, len(rounds)))
    return samples.Runs.of(values, rounds, layouts, placements_per_block=per_block,
                           blocks=blocks, pads=pads)


class PadsThatLast(unittest.TestCase):
    """Where the code falls has an effect that lasts from session to session,
    and every session runs every pad: its mean carries little of that
    effect, though its blocks, each a few pads, carry all of it."""

    SESSIONS = 200

    def sessions(self, effects_of):
        rng = np.random.default_rng(11)
        effects = [np.exp(rng.normal(0.0, 0.12, 128)) for _ in range(2)]
        out = []
        for number in range(self.SESSIONS):
            pair = [on_pads(20e-6, effects_of(effects, side), rng, f"{number} {side}")
                    for side in (0, 1)]
            out.append((stats.paired(*pair), pair))
        return out

    def test_an_aa_pair_holds_its_interval_between_sessions_far_narrower_than_its_blocks_say(self):
        found = self.sessions(lambda effects, side: effects[0])
        low, high = binom.ppf([0.001, 0.999], self.SESSIONS, 0.05)
        alarms = sum(c.verdict in ("faster", "slower") for c, _ in found)
        self.assertGreaterEqual(alarms, low)
        self.assertLessEqual(alarms, high)
        naive = [float(np.std(samples.block_ratios(*pair), ddof=1)) / math.sqrt(20)
                 for _, pair in found]
        own = [math.log(c.high / c.ratio) / student_t.ppf(0.975, 19) for c, _ in found]
        self.assertLess(np.median(own), 0.6 * np.median(naive))

    def test_two_programs_with_pads_of_their_own_are_covered_as_often_as_claimed(self):
        found = self.sessions(lambda effects, side: effects[side])
        logs = np.array([math.log(c.ratio) for c, _ in found])
        truth = math.exp(logs.mean())
        covered = sum(c.low <= truth <= c.high for c, _ in found) / self.SESSIONS
        self.assertGreater(covered, 0.91)
        self.assertLess(covered, 0.99)

    def test_noise_and_pads_are_told_apart(self):
        rng = np.random.default_rng(5)
        runs = on_pads(20e-6, np.exp(rng.normal(0.0, 0.1, 128)), rng, "noise")
        found = samples.placement_noise(runs, np.ones(20, dtype=bool))
        self.assertEqual((found.per_block, found.pads, found.used), (8, 128, 160))
        self.assertAlmostEqual(math.sqrt(found.placed), 0.1, delta=0.025)
        self.assertLess(found.noise, 0.1 * found.spread)
        # Without a pad run twice, nothing tells them apart.
        self.assertIsNone(samples.placement_noise(on_pads(20e-6, [1.0] * 256, rng, "once"),
                                                  np.ones(20, dtype=bool)))


class Instability(unittest.TestCase):
    def test_two_groups_trigger_the_split_warning(self):
        fast, slow = session(20e-6, 120, seed=6), session(36e-6, 80, seed=7)
        values = np.concatenate([fast.values, slow.values])
        warnings = run_warnings(samples.Runs.of(values))
        self.assertTrue(any(w.startswith("split") for w in warnings), warnings)
        self.assertTrue(any(w.startswith("wide") for w in warnings), warnings)

    def test_a_tight_sample_with_a_few_outliers_gives_no_warning(self):
        values = np.concatenate([session(20e-6, 195, seed=8).values, np.full(5, 80e-6)])
        self.assertEqual(run_warnings(samples.Runs.of(values)), [])

    def test_a_saved_warning_is_its_name_and_figures_worded_as_older_files_hold_it(self):
        facts = warning_table.Facts(slow_share=0.25, spread=1.4234, slow_blocks=3, blocks=20,
                                    state_gap=1.0523)
        marks = json.loads(json.dumps(warning_table.marks(facts)))
        self.assertEqual(marks, [{"name": "split", "slow_share": 0.25},
                                 {"name": "wide", "spread": 1.4234},
                                 {"name": "states", "slow_blocks": 3, "blocks": 20},
                                 {"name": "state-dependent", "state_gap": 1.0523}])
        texts = ["split: 25 % slow", "wide: p90/p10 1.42", "states: 3 of 20 blocks slow",
                 "state-dependent: +5.2 % when slow"]
        self.assertEqual(list(map(warning_table.text_of, marks)), texts)
        self.assertEqual(list(map(warning_table.text_of, texts)), texts)
        self.assertEqual(list(map(warning_table.name_of, marks)),
                         list(map(warning_table.name_of, texts)))
        # A record this version cannot word says its name.
        for record in ({"name": "layouts"}, {"name": "wide"}, {"name": "wide", "spread": None}):
            with self.subTest(record=record):
                self.assertEqual(warning_table.text_of(record), record["name"])

    def test_blocks_in_the_slow_state_are_left_out_of_the_ratio(self):
        # The last fifth of the session is slow, and slows the reference more.
        baseline = session(20e-6, seed=9, drift=lambda r: 2.0 if r >= 160 else 1.0)
        sample = session(30e-6, seed=10, drift=lambda r: 1.5 if r >= 160 else 1.0)
        keep = samples.pair_quiet_blocks(sample, baseline)
        self.assertEqual(keep.tolist(), [True] * 16 + [False] * 4)
        fast = stats.paired(sample, baseline, keep=keep)
        self.assertLess(fast.low, 1.5)
        self.assertGreater(fast.high, 1.5)
        self.assertGreater(stats.paired(sample, baseline).half_width(), 3 * fast.half_width())


class SameProgram(unittest.TestCase):
    # The last fifth of the session is slow: twice as slow for the reference's
    # code, 1.5 times for another build's.
    @staticmethod
    def slowed(level, factor, seed):
        return session(level, seed=seed, drift=lambda r: factor if r >= 160 else 1.0)

    def rows(self, series):
        return {row.build: row for row in analysis.workload_rows(
            "Add-Clear", series, "qt6-x86_64") if row.build != "qt6-x86_64"}

    @staticmethod
    def state_mark(row):
        return next((text for text in map(warning_table.text_of, row.warnings)
                     if text.startswith("state-dependent")), None)

    def test_every_ratio_is_over_every_block_as_it_ran_and_the_rows_times_give_it(self):
        series = {"qt6-x86_64": self.slowed(20e-6, 2.0, 1),
                  "qt6-x86_64@HEAD~1": self.slowed(20e-6, 2.0, 2),
                  "qt6-x86_64-copy": self.slowed(20e-6, 2.0, 3),
                  "qt5-x86_64": self.slowed(30e-6, 1.5, 4)}
        rows = {row.build: row for row in analysis.workload_rows("Add-Clear", series,
                                                                 "qt6-x86_64")}
        self.assertEqual({k: (r.blocks, r.slow_blocks) for k, r in rows.items()},
                         {"qt6-x86_64": (20, 0), "qt6-x86_64@HEAD~1": (20, 0),
                          "qt6-x86_64-copy": (20, 0), "qt5-x86_64": (20, 0)})
        for key in ("qt6-x86_64@HEAD~1", "qt6-x86_64-copy"):
            self.assertEqual(rows[key].verdict, "no significant difference")
            self.assertIsNone(self.state_mark(rows[key]))
        # As it ran, Qt 5's ratio leans to its slow blocks' 1.125; the
        # table's two times show the same number.
        self.assertLess(rows["qt5-x86_64"].ci_high, 1.5)
        self.assertAlmostEqual(rows["qt5-x86_64"].ratio,
                               rows["qt5-x86_64"].estimate / rows["qt6-x86_64"].estimate)

    def test_a_ratio_of_one_program_that_differs_between_the_states_is_marked(self):
        for slow, gap in [(2.0, None), (2.4, 20), (1.6, -20)]:
            with self.subTest(slow=slow):
                rows = self.rows({"qt6-x86_64": self.slowed(20e-6, 2.0, 5),
                                  "qt6-x86_64@HEAD~1": self.slowed(20e-6, slow, 6)})
                found = self.state_mark(rows["qt6-x86_64@HEAD~1"])
                if gap is None:
                    self.assertIsNone(found)
                else:
                    shown = re.fullmatch(r"state-dependent: ([+-]\d+\.\d) % when slow", found)
                    self.assertAlmostEqual(float(shown.group(1)), gap, delta=2)


def one_run_per_block(logs, level=2e-5):
    """Runs whose blocks' figures are `logs` + ln(level): a placement of its
    own in every block, one run of it."""
    n = len(logs)
    return samples.Runs.of(level * np.exp(logs), np.arange(n), np.arange(n),
                           placements_per_block=1, blocks=n)


class ByHand(unittest.TestCase):
    """The intervals and standard errors of blocks whose figures are known,
    against Student's t as scipy gives it."""

    def test_a_paired_interval_is_a_t_interval_over_the_blocks_less_one(self):
        d = np.array([0.01, 0.03, -0.01, 0.05, 0.02])
        found = stats.paired(one_run_per_block(d), one_run_per_block(np.zeros(5)))
        # Deviations from 0.02 of ±0.01 and ±0.03: squares summing to 0.002.
        mean, se = 0.02, math.sqrt(0.002 / 4) / math.sqrt(5)
        half = student_t.ppf(0.975, 4) * se
        self.assertEqual(found.blocks, 5)
        self.assertAlmostEqual(found.ratio, math.exp(mean))
        self.assertAlmostEqual(found.low, math.exp(mean - half))
        self.assertAlmostEqual(found.high, math.exp(mean + half))
        self.assertAlmostEqual(found.p_value, 2 * student_t.sf(mean / se, 4))
        self.assertEqual(found.verdict, "no significant difference")

    def test_the_log_standard_error_is_over_the_blocks_less_one(self):
        runs = one_run_per_block([0.0, 0.1, 0.3, 0.2])
        # Deviations from 0.15 of ±0.15 and ±0.05: squares summing to 0.05.
        self.assertAlmostEqual(samples.log_standard_error(runs), math.sqrt(0.05 / 3) / 2)
        self.assertAlmostEqual(samples.estimate(runs), 2e-5 * math.exp(0.15))
        self.assertIsNone(samples.log_standard_error(one_run_per_block([0.1])))

    def test_a_change_between_sessions_is_two_sided_over_welchs_degrees_of_freedom(self):
        parts = [(0.0004, 9), (0.0001, 19), (0.0, 5)]
        df = 0.0005 ** 2 / (0.0004 ** 2 / 9 + 0.0001 ** 2 / 19)
        scale = math.sqrt(0.0005)
        for difference in (0.05, -0.05, 0.01):
            with self.subTest(difference=difference):
                low, high, p, found_df = intervals.interval_of_change(difference, parts)
                self.assertAlmostEqual(found_df, df)
                half = student_t.ppf(0.975, df) * scale
                self.assertAlmostEqual(math.log(low), difference - half)
                self.assertAlmostEqual(math.log(high), difference + half)
                self.assertAlmostEqual(p, 2 * student_t.sf(abs(difference) / scale, df))
                # The ends are where the p value crosses 5 %.
                self.assertEqual(p < 0.05, not low < 1 < high)


if __name__ == "__main__":
    unittest.main()
