import contextlib
import io
import json
import math
import os
import re
import tempfile
import unittest

from scipy import stats as scipy_stats

from qlistcompare import cli
from qlistcompare.commands import run
from qlistcompare.figures import analysis, changes, stats
from qlistcompare.files import fingerprints, profiles, results, validation
from qlistcompare.measuring import machine
from qlistcompare.model import workloads
from qlistcompare.model.fields import SummaryRow
from qlistcompare.texts import report
from tests.helpers import document, profile, saved


def t95(df):
    """Student's t quantile of a two-sided 95 % interval."""
    return float(scipy_stats.t.ppf(0.975, df))


def log_se(row, low="ci_low", high="ci_high"):
    """The standard error of ln ratio that a row's 95 % t interval over its
    degrees of freedom (its blocks less one where it does not say) was made
    from."""
    df = row.get("df") or row["blocks"] - 1
    return (math.log(row[high]) - math.log(row[low])) / (2 * t95(df))


class SavedResults(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()

    def diff(self, *argv):
        """(exit status, what was printed and said)."""
        out = io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
            status = cli.main(list(argv))
        return status, out.getvalue()

    def test_a_file_read_back_keeps_every_run_and_the_summary(self):
        path = saved(self.folder, "a.json", (1.0, 1.5), seed=1)
        doc = results.load(path)
        self.assertEqual(doc["schema_version"], results.SCHEMA_VERSION)
        build = doc["builds"]["qt5-x86_64"]
        self.assertEqual(len(build["means"]["Add-Clear"]), 100)
        self.assertEqual(build["runs"]["round"], list(range(100)))
        row = next(r for r in doc["summary"]
                   if r["build"] == "qt5-x86_64" and r["workload"] == "Add-Sort1-Clear")
        self.assertEqual(row["verdict"], "slower")
        self.assertLess(row["ci_low"], 1.5)
        self.assertGreater(row["ci_high"], 1.5)
        for field in ("cpu_model", "cores"):
            self.assertIn(field, doc["machine"])
        self.assertEqual(doc["machine"]["fingerprint"], machine.machine_part())

    def test_before_and_after_gives_ratios_and_verdicts_per_build(self):
        before = saved(self.folder, "before.json", (1.0, 1.5), seed=1)
        after = saved(self.folder, "after.json", (1.0, 1.2), seed=11)
        covering = profile(self.folder, results.load(before))
        rows = changes.diff_rows(results.load(before), results.load(after),
                                 profiles.load(covering))
        by_build = {(r.build, r.workload): r for r in rows}
        same = by_build[("qt6-x86_64", "Add-Clear")]
        # A time moves with the machine between sessions: no verdict, calibrated or not.
        self.assertEqual((same.compared, same.verdict), ("time", changes.NO_VERDICT))
        faster = by_build[("qt5-x86_64", "Add-Clear")]
        self.assertEqual((faster.compared, faster.verdict), ("ratio", "faster"))
        self.assertLess(faster.ci_low, 0.8)
        self.assertGreater(faster.ci_high, 0.8)
        # The old spelling of the command reads the same.
        for argv in (["diff", before, after], ["--diff", before, after]):
            with self.subTest(argv[0]):
                status, text = self.diff(*argv, "--profile", covering)
                self.assertEqual(status, 0)
                self.assertIn("| faster", text)
                self.assertIn("1.0000", text)  # the instruction counts are the same

    def test_a_machine_slower_in_one_session_is_no_difference_once_calibrated(self):
        # The same programs, the whole machine 4 % slower in the second session.
        before = results.load(saved(self.folder, "before.json", (1.0, 1.5), seed=1))
        after = results.load(saved(self.folder, "after.json", (1.04, 1.56), seed=2))
        for row in changes.diff_rows(before, after):
            # Within the sessions alone the reference is "slower"; that is no verdict.
            self.assertEqual(row.verdict, changes.NO_VERDICT)
            if row.build == "qt6-x86_64":
                self.assertGreater(row.ci_low, 1.0)
        machine_moves = profiles.load(profile(self.folder, before, ratio_tau2=0.003 ** 2,
                                              log_tau2=0.03 ** 2))
        rows = changes.diff_rows(before, after, machine_moves)
        self.assertEqual({(r.compared, r.verdict) for r in rows},
                         {("ratio", "no significant difference"), ("time", changes.NO_VERDICT)})
        self.assertEqual({r.calibrated for r in rows}, {"build"})

    def test_a_diff_says_which_file_ran_slower_than_the_machines_quiet_state(self):
        before = saved(self.folder, "before.json", (1.0, 1.5), seed=1)
        after = saved(self.folder, "after.json", (1.1, 1.65), seed=2)
        covering = profile(self.folder, results.load(before))
        status, text = self.diff("diff", before, after, "--profile", covering)
        self.assertEqual(status, 0)
        self.assertRegex(text, r"AFTER ran 1\d % slower than this machine's quiet state "
                               r"\(Add-Clear\), 1\d % \(Add-Sort1-Clear\)")
        self.assertNotIn("BEFORE ran", text)

    def test_without_a_profile_of_both_files_machine_no_verdict_and_why(self):
        before = saved(self.folder, "before.json", (1.0, 1.5), seed=1)
        after = saved(self.folder, "after.json", (1.0, 1.2), seed=11)
        doc = results.load(before)
        other = dict(doc["machine"]["fingerprint"], kernel="0.0-other")

        def edited(path, name, change):
            with open(path) as f:
                found = json.load(f)
            change(found)
            path = os.path.join(self.folder, name)
            with open(path, "w") as f:
                json.dump(found, f)
            return path

        old = edited(before, "old.json", lambda d: d["machine"].pop("fingerprint"))
        moved = edited(after, "moved.json", lambda d: d["machine"].update(fingerprint=other))
        moved_too = edited(before, "moved-too.json",
                           lambda d: d["machine"].update(fingerprint=other))
        failed = edited(profile(self.folder, doc), "failed.json",
                        lambda p: p.update(calibrated=False, text="A/A alarms 9 of 36 (≤ 4)"))
        elsewhere = edited(profile(self.folder, doc), "elsewhere.json",
                           lambda p: p["fingerprint"].update(machine=other))
        notes = os.path.join(self.folder, "notes.json")
        with open(notes, "w") as f:
            f.write("{}")
        cases = [
            ([before, after, "--no-store"], 0, "not calibrated on this machine: run compare.py "
             "calibrate"),
            # A store that holds none of them yet says how many it needs.
            ([before, after, "--store", os.path.join(self.folder, "none.sqlite")], 0,
             "the store does not yet know how far this machine moves between sessions: 6 more "
             "of these builds kept there"),
            ([old, after], 0, "BEFORE has no machine fingerprint (saved by an older version)"),
            ([before, moved], 0, "the two files come from different machines: kernel: "),
            # Files of another machine: its profile is wanted, not this one's.
            ([moved_too, moved], 0, "the files were made on another machine, whose profile is "
             "not here: calibrate that machine"),
            # A profile whose own check failed gives no verdict either.
            ([before, after, "--profile", failed], 0, "found this machine's intervals do not "
             "hold between sessions (A/A alarms 9 of 36 (≤ 4)): no verdict rests on it"),
            ([before, after, "--profile", elsewhere], 0, "comes from another machine (kernel: "),
            ([before, after, "--profile", notes], 1, "cannot read the calibration profile: "
             f"{notes}: not a calibration profile"),
            ([before, after, "--profile", profile(self.folder, doc)], 0, "calibrated on 2026-12-17"
             " over 12 sessions"),
        ]
        for argv, status, why in cases:
            with self.subTest(argv[1:]):
                got, text = self.diff("diff", *argv)
                self.assertEqual(got, status)
                self.assertIn(why, " ".join(text.split()))
                # With a profile only the reference's time, a time, has none.
                unjudged = re.findall(r"^- (.+) has no verdict on", text, re.MULTILINE)
                self.assertEqual(bool(unjudged), status == 0)
                if "over 12 sessions" in why:
                    self.assertEqual(set(unjudged), {"Stand-in qt6-x86_64"}, text)
                    self.assertIn("By time, so no verdict: Stand-in qt6-x86_64;", text)

    def test_an_older_file_without_fingerprint_or_log_se_is_still_compared(self):
        before = saved(self.folder, "before.json", (1.0, 1.5), seed=1)
        with open(before) as f:
            old = json.load(f)
        old["schema_version"] = 1
        del old["machine"]["fingerprint"]
        for build in old["builds"].values():
            del build["runs"], build["layout_pads"]
        for row in old["summary"]:
            del row["log_se"]
        with open(before, "w") as f:
            json.dump(old, f)
        after = saved(self.folder, "after.json", (1.0, 1.5), seed=11)
        rows = changes.diff_rows(results.load(before), results.load(after))
        self.assertEqual(len(rows), 2 * len(workloads.NAMES))
        # Its log_se from its runs, each run its own round: intervals, no verdict.
        self.assertTrue(all(r.ci_low < 1 < r.ci_high and r.verdict == changes.NO_VERDICT
                            for r in rows), [(r.build, r.workload, r.ci_low) for r in rows])
        self.assertEqual(self.diff("diff", before, after)[0], 0)

    def test_a_file_of_another_schema_is_refused_naming_the_field(self):
        path = os.path.join(self.folder, "old.json")
        with open(path, "w") as f:
            f.write('{"schema_version": 0, "builds": {}}')
        with self.assertRaisesRegex(validation.ResultsError, "schema_version"):
            results.load(path)


class MachineState(unittest.TestCase):
    def test_a_report_says_its_own_codes_ratios_are_over_every_block_where_it_has_one(self):
        sentence = "of the reference's own code at another revision, and of its copy, are over"
        # Its own code alone: no ratio left a block out, so a slow session's
        # ratios are not the wide ones to run again for.
        for keys, says, wide in [(("qt6-x86_64", "qt5-x86_64"), False, True),
                                 (("qt6-x86_64", "qt6-x86_64@HEAD~1"), True, False),
                                 (("qt6-x86_64", "qt5-x86_64", "qt6-x86_64-copy"), True, True)]:
            with self.subTest(keys=keys):
                doc = document((1.0,) * len(keys), seed=2, keys=keys)
                self.assertIn("every time and every ratio is over all 20 blocks as they ran",
                              report.machine_state(doc))
                # Files saved when ratios of two programs were read at a quiet state.
                doc["state"]["other_programs"] = "every block, at the quiet state"
                self.assertIn("Every ratio is over every block", report.machine_state(doc))
                # Files saved before ratios of two programs were: their fast blocks.
                del doc["state"]["other_programs"]
                self.assertEqual(sentence in report.machine_state(doc), says)
                doc["state"]["slow_blocks"] = 12
                self.assertEqual("run it again" in report.machine_state(doc), wide)
                # A file saved before says nothing of how it treated them.
                del doc["state"]["same_program"]
                self.assertNotIn(sentence, report.machine_state(doc))


class Fingerprint(unittest.TestCase):
    def test_a_machine_is_known_by_its_fingerprints_machine_part_alone(self):
        here = machine.fingerprint({"a": {"compiler_id": "GNU", "compiler_version": "12.2.0",
                                          "qt_version": "6.4.2", "compiler": "/usr/bin/c++"}})
        self.assertEqual(here["builds"], {"a": {"compiler": "GNU 12.2.0", "qt_version": "6.4.2"}})
        part = here["machine"]
        self.assertEqual(set(part), {"cpu_model", "cores", "kernel", "c_library"})
        cases = [(dict(part), True), ({"machine": dict(part), "builds": {}}, True),
                 (dict(part, kernel="0.0"), False), (dict(part, cores=part["cores"] + 1), False),
                 (dict(part, c_library="musl 1.2"), False), (None, False)]
        for other, same in cases:
            with self.subTest(other=other):
                self.assertEqual(fingerprints.same_machine(here, other), same)
                self.assertEqual(
                    fingerprints.machine_id(here) == fingerprints.machine_id(other or {}), same)


class SessionCalibration(unittest.TestCase):
    def test_a_session_notes_its_machines_profile_and_a_slower_state(self):
        folder = tempfile.mkdtemp()
        doc = document((1.0, 1.5), seed=1)
        labels = {key: build["label"] for key, build in doc["builds"].items()}
        found = run.note_calibration(doc, os.path.join(folder, "none.json"))
        self.assertEqual(found, {"across_sessions": False, "profile": None, "date": None,
                                 "calibrated": False, "summary": None,
                                 "coverage": {"why": profiles.NO_PROFILE,
                                              "path": os.path.join(folder, "none.json"),
                                              "side": None, "differences": [], "error": None},
                                 "text": None, "slower_than_floor": {},
                                 "states": {}, "state_ranges": {}, "covered": [], "store": None})
        # The words are made from the saved reason, whatever text a record holds.
        stale = dict(doc, calibration=dict(found, text="stale"))
        self.assertIn(f"Calibration: {report.NOT_CALIBRATED}.",
                      report.session_report(stale, labels, list(doc["builds"])))
        estimate = {r["workload"]: r["estimate"] for r in doc["summary"]
                    if r["build"] == "qt6-x86_64"}
        # 10 % above the floor on one workload, 4 % (within 5 %) on another.
        path = profile(folder, doc, floors={
            ("Add-Clear", "qt6-x86_64"): estimate["Add-Clear"] / 1.1,
            ("Add-Sort1-Clear", "qt6-x86_64"): estimate["Add-Sort1-Clear"] / 1.04})
        found = run.note_calibration(doc, path)
        # A profile saved before summaries has only its text to be worded by.
        self.assertEqual((found["profile"], found["date"], found["calibrated"], found["text"]),
                         (path, "2026-12-17", True, profiles.load(path)["text"]))
        self.assertEqual(list(found["slower_than_floor"]), ["Add-Clear"])
        self.assertAlmostEqual(found["slower_than_floor"]["Add-Clear"], 0.1)
        text = report.session_report(doc, labels, list(doc["builds"]))
        self.assertIn("Calibration: calibrated here on 2026-12-17;", text)
        # Its state against the profile's quiet figures, which are its own times here.
        self.assertIn("This session ran at about this machine's quiet state, as its profile's "
                      "sessions did (1.00–1.00×)", text)
        # The calibration's own figures are a detail.
        verbose = report.session_report(doc, labels, list(doc["builds"]), verbose=True)
        self.assertIn("Calibration: calibrated here on 2026-12-17: z RMS worst 1.10", verbose)
        saved_to = os.path.join(folder, "session.json")
        results.save(doc, saved_to)
        self.assertEqual(results.load(saved_to)["calibration"], found)

    def test_a_profile_widens_each_ratio_by_how_far_it_moves_between_sessions(self):
        folder = tempfile.mkdtemp()
        plain = document((1.0, 1.03), seed=4)
        tau2 = 0.02 ** 2
        path = profile(folder, plain, ratio_tau2=tau2)
        widened = document((1.0, 1.03), seed=4, profile=profiles.load(path))
        for before, after in zip(plain["summary"], widened["summary"]):
            if before["build"] == plain["reference"]:
                self.assertIsNone(after["within_low"])
                continue
            self.assertEqual((after["within_low"], after["within_high"]),
                             (before["ci_low"], before["ci_high"]))
            # The standard error read back from the interval is the two parts',
            # over Welch-Satterthwaite's degrees of freedom: the session's
            # blocks less one, and the profile's 12 sessions less one.
            own = log_se(before) ** 2
            df = (own + tau2) ** 2 / (own ** 2 / (before["blocks"] - 1) + tau2 ** 2 / 11)
            self.assertAlmostEqual(after["df"], df)
            self.assertAlmostEqual(log_se(after) ** 2, own + tau2)
            # The verdict follows the widened interval, which holds 1.
            self.assertLess(after["ci_low"], 1.0)
            self.assertGreater(after["ci_high"], 1.0)
            self.assertEqual(after["verdict"], "no significant difference")
        self.assertIn("slower", {r["verdict"] for r in plain["summary"]})
        self.assertEqual({r["verdict"] for r in widened["summary"]} - {"reference"},
                         {"no significant difference"})
        # A profile made from widened sessions, and a diff of two, take the
        # sessions' own intervals: the machine's variance is counted once.
        self.assertEqual(changes.change_parts(widened["summary"][1], widened["summary"][1],
                                              True),
                         changes.change_parts(plain["summary"][1], plain["summary"][1], True))

    def test_an_interval_narrower_than_the_machines_usual_noise_takes_that_noise(self):
        folder = tempfile.mkdtemp()
        plain = document((1.0, 1.03), seed=4)
        rows = [r for r in plain["summary"] if r["build"] != plain["reference"]]
        per_block = [log_se(r) ** 2 * r["blocks"] for r in rows]
        tau2 = 0.002 ** 2
        # Below every row's own noise the floor changes nothing; above, it is
        # what each row's variance counts as, over its own blocks.
        for name, block_var in (("below", min(per_block) / 2), ("above", 4 * max(per_block))):
            with self.subTest(name):
                path = profile(folder, plain, ratio_tau2=tau2, block_var=block_var)
                floored = document((1.0, 1.03), seed=4, profile=profiles.load(path))
                after = [r for r in floored["summary"] if r["build"] != plain["reference"]]
                for before, row, own in zip(rows, after, per_block):
                    self.assertAlmostEqual(log_se(row) ** 2,
                                           max(own, block_var) / before["blocks"] + tau2)
                    self.assertEqual((row["within_low"], row["within_high"]),
                                     (before["ci_low"], before["ci_high"]))
                # A diff floors each side's own noise alike.
                diff = {(r.workload, r.build): r for r in changes.diff_rows(
                    plain, plain, profiles.load(path))}
                for row, own in zip(rows, per_block):
                    found = diff[(row["workload"], row["build"])]
                    # Each side's floored noise over its blocks less one, and
                    # twice tau² over the profile's 12 sessions less one; the
                    # sum's degrees of freedom by Welch-Satterthwaite.
                    side = max(own, block_var) / row["blocks"]
                    variance = 2 * side + 2 * tau2
                    df = variance ** 2 / (2 * side ** 2 / (row["blocks"] - 1)
                                          + (2 * tau2) ** 2 / 11)
                    self.assertAlmostEqual(math.log(found.ci_high), t95(df) * math.sqrt(variance))

    def test_a_quarter_of_the_blocks_in_the_quiet_state_give_a_verdict_over_the_floor(self):
        def after(blocks, block_var):
            rows = [SummaryRow("Add-Clear", "qt6-x86_64", 100, 2e-5, 1.0, 1.0, 1.0,
                               None, "reference", blocks=20),
                    SummaryRow("Add-Clear", "qt5-x86_64", 100, 3e-5, 1.5, 1.45, 1.55,
                               0.001, stats.NOT_ENOUGH, blocks=blocks,
                               slow_blocks=20 - blocks)]
            cell = {"ratio_tau2": 0.0, "block_var": block_var}
            reference = {"quiet": 2e-5, "states": [1.0, 1.0]}
            analysis.across_sessions(rows, {"builds": {"qt5-x86_64": {"Add-Clear": cell},
                                                       "qt6-x86_64": {"Add-Clear": reference}}},
                                     "qt6-x86_64", set())
            return rows[1].verdict

        for blocks, block_var, expected in ((5, 1e-6, "slower"), (4, 1e-6, stats.NOT_ENOUGH),
                                            (5, None, stats.NOT_ENOUGH),
                                            (9, None, stats.NOT_ENOUGH)):
            with self.subTest(blocks=blocks, block_var=block_var):
                self.assertEqual(after(blocks, block_var), expected)


if __name__ == "__main__":
    unittest.main()
