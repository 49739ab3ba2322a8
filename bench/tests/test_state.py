import json
import os
import tempfile
import unittest

from qlistcompare.commands import diff, run
from qlistcompare.figures import changes, state
from qlistcompare.files import profiles, results, validation
from qlistcompare.texts import diff_report, headline, page
from tests.helpers import document, profile


class Covers(unittest.TestCase):
    def test_a_session_counts_as_in_the_profiles_states_within_the_margin(self):
        cell = {"builds": {"ref": {"Add-Clear": {"quiet": 1.0, "states": [1.1, 1.3]}}}}
        cases = [(1.2, True), (1.1 / (1 + state.MARGIN), True), (1.3 * (1 + state.MARGIN), True),
                 (1.04, False), (1.4, False), (None, False)]
        for found, covered in cases:
            with self.subTest(found=found):
                self.assertEqual(state.covers(cell, "ref", "Add-Clear", found), covered)
        # A profile that kept no range knows of no state.
        bare = {"builds": {"ref": {"Add-Clear": {"quiet": 1.0}}}}
        self.assertFalse(state.covers(bare, "ref", "Add-Clear", 1.2))

    def test_a_sessions_state_is_its_references_time_over_the_quiet_figure(self):
        rows = [{"workload": "Add-Clear", "build": "ref", "estimate": 3.0},
                {"workload": "Add-Clear", "build": "other", "estimate": 9.0},
                {"workload": "Add-Sort1-Clear", "build": "ref", "estimate": 5.0}]
        cell = {"builds": {"ref": {"Add-Clear": {"quiet": 2.0}}}}
        self.assertEqual(state.of_session(rows, "ref", cell), {"Add-Clear": 1.5})

    def test_a_sessions_middle_state_is_its_median_of_two_the_higher(self):
        cases = [({}, None), ({"a": 1.2}, 1.2), ({"a": 1.3, "b": 1.1}, 1.3),
                 ({"a": 1.1, "b": 1.3}, 1.3), ({"a": 1.5, "b": 1.0, "c": 1.2}, 1.2),
                 ({"a": 1.0, "b": 1.4, "c": 1.2, "d": 1.1}, 1.2)]
        for states, middle in cases:
            with self.subTest(states):
                self.assertEqual(state.middle(states), middle)


class OutsideTheProfile(unittest.TestCase):
    """A profile knows how far ratios moved between sessions in the states
    its sessions ran in; of a session outside them it knows nothing."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        base = document((1.0, 1.5), seed=1)
        self.inside = profile(self.folder, base, ratio_tau2=0.01 ** 2, name="in.json")
        self.outside = profile(self.folder, base, ratio_tau2=0.01 ** 2, name="out.json",
                               states=(1.5, 1.6))

    def session(self, path, seed=2):
        found = profiles.load(path)
        doc = document((1.0, 1.5), seed=seed, profile=found)
        run.note_calibration(doc, coverage=profiles.Coverage(path, profile=found))
        return doc

    def test_its_intervals_stay_its_own_and_it_says_so(self):
        inside, outside = self.session(self.inside), self.session(self.outside)
        other = [r for r in inside["summary"] if r["build"] == "qt5-x86_64"]
        self.assertTrue(all(r["between_sd"] for r in other))
        mine = [r for r in outside["summary"] if r["build"] == "qt5-x86_64"]
        self.assertTrue(all(r["between_sd"] is None and r["within_low"] is None for r in mine))
        self.assertFalse(outside["calibration"]["across_sessions"])
        self.assertEqual(outside["calibration"]["covered"], [])
        line = " ".join(headline.state_lines(outside["calibration"]))
        self.assertIn("claims nothing beyond itself", line)
        self.assertIn("1.50–1.60×", line)
        self.assertIn("as its profile's sessions did",
                      " ".join(headline.state_lines(inside["calibration"])))
        # A reference the profile kept no states of: nothing beyond itself either.
        bare = dict(outside["calibration"], state_ranges={w: None for w in
                                                          outside["calibration"]["states"]})
        self.assertIn("keeps no states of sessions with this reference",
                      " ".join(headline.state_lines(bare)))

    def test_the_ratio_is_what_the_session_measured_whatever_the_profile(self):
        bare = document((1.0, 1.5), seed=2)
        for path in (self.inside, self.outside):
            with self.subTest(path=os.path.basename(path)):
                judged = self.session(path)
                for mine, plain in zip(judged["summary"], bare["summary"]):
                    self.assertEqual(mine["ratio"], plain["ratio"])

    def test_a_diff_with_a_session_outside_the_states_gives_no_verdict_and_says_why(self):
        before, after = self.session(self.inside, 2), self.session(self.inside, 3)
        found = profiles.load(self.inside)
        judged = [r for r in changes.diff_rows(before, after, found) if r.compared == "ratio"]
        self.assertTrue(all(r.verdict in ("no significant difference", "faster", "slower")
                            for r in judged))
        with open(self.outside) as f:
            narrow = json.load(f)
        for cell in narrow["builds"]["qt6-x86_64"].values():
            cell["states"] = [1.5, 1.6]
        rows = [r for r in changes.diff_rows(before, after, profiles.validate(narrow, "p"))
                if r.compared == "ratio"]
        self.assertTrue(rows)
        self.assertTrue(all(r.verdict == changes.NO_VERDICT for r in rows))
        self.assertTrue(all(r.why_none == changes.OTHER_STATES for r in rows))
        # The terminal and the page both say why, and what to do instead.
        paths = [os.path.join(self.folder, name) for name in ("before.json", "after.json")]
        for doc, path in zip((before, after), paths):
            results.save(doc, path)
        narrow_path = os.path.join(self.folder, "narrow.json")
        with open(narrow_path, "w") as f:
            json.dump(narrow, f)
        found = diff.compared(paths, narrow_path)
        said = diff_report.diff_report(paths, found.before, found.after, found.rows,
                                       found.labels, found.coverage)
        for text in (said, page.diff_page(paths, found)):
            self.assertIn(changes.OTHER_STATES, text)
            self.assertIn("Time both builds in one session", text)

    def test_a_saved_range_is_checked(self):
        with open(self.inside) as f:
            found = json.load(f)
        for bad in ([1.2, 1.1], [0, 1], "1.1", [1.1]):
            with self.subTest(bad=bad):
                found["builds"]["qt6-x86_64"]["Add-Clear"]["states"] = bad
                with self.assertRaisesRegex(validation.ResultsError, "Add-Clear.states"):
                    profiles.validate(found, "p")


if __name__ == "__main__":
    unittest.main()
