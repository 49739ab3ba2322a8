import contextlib
import copy
import dataclasses
import io
import itertools
import json
import math
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import numpy as np
from scipy import stats as scipy_stats

from qlistcompare import cli
from qlistcompare.commands import calibrate, run
from qlistcompare.figures import analysis, calibration, intervals, state, stats
from qlistcompare.files import profiles, results
from qlistcompare.model.fields import SummaryRow
from qlistcompare.texts import calibration_report, report
from tests.helpers import document, profile, saved

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK_TOOL = os.path.join(ROOT, "..", "shared", "tools", "interval-check.py")
NAMES = ("Add-Clear", "Add-Sort1-Clear", "Add-Sort2-Clear")
FINGERPRINT = {"cpu_model": "Test CPU", "cores": 2, "kernel": "6.1.0", "c_library": "glibc 2.36"}


def doc(cells, reference="qt6-x86_64", date="2026-12-18T12:00:00+0000"):
    """A saved session reduced to what calibration reads: (workload, build) ->
    (ratio, low, high, verdict)."""
    summary = [{"workload": w, "build": reference, "ratio": 1.0, "ci_low": 1.0,
                "ci_high": 1.0, "verdict": "reference"} for w in {w for w, _ in cells}]
    summary += [{"workload": w, "build": b, "ratio": r, "ci_low": lo, "ci_high": hi,
                 "verdict": v, "blocks": 10} for (w, b), (r, lo, hi, v) in cells.items()]
    return {"reference": reference, "summary": summary, "date": date}


SE = 0.01  # of ln(ratio): every interval below is exp(±t SE) around its ratio
T9 = scipy_stats.t.ppf(0.975, 9)
NONE = "no significant difference"


def cell(ratio, verdict=NONE):
    return (ratio, ratio * math.exp(-T9 * SE), ratio * math.exp(T9 * SE), verdict)


QT5, COPY = ("Add-Clear", "qt5-x86_64"), ("Add-Clear", "qt6-x86_64-copy")
SESSIONS = [doc({QT5: cell(1.78, "slower"), COPY: cell(1.00)}),
            doc({QT5: cell(1.80, "slower"), COPY: cell(1.01)}),
            doc({QT5: cell(1.85, "slower"), COPY: cell(0.97, "faster")})]


