import math
import unittest

import numpy as np
from scipy import stats as scipy_stats

from qlistcompare.figures import multiplicity, stats
from qlistcompare.texts import headline


def row(ratio, half, verdict=None, blocks=20, build="qt5-x86_64", workload="Add-Clear"):
    """A summary row whose 95 % interval is ratio × exp(±half)."""
    low, high = ratio * math.exp(-half), ratio * math.exp(half)
    return {"workload": workload, "build": build, "ratio": ratio, "ci_low": low, "ci_high": high,
            "blocks": blocks, "verdict": verdict or stats.verdict(low, high)}


class Holm(unittest.TestCase):
    def test_step_down_stops_at_the_first_p_over_its_share(self):
        cases = [  # p values, rejected at 5 %
            ([0.01, 0.04, 0.03], [True, False, False]),
            ([0.001, 0.012, 0.03], [True, True, True]),
            ([0.2, 0.001], [False, True]),
            ([], []),
        ]
        for p_values, rejected in cases:
            with self.subTest(p_values=p_values):
                self.assertEqual(multiplicity.holm(p_values), rejected)

    def test_the_p_value_read_from_an_interval_is_its_t_tests(self):
        logs = np.log([1.02, 1.03, 1.01, 1.04, 1.00, 1.03, 1.02, 1.05, 1.01, 1.02])
        test = scipy_stats.ttest_1samp(logs, 0.0)
        low, high = scipy_stats.t.interval(stats.CONFIDENCE, len(logs) - 1, loc=logs.mean(),
                                           scale=scipy_stats.sem(logs))
        found = {"ratio": math.exp(logs.mean()), "ci_low": math.exp(low),
                 "ci_high": math.exp(high), "blocks": len(logs)}
        self.assertAlmostEqual(multiplicity.p_from_interval(found), test.pvalue, places=9)

    def test_a_table_keeps_a_strong_call_and_holds_back_a_marginal_one(self):
        rows = [row(1.50, 0.02), row(1.02, 0.019, build="b"), row(1.00, 0.02, build="c"),
                row(1.0, 0.0, verdict="reference", build="qt6-x86_64"),
                row(1.1, 0.02, verdict=stats.NOT_ENOUGH, build="d")]
        self.assertEqual([r["verdict"] for r in rows[:3]],
                         ["slower", "slower", "no significant difference"])
        intervals = [(r["ci_low"], r["ci_high"]) for r in rows]
        judged = multiplicity.control(rows)
        self.assertEqual(judged, 3)  # neither the reference nor a withheld row
        self.assertEqual([r["verdict"] for r in rows[:3]],
                         ["slower", "no significant difference", "no significant difference"])
        self.assertEqual(rows[1]["row_verdict"], "slower")
        self.assertEqual(rows[4]["verdict"], stats.NOT_ENOUGH)
        self.assertEqual([(r["ci_low"], r["ci_high"]) for r in rows], intervals)
        line = headline.error_rate_lines(rows)[0]
        self.assertEqual(line, "Any false call in these 3 rows: at most 5 % (Holm); 1 more per "
                         "row: --per-row.")
        self.assertEqual([r["verdict"] for r in headline.per_row(rows)[:3]],
                         ["slower", "slower", "no significant difference"])

    def test_the_aa_rows_keep_their_own_verdicts_outside_the_family(self):
        # With the copy's rows in the family, the marginal row's call would
        # be held back (its p is over 5 % / 2); without them it stands.
        rows = [row(1.04, 0.039), row(1.0, 0.02, build="qt6-x86_64-copy"),
                row(1.03, 0.02, build="qt6-x86_64-copy", workload="Add-Sort1-Clear")]
        judged = multiplicity.control(rows, controls={"qt6-x86_64-copy"})
        self.assertEqual(judged, 1)
        self.assertEqual([r["verdict"] for r in rows],
                         ["slower", "no significant difference", "slower"])
        self.assertEqual([r["row_verdict"] for r in rows], [r["verdict"] for r in rows])
        family = [dict(r) for r in rows]
        multiplicity.control(family)
        self.assertEqual(family[0]["verdict"], "no significant difference")
        self.assertEqual(headline.error_rate_lines(rows, {"qt6-x86_64-copy"})[0],
                         "Any false call in these 1 rows: at most 5 % (Holm); per row: "
                         "--per-row.")

    def test_beside_about_the_same_the_smallest_change_each_row_would_have_shown(self):
        cases = [
            ([row(1.0, math.log(1.012)), row(1.01, math.log(1.041), build="b")],
             ["About the same: each such row would have shown a change of ±1.2 % to ±4.1 %."]),
            ([row(1.0, math.log(1.012))],
             ["About the same: each such row would have shown a change of ±1.2 %."]),
            ([row(1.5, 0.01)], []),  # a verdict: nothing to say
        ]
        for rows, lines in cases:
            with self.subTest(lines=lines):
                self.assertEqual(headline.caught_lines(rows), lines)

    def test_tables_of_identical_builds_make_a_false_call_in_at_most_5_percent(self):
        # Rows that share the reference's noise, as a session's do: per row,
        # most tables of 45 carry a false call; judged together, about 5 %.
        rng = np.random.default_rng(3)
        blocks, tables = 20, 400
        for count in (15, 45):
            own = together = 0
            t = scipy_stats.t.ppf(0.975, blocks - 1)
            for _ in range(tables):
                logs = rng.normal(0, 0.01, (count, blocks)) - rng.normal(0, 0.01, blocks)
                means = logs.mean(axis=1)
                halves = t * logs.std(axis=1, ddof=1) / math.sqrt(blocks)
                rows = [{"ratio": math.exp(m), "ci_low": math.exp(m - h),
                         "ci_high": math.exp(m + h), "blocks": blocks,
                         "verdict": stats.verdict(math.exp(m - h), math.exp(m + h))}
                        for m, h in zip(means, halves)]
                own += any(r["verdict"] in multiplicity.CALLS for r in rows)
                multiplicity.control(rows)
                together += any(r["verdict"] in multiplicity.CALLS for r in rows)
            with self.subTest(rows=count):
                self.assertGreater(own / tables, 0.3)
                self.assertLess(together / tables, 0.08)


if __name__ == "__main__":
    unittest.main()
