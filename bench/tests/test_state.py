import json
import math
import os
import tempfile
import unittest

import numpy as np
from scipy import stats as scipy_stats

from qlistcompare.figures import state
from qlistcompare.files import profiles
from tests.helpers import document, profile

# As measured here: Qt 5 / Qt 6 on Add-Clear, ln ratio 0.37 at the quiet
# state, 0.31 more per unit of distance, 4 % of noise per block.
QUIET_LOG, SLOPE, NOISE = math.log(1.45), 0.31, 0.04


def blocks(rng, level, spread=0.08, count=20):
    """One session's (sample logs, baseline logs) per block: the pair ran at
    distance `level` from its quiet figures, give or take `spread`."""
    x = np.abs(level + rng.normal(0, spread, count))
    d = QUIET_LOG + SLOPE * x + rng.normal(0, NOISE, count)
    # The pair's mean distance is x: each side lies d / 2 from it.
    return x + d / 2, x - d / 2


def sessions(rng, count=12):
    return [blocks(rng, level) for level in rng.uniform(0.0, 0.4, count)]


class PooledRelation(unittest.TestCase):
    def test_its_slope_and_variance_cover_the_true_slope_as_often_as_they_say(self):
        rng = np.random.default_rng(1)
        covered = 0
        for _ in range(200):
            found = state.pooled_relation(sessions(rng), (0.0, 0.0))
            half = scipy_stats.t.ppf(0.975, found.df) * math.sqrt(found.slope_var)
            covered += abs(found.slope - SLOPE) <= half
        self.assertGreaterEqual(covered, 180)

    def test_no_relation_from_too_few_sessions_or_too_few_blocks(self):
        rng = np.random.default_rng(2)
        self.assertIsNone(state.pooled_relation(sessions(rng, 2), (0.0, 0.0)))
        short = [tuple(side[:state.MIN_LINE_BLOCKS - 1] for side in s) for s in sessions(rng)]
        self.assertIsNone(state.pooled_relation(short, (0.0, 0.0)))


class AtQuiet(unittest.TestCase):
    def test_a_session_that_stayed_busy_covers_the_quiet_ratio_with_a_wider_interval(self):
        rng = np.random.default_rng(3)
        relation = state.pooled_relation(sessions(rng), (0.0, 0.0))
        found = {}
        for level in (0.05, 0.4):
            runs = [blocks(rng, level, spread=0.03) for _ in range(400)]
            at = [state.at_quiet(s - b, (s + b) / 2, relation)[0] for s, b in runs]
            found[level] = (np.mean([c.low <= 1.45 <= c.high for c in at]),
                            np.median([c.half_width() for c in at]))
        for level, (covered, _) in found.items():
            with self.subTest(level=level):
                # The relation is one draw: its error moves every session alike.
                self.assertGreater(covered, 0.85)
        self.assertGreater(found[0.4][1], found[0.05][1])


class SavedRelation(unittest.TestCase):
    def test_a_profile_reads_back_its_relation_and_refuses_one_it_cannot_use(self):
        folder = tempfile.mkdtemp()
        path = profile(folder, document((1.0, 1.5), seed=1))
        with open(path) as f:
            found = json.load(f)
        cell = found["builds"]["qt5-x86_64"]["Add-Clear"]
        good = {"slope": 0.31, "slope_var": 0.004, "df": 11, "centre": 0.18}
        cases = [(good, None), (dict(good, slope_var=-1), "relation"),
                 (dict(good, df=0), "relation"), ({"slope": 0.31}, "relation"),
                 (dict(good, centre="0.18"), "relation")]
        for relation, refused in cases:
            with self.subTest(relation=relation):
                cell.update(relation=relation, quiet=3e-5)
                saved = os.path.join(folder, "edited.json")
                with open(saved, "w") as f:
                    json.dump(found, f)
                if refused:
                    with self.assertRaisesRegex(profiles.Unreadable,
                                                "builds.qt5-x86_64.Add-Clear.relation"):
                        profiles.load(saved)
                    continue
                anchor = state.anchor(profiles.load(saved), "qt5-x86_64", "qt6-x86_64",
                                      "Add-Clear")
                self.assertEqual(anchor.relation, state.Relation(**good))
                self.assertFalse(anchor.anchored)  # the reference has no quiet figure


if __name__ == "__main__":
    unittest.main()