class Figures(unittest.TestCase):
    def test_the_figures_of_three_sessions_by_hand(self):
        found = calibration.of_sessions(SESSIONS)
        # z on log ratios over the combined SE, sqrt(2) * 0.01.
        logs = [math.log(r) for r in (1.78, 1.80, 1.85)]
        z = [(a - b) / (math.sqrt(2) * SE) for a, b in
             ((logs[0], logs[1]), (logs[0], logs[2]), (logs[1], logs[2]))]
        self.assertAlmostEqual(found.z_rms[QT5], math.sqrt(sum(x * x for x in z) / 3), places=6)
        # The copy goes by the control's name, with or without its builds listed;
        # its log ratios lie further apart.
        self.assertEqual(found.worst, ("Add-Clear", intervals.CONTROL))
        # Medians 1.80 and 1.00, half-widths about 2.3 %: all but 1.85 and 0.97 hold theirs.
        self.assertAlmostEqual(found.holds_median, 4 / 6)
        self.assertEqual((found.alarms, found.control_cells, found.allowed), (1, 3, 1))
        bias = found.bias["Add-Clear"]
        control = [math.log(r) for r in (1.00, 1.01, 0.97)]
        self.assertAlmostEqual(bias.mean, sum(control) / 3)
        self.assertAlmostEqual(bias.half, scipy_stats.t.ppf(0.975, 2)
                               * scipy_stats.tstd(control) / math.sqrt(3))
        self.assertFalse(bias.biased)
        # The standard check: Cochran's H of the Qt 5 cell, and the control
        # against its true ratio 1, each over the rows' own standard errors.
        spread = sum((y - sum(logs) / 3) ** 2 for y in logs) / SE ** 2
        self.assertAlmostEqual(found.standard.cell_h[QT5], math.sqrt(spread / 2), places=6)
        self.assertAlmostEqual(found.standard.aa_h,
                               math.sqrt(sum((y / SE) ** 2 for y in control) / 3), places=6)
        self.assertEqual((found.standard.alarms, found.standard.withheld), (1, 0.0))
        self.assertEqual(found.calibrated, found.standard.passed)

    def test_a_cell_without_an_interval_in_some_session_is_named_not_dropped(self):
        broken = (1.8, None, None, "not computable")
        four = SESSIONS + [doc({QT5: broken, COPY: broken})]
        four[0] = doc({QT5: cell(1.78, "slower"), COPY: broken})
        found = calibration.of_sessions(four)
        self.assertEqual(found.not_computable, {QT5: [4], ("Add-Clear", "A/A"): [1, 4]})
        # Three sessions are left for the Qt 5 cell, two for the control's.
        self.assertAlmostEqual(found.z_rms[QT5], calibration.of_sessions(SESSIONS).z_rms[QT5])
        self.assertNotIn(("Add-Clear", "A/A"), found.z_rms)
        found.text = calibration_report.calibration_summary(found)
        self.assertIn("2 cells not computable in some session", found.text)
        text = calibration_report.calibration_report(found)
        self.assertIn("| Add-Clear | A/A        | not computable |", text)
        self.assertIn("Add-Clear, A/A (session 1, 4)", text)
        with self.assertRaises(ValueError):
            calibration.of_sessions(SESSIONS[:2])
        with self.assertRaises(ValueError):
            calibration.of_sessions([doc({QT5: broken})] * 3)

    def test_calibrated_where_the_standard_check_finds_the_intervals_hold(self):
        rng = np.random.default_rng(11)
        t = scipy_stats.t.ppf(0.975, 19)

        def sessions(spread=1.0, copy=1.0, withheld=0, count=12):
            """Sessions whose rows' log ratios spread `spread` times as far
            as their intervals say; the copy's true ratio `copy`."""
            made = []
            for number in range(count):
                cells = {}
                for workload in NAMES:
                    for build, truth in (("qt5-x86_64", 1.5), ("qt6-x86_64-copy", copy)):
                        y = math.log(truth) + spread * 0.01 * rng.standard_t(19)
                        low, high = math.exp(y - t * 0.01), math.exp(y + t * 0.01)
                        verdict = stats.verdict(low, high) if number >= withheld \
                            or build != "qt5-x86_64" else stats.NOT_ENOUGH
                        cells[(workload, build)] = (math.exp(y), low, high, verdict)
                made.append(doc(cells))
                for row in made[-1]["summary"]:
                    row["blocks"] = 20
            return made

        cases = [
            ("exact", sessions(), True, "calibrated here on 2026-12-18: sessions differ"),
            ("too narrow", sessions(spread=2.0), False, "intervals too narrow"),
            ("far too wide", sessions(spread=0.3), False, "times wider than the sessions"),
            ("the control strays", sessions(copy=0.98), False, "the A/A control strays from 1"),
            ("withheld", sessions(withheld=8), False, "33 % of rows withheld"),
            ("no control", [doc({QT5: cell(1.80)})] * 3, False, "no A/A control rows"),
        ]
        for name, made, calibrated, text in cases:
            with self.subTest(name):
                found = calibrate.calibration_figures(made)
                self.assertEqual(found.calibrated, calibrated, found.standard.fails)
                self.assertTrue(found.text.startswith("calibrated" if calibrated
                                                      else "not calibrated: "), found.text)
                self.assertIn(text, found.text)

    def test_the_machines_variances_between_sessions_by_hand(self):
        # The first two intervals are narrower than the machine's usual noise
        # per block (the pooled se² x 10 blocks): they count as that.
        ratios, ses = (1.78, 1.80, 1.85), (0.004, 0.01, 0.02)
        pooled = sum(se * se for se in ses) / 3
        floored = (math.sqrt(pooled), math.sqrt(pooled), 0.02)
        docs = []
        for r, se, log_se in zip(ratios, ses, (0.001, None, 0.003)):
            session = doc({QT5: (r, r * math.exp(-T9 * se), r * math.exp(T9 * se), NONE)})
            for row in session["summary"]:
                row["estimate"] = 2e-5 * row["ratio"]
                row["log_se"] = log_se
            docs.append(session)
        found = calibration.machine_variances(docs)
        logs = [math.log(r) for r in ratios]
        expected = scipy_stats.tvar(logs) - sum(s * s for s in floored) / 3
        self.assertAlmostEqual(found["qt5-x86_64"]["Add-Clear"]["ratio_tau2"], expected)
        self.assertAlmostEqual(found["qt5-x86_64"]["Add-Clear"]["block_var"], 10 * pooled)
        self.assertAlmostEqual(found["qt5-x86_64"]["Add-Clear"]["floor"], 2e-5 * 1.80)
        reference = found["qt6-x86_64"]["Add-Clear"]
        self.assertIsNone(reference["ratio_tau2"])
        # Equal estimates: no variance beyond the errors, and never below 0.
        self.assertEqual(reference["log_tau2"], 0.0)
        self.assertAlmostEqual(found["qt5-x86_64"]["Add-Clear"]["log_tau2"],
                               expected + sum(s * s for s in floored) / 3
                               - (0.001 ** 2 + 0.003 ** 2) / 3)
        self.assertIsNone(reference["block_var"])

    def test_the_noise_per_block_is_pooled_over_the_sessions_degrees_of_freedom(self):
        # A row of 5 blocks says less of the machine's noise than one of 21.
        def row(se, blocks):
            t = scipy_stats.t.ppf(0.975, blocks - 1)  # a 95 % interval's
            return {"ratio": 1.0, "ci_low": math.exp(-t * se), "ci_high": math.exp(t * se),
                    "blocks": blocks}

        per_block = [(0.03 ** 2 * 5, 4), (0.01 ** 2 * 21, 20)]
        expected = sum(v * df for v, df in per_block) / 24
        self.assertAlmostEqual(calibration.block_variance([row(0.03, 5), row(0.01, 21)]),
                               expected)


