"""How far a machine's ratios move between its sessions, learnt from the
store: never silently 0, with the degrees of freedom of what it is made
of, grouped by the programs timed, and read back without making a store."""

import contextlib
import io
import math
import os
import tempfile
import unittest

import numpy as np
from scipy import stats as scipy_stats

from qlistcompare import cli, remembered
from qlistcompare.commands import run
from qlistcompare.figures import calibration, intervals, spread
from qlistcompare.files import results, store
from tests import helpers
from tests.test_cli import HANG
from tests.test_control import PlacedApart


class BetweenSessions(unittest.TestCase):
    def test_the_spread_beyond_the_sessions_own_with_the_degrees_of_freedom_of_a_difference(self):
        own = [1e-6] * 6
        cases = [
            # (groups of log ratios, expected variance, expected df)
            # A spread below what the sessions' own intervals explain: the floor, not 0.
            ([[0.0, 1e-4, -1e-4, 0.0, 1e-4, -1e-4]], calibration.FLOOR_SHARE * 1e-6, 5),
            # A spread well beyond it: the difference, with Welch-Satterthwaite's df.
            ([[0.0, 0.004, -0.004, 0.002, -0.002, 0.0]], None, None),
        ]
        for groups, variance, df in cases:
            with self.subTest(groups=groups):
                found, found_df = calibration.between_ratios(groups, own, 19)
                spread_ = float(np.var(groups[0], ddof=1))
                if variance is None:
                    variance = spread_ - 1e-6
                    df = variance ** 2 / (spread_ ** 2 / 5 + 1e-12 / (6 * 19))
                self.assertAlmostEqual(found, variance, places=15)
                self.assertAlmostEqual(found_df, df)
                self.assertGreater(found, 0)

    def test_each_group_is_taken_about_its_own_mean(self):
        # Two commits whose ratios differ by a real change: no spread of the machine.
        first, second = [0.10, 0.10, 0.10], [0.20, 0.20, 0.20]
        found, df = calibration.between_ratios([first, second], [1e-6] * 6, 19)
        self.assertEqual(df, 4)
        self.assertAlmostEqual(found, calibration.FLOOR_SHARE * 1e-6)
        self.assertEqual(calibration.between_ratios([[0.1]], [1e-6], 19), (None, None))

    def test_rows_judged_with_six_session_profiles_cover_the_true_ratio(self):
        # The whole path a session's row takes: six sessions' rows make the
        # cell, and a seventh row is widened by it (intervals.widened).
        rng = np.random.default_rng(7)
        blocks, se = 20, 0.002
        t = scipy_stats.t.ppf(0.975, blocks - 1)

        def row(log):
            own = se * math.sqrt(rng.chisquare(blocks - 1) / (blocks - 1))
            return {"ratio": math.exp(log), "ci_low": math.exp(log - t * own),
                    "ci_high": math.exp(log + t * own), "blocks": blocks}

        for share in (0.0, 0.5, 1.0, 4.0):
            tau = se * math.sqrt(share)
            covered = 0
            draws = 600
            for _ in range(draws):
                rows = [row(rng.normal(0, tau) + rng.normal(0, se)) for _ in range(7)]
                made = spread.cell({("a",): rows[:6]})
                profile = {"builds": {"b": {"Add-Clear": made}}, "sessions": 6}
                part = intervals.between_part(profile, "b", "Add-Clear")
                low, high, _ = intervals.widened(rows[6]["ratio"], rows[6]["ci_low"],
                                                 rows[6]["ci_high"], blocks, part)
                covered += low <= 1.0 <= high
            with self.subTest(share=share):
                self.assertGreaterEqual(covered / draws, 0.93)


class Groups(unittest.TestCase):
    def test_a_change_of_the_program_between_sessions_is_no_spread_of_the_machine(self):
        def changed(doc, how):
            if how == "commit":
                return dict(doc, commit="b" * 40)
            builds = dict(doc["builds"], **{"qt5-x86_64": dict(doc["builds"]["qt5-x86_64"],
                                                               qt_version="5.15.9")})
            return dict(doc, builds=builds)

        for how in ("commit", "qt"):
            with self.subTest(how=how):
                docs = [helpers.document((1.0, 1.5), n) for n in range(3)]
                docs += [changed(helpers.document((1.0, 1.575), 10 + n), how) for n in range(3)]
                cell = spread.profile(docs, "qt6-x86_64", None, "here")["builds"][
                    "qt5-x86_64"]["Add-Sort1-Clear"]
                # A 5 % step taken for spread would be a variance of about 6e-4.
                self.assertEqual(cell["sessions"], 6)
                self.assertLess(cell["ratio_tau2"], 1e-4)


def sessions(count, seed=0, keys=("qt6-x86_64", "qt5-x86_64")):
    rng = np.random.default_rng(seed)
    return [helpers.document((1.0, 1.5 * math.exp(rng.normal(0, 0.01))), seed * 100 + n,
                             keys=keys) for n in range(count)]


