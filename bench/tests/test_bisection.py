"""A bisection's figures: each decision's share of the error rate, the
level it is judged at, and what a comparison without a verdict decides."""

import unittest

from qlistcompare.figures import bisection, stats
from qlistcompare.model import workloads
from tests.helpers import document


class Reserve(unittest.TestCase):
    def test_decisions_beyond_the_plan_draw_on_the_reserve_by_halves(self):
        share = 0.04 / 4
        found = bisection.decision_errors(3, 9, 0.04)
        expected = [share] * 3 + [share / 2 ** n for n in range(1, 7)]
        for number, (error, want) in enumerate(zip(found, expected), 1):
            with self.subTest(decision=number):
                self.assertAlmostEqual(error, want, delta=want * 1e-12)
        # All the reserve's halves together stay short of its one share.
        self.assertLess(sum(bisection.decision_errors(3, 60, 0.04)[3:]), share)


def compared(ratio, low, high, verdict=None):
    return stats.Comparison(ratio, low, high, None, verdict or stats.verdict(low, high), 20)


class Levels(unittest.TestCase):
    """Each decision at the level of its share of the error rate, on saved
    sessions with a shared machine's noise."""

    def test_a_step_decides_at_its_level_not_at_the_tables(self):
        # The candidate 1 % slower than the good end, p near 0.008, and like
        # the bad one: bad at 99 %, but a step with a share of 5 % over 7
        # decisions (99.3 %) cannot tell.
        doc = document((1.0, 1.012, 1.012), 16, keys=("g", "c", "b"))
        for level, decision in [(stats.CONFIDENCE, "bad"), (0.99, "bad"),
                                (1 - 0.05 / 7, "unclear")]:
            with self.subTest(level=level):
                found = bisection.judge(doc, "c", "g", "b", "Add-Clear", level)
                self.assertEqual(found.decision, decision)

    def test_the_ends_error_is_shared_among_the_workloads_it_may_choose(self):
        doc = document((1.0, 1.01), 2, keys=("g", "b"))
        every = bisection.ends(doc, "g", "b", None, 0.03)
        self.assertAlmostEqual(every.level, 0.99)
        for workload in workloads.NAMES:
            with self.subTest(workload):
                alone = bisection.ends(doc, "g", "b", workload, 0.03)
                shared = bisection.ends(doc, "g", "b", workload, 0.01)
                self.assertAlmostEqual(alone.level, 0.97)
                self.assertEqual(every.ratios[workload], shared.ratios[workload])
                self.assertLess(every.ratios[workload].low, alone.ratios[workload].low)

    def test_too_few_fast_blocks_decide_nothing(self):
        same, slower, faster = (compared(*c) for c in
                                [(1.0, 0.99, 1.01), (1.03, 1.02, 1.04), (0.97, 0.96, 0.98)])
        few = compared(1.03, 1.02, 1.04, stats.NOT_ENOUGH)
        for to_low, to_high in [(few, faster), (slower, few), (few, same), (same, few),
                                (few, few)]:
            with self.subTest(to_low=to_low.verdict, to_high=to_high.verdict):
                self.assertEqual(bisection.decision_of(to_low, to_high), bisection.UNCLEAR)
        cases = [({"a": few, "b": same}, bisection.UNCLEAR, []),
                 ({"a": few, "b": slower}, bisection.CHANGED, ["b"]),
                 ({"a": same, "b": same}, bisection.NO_CHANGE, [])]
        for ratios, decision, moved in cases:
            with self.subTest(ratios={w: c.verdict for w, c in ratios.items()}):
                ends = bisection.Ends(ratios, 0.99)
                self.assertEqual((ends.decision(), ends.moved()), (decision, moved))


if __name__ == "__main__":
    unittest.main()