class MachineStates(unittest.TestCase):
    """A Qt 5 / Qt 6 ratio that falls as the machine slows (ln ratio moves by
    SLOPE times ln of the reference's time): the profile records the states
    its sessions ran in and widens by how far as-ran ratios moved; it moves
    no ratio."""

    SLOPE = -0.4

    def sessions(self, rng, count, spread, profile=None, seed=0, slower=1.0):
        # Each session as busy as it may be, never quicker than the machine at rest.
        found = []
        for number in range(count):
            speed = slower * math.exp(abs(rng.normal(0, spread)))
            found.append(document((speed, 1.5 * speed ** (1 + self.SLOPE)), seed=seed + number,
                                  profile=profile))
        return found

    def test_a_profile_keeps_the_states_its_sessions_ran_in_and_moves_no_ratio(self):
        rng = np.random.default_rng(3)
        made = self.sessions(rng, 12, 0.05)
        found = profiles.load(profile(tempfile.mkdtemp(), made[0]))
        found["builds"] = calibration.machine_variances(made)
        reference = found["builds"]["qt6-x86_64"]["Add-Clear"]
        self.assertLess(reference["quiet"], reference["floor"])
        states = [state.of_session(d["summary"], "qt6-x86_64", found)["Add-Clear"] for d in made]
        self.assertEqual(reference["states"], [min(states), max(states)])
        self.assertNotIn("states", found["builds"]["qt5-x86_64"]["Add-Clear"])
        # Sessions like the profile's are widened; a ratio stays as it ran.
        for name, slower, covered in (("like them", 1.0, True), ("far slower", 1.5, False)):
            with self.subTest(name):
                later = self.sessions(np.random.default_rng(4), 4, 0.01, found, 100, slower)
                plain = self.sessions(np.random.default_rng(4), 4, 0.01, None, 100, slower)
                for judged, bare in zip(later, plain):
                    for mine, own in zip(judged["summary"], bare["summary"]):
                        self.assertEqual(mine["ratio"], own["ratio"])
                        if own["build"] == "qt5-x86_64":
                            self.assertEqual(mine["between_sd"] is not None, covered)

    def test_calibrate_sees_a_row_that_prints_other_than_it_measured(self):
        sessions = [document((1.0, 1.5), seed=n) for n in range(4)]
        self.assertEqual(calibration.measured_misses(sessions, sessions), [])
        moved = copy.deepcopy(sessions)
        moved[1]["summary"][1]["ratio"] *= 1.05
        off = copy.deepcopy(sessions)
        row = off[2]["summary"][1]
        row["ci_low"], row["ci_high"] = row["ci_low"] * 1.1, row["ci_high"] * 1.1
        cases = [(moved, [(2, "moved")]), (off, [(3, "times")])]
        for docs, expected in cases:
            with self.subTest(expected=expected):
                found = calibration.measured_misses(docs, sessions)
                self.assertEqual([(m.session, m.why) for m in found], expected)
                figures = calibrate.calibration_figures(docs, as_ran=sessions)
                self.assertFalse(figures.calibrated)
                self.assertIn("1 rows print other than their sessions measured", figures.text)