class FromTheStore(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="spread-", dir=os.environ.get("TMPDIR"))
        self.url = os.path.join(self.folder, "results.sqlite")

    def keep(self, docs):
        with store.open_store(self.url) as kept:
            for doc in docs:
                kept.add(doc, kind="run")

    def recall(self, doc, exclude=()):
        return remembered.recall(doc["machine"]["fingerprint"], doc["reference"],
                                 {"qt5-x86_64"}, self.url, exclude)

    def test_a_pair_widens_once_the_store_holds_six_of_it_and_says_how_many_more_before(self):
        docs = sessions(7)
        self.keep(docs[:5])
        before = self.recall(docs[6])
        self.assertIsNone(before.coverage)
        self.assertEqual((before.sessions, before.needed), (5, 1))
        self.keep(docs[5:6])
        after = self.recall(docs[6])
        profile = after.coverage.profile
        cell = profile["builds"]["qt5-x86_64"]["Add-Clear"]
        self.assertEqual((after.sessions, cell["sessions"]), (6, 6))
        self.assertGreater(cell["ratio_tau2"], 0)
        self.assertGreater(cell["ratio_df"], 0)
        # The next session's intervals are widened, and no ratio moves.
        alone = docs[6]
        judged = helpers.document((1.0, 1.5), 600, profile=profile)
        for mine, wide in zip(alone["summary"], judged["summary"]):
            if wide["build"] == alone["reference"]:
                continue
            self.assertIsNotNone(wide["within_low"])
            self.assertLess(wide["ci_low"], wide["within_low"])
            self.assertGreater(wide["ci_high"], wide["within_high"])
        run.note_calibration(judged, coverage=after.coverage, memory=after)
        self.assertTrue(judged["calibration"]["across_sessions"])
        self.assertEqual(judged["calibration"]["store"]["sessions"], 6)
        # Versions that know no store's spread read the record by its text.
        self.assertIn("between the 6 sessions of this machine in the store",
                      judged["calibration"]["text"])

    def test_the_sessions_compared_are_not_their_own_spread(self):
        docs = sessions(6)
        self.keep(docs)
        left = self.recall(docs[0], exclude={remembered.content_hash(docs[0])})
        self.assertEqual((left.sessions, left.needed), (5, 1))

    def test_a_store_of_another_reference_or_machine_is_no_memory(self):
        docs = sessions(6)
        moved = [dict(d, machine=dict(d["machine"], fingerprint=dict(
            d["machine"]["fingerprint"], kernel="other"))) for d in docs]
        self.keep(moved)
        self.assertEqual(self.recall(docs[0]).sessions, 0)
        other = sessions(6, seed=3, keys=("qt5-x86_64", "qt6-x86_64"))
        self.keep(other)
        self.assertEqual(self.recall(docs[0]).sessions, 0)

    def test_a_row_without_its_own_interval_is_left_out_not_a_traceback(self):
        docs = sessions(7)
        for doc in docs:
            for row in doc["summary"]:
                if row["build"] != doc["reference"] and row["workload"] == "Add-Clear":
                    row.update(within_low=row["ci_low"], within_high=None)
        found = spread.observations(docs)
        self.assertNotIn(("qt5-x86_64", "Add-Clear"), found)
        self.assertIn(("qt5-x86_64", "Add-Sort1-Clear"), found)

    def test_a_store_that_cannot_be_read_is_said_and_asks_for_no_more_sessions(self):
        with open(self.url, "w") as f:
            f.write("not a database")
        os.chmod(self.url, 0o600)
        said = []
        doc = sessions(1)[0]
        coverage, memory = remembered.chosen(None, False, self.url, doc["machine"]["fingerprint"],
                                             doc["reference"], {"qt5-x86_64"}, say=said.append)
        self.assertIsNone(memory.needed)
        self.assertIsNone(coverage.profile)
        self.assertEqual(len(said), 1)
        self.assertIn("spread between sessions is not known", said[0])

    def test_reading_makes_no_store(self):
        found = self.recall(sessions(1)[0])
        self.assertEqual((found.sessions, found.needed), (0, spread.LEAST_SESSIONS))
        self.assertFalse(os.path.exists(self.url))


class EverySessionKept(unittest.TestCase):
    def test_the_seventh_run_carries_the_spread_of_the_six_before_it(self):
        folder = tempfile.mkdtemp()
        said = []
        for number in range(7):
            argv = ["run", "--control", "--builds", "a", "--reference", "a",
                    "--build-root", os.path.join(folder, "root"), "--cpu", "none",
                    "--warmup", "0", "--rounds", "40", "--placements", "2", "--seed",
                    str(number), "--no-callgrind", "--timeout", str(HANG), "--json",
                    os.path.join(folder, f"{number}.json")]
            with contextlib.redirect_stdout(io.StringIO()) as out, \
                    contextlib.redirect_stderr(io.StringIO()):
                self.assertEqual(cli.main(argv, catalogue=PlacedApart(folder)), 0)
            said.append(" ".join(out.getvalue().split()))
        self.assertIn("with 95 % intervals of this session only", said[0])
        self.assertIn("6 more sessions of these builds kept in the store", said[0])
        self.assertIn("1 more session of these builds kept in the store", said[5])
        self.assertIn("with 95 % intervals that carry how far each ratio moved between the 6 "
                      "sessions of this machine in the store", said[6])
        doc = results.load(os.path.join(folder, "6.json"))
        self.assertEqual(doc["calibration"]["store"]["sessions"], 6)
        self.assertTrue(all(r["within_low"] is not None for r in doc["summary"]
                            if r["build"] != "a"))


if __name__ == "__main__":
    unittest.main()