class ProfileCells(unittest.TestCase):
    def test_a_build_reads_its_own_cells_its_builds_for_a_revision_else_the_largest(self):
        def cell(tau2):
            return {"Add-Clear": {"ratio_tau2": tau2}}

        builds = {"qt6-x86_64": cell(None), "qt5-x86_64": cell(0.04), "A/A": cell(0.01),
                  "qt6-x86_64-clang16": cell(0.02), "qt6-x86_64@v1": cell(0.03)}
        found = {"reference": "qt6-x86_64", "builds": builds}
        without_control = {"reference": "qt6-x86_64",
                           "builds": {k: v for k, v in builds.items() if k != "A/A"}}
        cases = [(found, "qt5-x86_64", (0.04, True)),
                 (found, "qt5-x86_64@HEAD~1", (0.04, True)),
                 # The reference at another revision differs from it as its copy does.
                 (found, "qt6-x86_64@HEAD~1", (0.01, True)),
                 (found, "qt6-x86_64-clang16@HEAD", (0.02, True)),
                 (found, "qt6-x86_64@v1", (0.03, True)),  # calibrated with it
                 (found, "qt6-x86_64-clang17", (0.04, False)),
                 (without_control, "qt6-x86_64@HEAD~1", (0.04, False))]
        for cells, kind, expected in cases:
            with self.subTest(kind=kind, control="A/A" in cells["builds"]):
                self.assertEqual(intervals.cell_variance(cells, kind, "Add-Clear", "ratio_tau2"),
                                 expected)

    def test_a_profile_whose_cell_cannot_be_used_is_refused_naming_it(self):
        folder = tempfile.mkdtemp()
        path = profile(folder, document((1.0, 1.5), seed=1))
        with open(path) as f:
            good = json.load(f)
        cases = {
            # name: (the cell's fields, the one named, or None when it is read)
            "a cell as calibrate saves it": ({"block_var": 1e-4, "quiet": 2e-5,
                                              "states": [1.0, 1.1]}, None),
            "no variance": ({"ratio_tau2": None, "log_tau2": None}, None),
            "a negative ratio variance": ({"ratio_tau2": -1e-6}, "ratio_tau2"),
            "a negative time variance": ({"log_tau2": -1e-6}, "log_tau2"),
            "a negative noise per block": ({"block_var": -1e-6}, "block_var"),
            "a variance as text": ({"ratio_tau2": "0.001"}, "ratio_tau2"),
            "a variance true": ({"ratio_tau2": True}, "ratio_tau2"),
            "no floor": ({"floor": 0.0}, "floor"),
            "a negative quiet figure": ({"quiet": -2e-5}, "quiet"),
            "a range upside down": ({"states": [1.1, 1.0]}, "states"),
            "a range of one end": ({"states": [1.1]}, "states"),
        }
        for name, (fields, named) in cases.items():
            with self.subTest(name):
                found = copy.deepcopy(good)
                found["builds"]["qt5-x86_64"]["Add-Clear"].update(fields)
                edited = os.path.join(folder, "edited.json")
                with open(edited, "w") as f:
                    json.dump(found, f)
                if named is None:
                    self.assertEqual(profiles.load(edited), found)
                    continue
                with self.assertRaisesRegex(profiles.Unreadable,
                                            f"^{re.escape(edited)}: builds.qt5-x86_64.Add-Clear."
                                            f"{named}: .*; make it again with compare.py "
                                            "calibrate$"):
                    profiles.load(edited)

    def test_the_control_is_the_references_copy_alone(self):
        # (builds as saved, the keys of the control)
        cases = {
            "by its key": ({"qt6-x86_64-copy": {}}, {"qt6-x86_64-copy"}),
            "by its saved mark": ({"twin": {"copy_of": "qt6-x86_64"}}, {"twin"}),
            "a build whose key starts as the reference's": (
                {"qt6-x86_64-clang16": {}, "qt6-x86_64@HEAD~1": {}, "qt6-x86_64-copy2": {}},
                set()),
            "the copy of another build": ({"qt5-x86_64-copy": {},
                                           "other": {"copy_of": "qt5-x86_64"}}, set()),
        }
        for name, (others, controls) in cases.items():
            with self.subTest(name):
                keys = ["qt6-x86_64", *others]
                saved_doc = doc({("Add-Clear", k): cell(1.1) for k in keys[1:]})
                saved_doc["builds"] = dict({"qt6-x86_64": {}}, **others)
                self.assertEqual(intervals.control_keys(saved_doc), controls)
                self.assertEqual({b for _, b in calibration.cells(saved_doc)},
                                 {intervals.CONTROL if k in controls else k for k in keys[1:]})
                # A summary alone knows the copy by its key.
                del saved_doc["builds"]
                self.assertEqual(intervals.control_keys(saved_doc),
                                 controls & {"qt6-x86_64-copy"})

    def test_the_control_is_widened_by_the_aa_cells_not_by_the_largest(self):
        # The A/A cells say 0.2 % between sessions, Qt 5's 2 %: the copy,
        # which the profile does not name, takes the A/A cells'.
        t19 = scipy_stats.t.ppf(0.975, 19)
        profile = {"reference": "qt6-x86_64", "sessions": 12, "builds": {
            "qt5-x86_64": {"Add-Clear": {"ratio_tau2": 0.02 ** 2, "block_var": None}},
            intervals.CONTROL: {"Add-Clear": {"ratio_tau2": 0.002 ** 2, "block_var": None}},
            "qt6-x86_64": {"Add-Clear": {"quiet": 2e-5, "states": [1.0, 1.0]}}}}

        def rows():
            return [SummaryRow("Add-Clear", "qt6-x86_64", 100, 2e-5, 1.0, 1.0, 1.0, None,
                               "reference", blocks=20),
                    SummaryRow("Add-Clear", "qt6-x86_64-copy", 100, 2e-5, 1.0,
                               math.exp(-t19 * 0.002), math.exp(t19 * 0.002), 1.0, NONE,
                               blocks=20)]

        session = rows()
        analysis.across_sessions(session, profile, "qt6-x86_64", {"qt6-x86_64-copy"})
        saved_doc = {"reference": "qt6-x86_64", "builds": {"qt6-x86_64": {},
                                                           "qt6-x86_64-copy": {}},
                     "summary": [dataclasses.asdict(row) for row in rows()]}
        judged = analysis.judged_again(saved_doc, profile)["summary"]
        for name, row in (("a session", dataclasses.asdict(session[1])),
                          ("a saved session", judged[1])):
            with self.subTest(name):
                # ±0.58 %: the session's own 0.2 % and the A/A cells' 0.2 % in
                # quadrature, over 19 and 11 degrees of freedom by Welch-Satterthwaite.
                t = scipy_stats.t.ppf(0.975, 4 / (1 / 19 + 1 / 11))
                self.assertAlmostEqual(math.log(row["ci_high"]), t * 0.002 * math.sqrt(2))
                self.assertAlmostEqual(math.log(row["ci_low"]), -t * 0.002 * math.sqrt(2))
                self.assertAlmostEqual(row["between_sd"], 0.002)


def check_tool(paths):
    """What the team's standard check prints of the sessions: {cell: (H, p)},
    the A/A control's (H, p, alarms, rows), and its verdict."""
    out = subprocess.run(["/usr/bin/python3", CHECK_TOOL, *paths], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, check=False)
    text = out.stdout
    cells = {(w, b): (float(h), float(p)) for w, b, h, p in
             re.findall(r"^  (\S+) / (\S+): H ([\d.]+), p ([\d.]+), \d+ sessions$", text,
                        re.MULTILINE)}
    aa = re.search(r"^  A/A: H ([\d.]+), p ([\d.]+); alarms (\d+) of (\d+)", text, re.MULTILINE)
    last = text.splitlines()[-1]
    return {"cells": cells, "aa": aa and (float(aa[1]), float(aa[2]), int(aa[3]), int(aa[4])),
            "calibrated": last.startswith("calibrated"), "status": out.returncode, "last": last}


@unittest.skipUnless(os.path.exists(CHECK_TOOL), "the team's standard check is not here")
class AgreesWithTheCheckTool(unittest.TestCase):
    """Our check is the team's: the same sessions, the same figures and verdict."""

    KEYS = ("qt6-x86_64", "qt5-x86_64", "qt6-x86_64-copy")

    def sessions(self, folder, qt5_factors, seeds, unusable=(), copy=1.0):
        """Saved sessions, the copy's programs `copy` times as slow; `unusable`
        names (session, workload, build) rows whose interval is taken away, as
        when too few blocks were left."""
        os.makedirs(folder)
        paths = [saved(folder, f"session-{i}.json", (1.0, factor, copy), seed=seed,
                       keys=self.KEYS, rounds=100)
                 for i, (factor, seed) in enumerate(zip(qt5_factors, seeds))]
        for number, workload, build in unusable:
            with open(paths[number]) as f:
                session = json.load(f)
            for row in session["summary"]:
                if (row["workload"], row["build"]) == (workload, build):
                    row.update(ci_low=None, ci_high=None, p_value=None,
                               verdict="not computable")
            results.save(session, paths[number])
        return paths

    def test_the_cells_the_control_and_the_verdict_agree(self):
        folder = tempfile.mkdtemp()
        cases = {
            "steady": self.sessions(os.path.join(folder, "a"), [1.5] * 8, range(32, 40)),
            "drifting, the copy slower": self.sessions(
                os.path.join(folder, "b"), [1.5, 1.56, 1.47, 1.53] * 2, range(32, 40),
                copy=1.01),
            "a row without an interval": self.sessions(
                os.path.join(folder, "c"), [1.5] * 8, range(32, 40),
                unusable=[(2, "Add-Sort1-Clear", "qt5-x86_64"),
                          (5, "Add-Clear", "qt6-x86_64-copy")]),
        }
        verdicts = set()
        for name, paths in cases.items():
            with self.subTest(name):
                theirs = check_tool(paths)
                found = calibrate.calibration_figures(calibrate.load_sessions(paths)).standard
                self.assertEqual({k: (round(h, 2), round(found.cell_p[k], 4))
                                  for k, h in found.cell_h.items()}, theirs["cells"])
                self.assertEqual((round(found.aa_h, 2), round(found.aa_p, 4), found.alarms,
                                  found.aa_rows), theirs["aa"])
                self.assertEqual(found.passed, theirs["calibrated"], theirs["last"])
                self.assertEqual(theirs["status"], 0 if theirs["calibrated"] else 1)
                verdicts.add(found.passed)
        # Both verdicts occur, so that agreeing says something.
        self.assertEqual(verdicts, {True, False})


class Command(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()

    def saved_sessions(self, fingerprint=FINGERPRINT, folder=None, sessions=SESSIONS):
        folder = folder or self.folder
        os.makedirs(folder, exist_ok=True)
        paths = []
        for i, session in enumerate(sessions):
            # Saved files carry the whole schema; the figures read the summary only.
            session = json.loads(json.dumps(session))
            session.update(schema_version=2, machine={"fingerprint": fingerprint},
                           state={"other_programs": state.AS_RAN}, builds={
                key: {"means": {w: [1e-5, 1.1e-5] for w in NAMES}}
                for key in ("qt6-x86_64", "qt5-x86_64", "qt6-x86_64-copy")})
            if fingerprint is None:
                del session["machine"]
            for row in session["summary"]:
                row["estimate"] = 1e-5 * row["ratio"]
            paths.append(os.path.join(folder, f"s{i}.json"))
            results.save(session, paths[-1])
        return paths

    def test_sets_from_several_folders_are_each_judged_with_a_profile_of_the_others(self):
        # Each set's own intervals are too narrow for how far its ratios move;
        # the other set's profile widens them. A set that ran with a profile
        # is judged from its own intervals, not widened twice.
        def widened(session):
            session = copy.deepcopy(session)
            for row in session["summary"]:
                if row["build"] != session["reference"]:
                    row.update(within_low=row["ci_low"], within_high=row["ci_high"],
                               ci_low=row["ci_low"] / 1.5, ci_high=row["ci_high"] * 1.5)
            return session

        def figures(name, second):
            first = self.saved_sessions(folder=os.path.join(self.folder, name, "a"))
            paths = first + self.saved_sessions(folder=os.path.join(self.folder, name, "b"),
                                                sessions=second)
            return calibrate.saved_figures(calibrate.load_sessions(paths), paths)

        # Three sessions of one folder are judged as they ran; more, each
        # with a profile of the others.
        three = self.saved_sessions()
        as_ran = calibrate.saved_figures(calibrate.load_sessions(three), three)
        one_folder = three * 5
        each = calibrate.saved_figures(calibrate.load_sessions(one_folder), one_folder)
        own = figures("own", SESSIONS)
        profiled = figures("profiled", [widened(d) for d in SESSIONS])
        self.assertNotIn("judged with a profile", as_ran.text)
        self.assertIn("each session judged with a profile of the others", each.text)
        self.assertEqual(each.held_out, 15)
        self.assertTrue(own.calibrated, own.text)
        self.assertIn("each of 2 sets judged with a profile of the others", own.text)
        self.assertLess(own.z_rms[own.worst], as_ran.z_rms[as_ran.worst])
        self.assertEqual(profiled.z_rms, own.z_rms)
        self.assertEqual(calibration.as_json(own, [])["held_out_sets"], 2)

    def test_each_session_is_judged_with_a_profile_of_the_others_alone(self):
        # Three sessions agree and one strays: the three, judged with a profile
        # that holds the stray one, are widened; the stray one, judged with a
        # profile of the three alone, is not.
        ratios = (1.80, 1.80, 1.80, 1.90)
        made = [doc({QT5: cell(r), COPY: cell(1.00)}) for r in ratios]
        paths = self.saved_sessions(sessions=made)
        found = calibrate.saved_figures(calibrate.load_sessions(paths), paths)
        self.assertEqual(found.held_out, 4)
        logs = [math.log(r) for r in ratios]
        # Each row's own se is 0.01, as is the machine's usual noise over its
        # 10 blocks: the between-session variance is beyond 0.01², and never
        # below a share of it.
        judged = [SE ** 2 + max(calibration.FLOOR_SHARE * SE ** 2,
                                scipy_stats.tvar(logs[:i] + logs[i + 1:]) - SE ** 2)
                  for i in range(4)]
        z = [(logs[a] - logs[b]) ** 2 / (judged[a] + judged[b])
             for a, b in itertools.combinations(range(4), 2)]
        self.assertAlmostEqual(found.z_rms[QT5], math.sqrt(sum(z) / 6))

    def calibrate(self, *argv):
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = cli.main(["calibrate", *argv, "--build-root",
                               os.path.join(self.folder, "root")])
        return status, out.getvalue(), err.getvalue()

    def test_calibrate_from_saved_sessions_prints_and_saves_the_figures_and_the_profile(self):
        paths = self.saved_sessions()
        saved_to = os.path.join(self.folder, "calibration.json")
        status, out, err = self.calibrate("--from", *paths, "--json", saved_to)
        self.assertEqual(status, 0, err)
        self.assertIn("A/A control called faster or slower: 1 of its 3 cells", out)
        # Three sessions differ twice as far as their intervals say, which so
        # few sessions cannot tell from chance: the standard check passes them.
        self.assertIn("Calibrated here on 2026-12-18: sessions differ 1.98 times", out)
        with open(saved_to) as f:
            figures = json.load(f)
        self.assertEqual((figures["sessions"], figures["calibrated"]), (3, True))
        self.assertAlmostEqual(figures["holds_median"], 4 / 6)
        # The profile goes to this machine's own file in the data folder (the tests').
        path = profiles.default_path({"machine": FINGERPRINT})
        self.assertEqual(os.path.dirname(os.path.dirname(path)), os.environ["XDG_DATA_HOME"])
        self.assertIn(f"calibration profile written to {path}", err)
        profile = profiles.load(path)
        self.assertEqual(profile["kind"], profiles.KIND)
        self.assertEqual(profile["fingerprint"]["machine"], FINGERPRINT)
        self.assertEqual((profile["text"], profile["calibrated"]), (figures["text"], True))
        # What run and diff print of it is made from its saved summary, as the report said it.
        self.assertIn(calibration_report.profile_text(dict(profile, text="stale"))[1:] + ".",
                      " ".join(out.split()))
        # A session noted with it keeps its summary, and no text, and prints that.
        noted = run.note_calibration(results.load(paths[0]), path)
        self.assertIsNone(noted["text"])
        self.assertEqual(report.calibration_text(dict(noted, text="stale")), figures["text"])
        self.assertEqual(profile["files"], paths)
        self.assertEqual(set(profile["builds"]), {"qt6-x86_64", "qt5-x86_64", "A/A"})
        self.assertGreater(profile["builds"]["qt5-x86_64"]["Add-Clear"]["ratio_tau2"], 0)

    def test_a_profile_is_not_written_over_another_file_nor_from_unknown_machines(self):
        paths = self.saved_sessions()
        other = os.path.join(self.folder, "notes.json")
        with open(other, "w") as f:
            f.write('{"mine": true}\n')
        status, _, err = self.calibrate("--from", *paths, "--profile", other)
        self.assertEqual(status, 1)
        self.assertIn("not a calibration profile", err)
        with open(other) as f:
            self.assertEqual(f.read(), '{"mine": true}\n')
        # A profile may replace a profile.
        mine = os.path.join(self.folder, "profile.json")
        for _ in range(2):
            self.assertEqual(self.calibrate("--from", *paths, "--profile", mine)[0], 0)
        old = self.saved_sessions(fingerprint=None)
        status, _, err = self.calibrate("--from", *old, "--profile", mine)
        self.assertEqual(status, 1)
        self.assertIn("no calibration profile written: session 1 has no machine fingerprint",
                      err)
        # Before any session, a live calibration refuses the same file.
        with open(other) as f:
            before = f.read()
        status, _, err = self.calibrate("--profile", other, "--cpu", "none")
        self.assertEqual(status, 2)
        self.assertIn("not a calibration profile", err)
        with open(other) as f:
            self.assertEqual(f.read(), before)

    def test_a_calibration_counts_no_instructions_unless_asked_and_says_its_time_left(self):
        for argv, counted in ((["calibrate"], False), (["calibrate", "--callgrind"], True),
                              (["calibrate", "--no-callgrind"], False), (["run"], True)):
            with self.subTest(argv=argv):
                self.assertEqual(cli.arguments(argv)[0].callgrind, counted)
        cases = {(1, 12, 0): "calibration session 1 of 12",
                 (4, 12, 90): "calibration session 4 of 12, 1 min 30 s so far, about 4 min 30 s "
                              "left"}
        for given, said in cases.items():
            self.assertEqual(calibrate.session_line(*given), said)

    def test_copies_of_one_session_are_not_sessions_that_agree(self):
        paths = self.saved_sessions()
        copies = []
        for name in ("copy-a.json", "copy-b.json"):
            copies.append(os.path.join(self.folder, name))
            shutil.copy(paths[0], copies[-1])
        mine = os.path.join(self.folder, "profile.json")
        status, out, err = self.calibrate("--from", paths[0], *copies, "--profile", mine)
        self.assertEqual(status, 2)
        self.assertIn(f"--from: {copies[0]} is a copy of {paths[0]}", err)
        self.assertEqual(out, "")
        self.assertFalse(os.path.exists(mine))

    def test_no_profile_is_made_of_sessions_of_two_machines(self):
        one = dict(FINGERPRINT, cpu_model="Other CPU")
        two = dict(one, kernel="6.2.0")
        paths = (self.saved_sessions(one, os.path.join(self.folder, "one"), SESSIONS[:2])
                 + self.saved_sessions(two, os.path.join(self.folder, "two"), SESSIONS[2:]))
        mine = os.path.join(self.folder, "profile.json")
        for option in (["--profile", mine], []):
            with self.subTest(option=option):
                status, out, err = self.calibrate("--from", *paths, *option)
                self.assertEqual(status, 1, err)
                self.assertIn("no calibration profile written: sessions 1 and 3 come from "
                              "different machines: kernel: 6.1.0 / 6.2.0", err)
                self.assertIn("A/A control called faster or slower", out)
                for path in (mine, profiles.default_path(one), profiles.default_path(two)):
                    self.assertFalse(os.path.exists(path), path)
        with self.assertRaisesRegex(ValueError, "different machines"):
            docs = calibrate.load_sessions(paths)
            calibrate.save_profile(calibrate.calibration_figures(docs), docs, paths, mine)
        self.assertFalse(os.path.exists(mine))


if __name__ == "__main__":
    unittest.main()
