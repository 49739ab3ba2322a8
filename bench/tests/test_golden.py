"""The report's texts, made from small saved files and compared line by line
with the expected texts beside them. The schema3-* inputs are files of the
schema the code writes, two sessions and their machine's profile (made by
tests/golden_inputs.py); the schema2-* ones were saved by an older version,
and only `diff` reads such files now. After a deliberate change of a text,
run with QLISTBENCH_UPDATE_GOLDEN=1 to write the new expected texts, and
read their diff before committing them."""

import json
import os
import tempfile
import unittest
from unittest import mock

from qlistcompare import console
from qlistcompare.building import builds
from qlistcompare.commands import diff
from qlistcompare.figures import changes
from qlistcompare.files import profiles, results
from qlistcompare.model import workloads
from qlistcompare.texts import chart, diff_report, estimators, report
from tests.golden_inputs import NAMES
from tests.test_cli import call

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")


def load(name):
    return results.load(os.path.join(HERE, name))


def labels_of(*docs):
    return {key: build["label"] for doc in docs for key, build in doc["builds"].items()}


def run_labels(doc):
    """The labels `run` reports with: of every build it chose, those it could
    not make too."""
    return dict({b.key: b.label for b in builds.standard_builds(probe=False)}, **labels_of(doc))


class Golden(unittest.TestCase):
    def check(self, name, text):
        path = os.path.join(HERE, name)
        if os.environ.get("QLISTBENCH_UPDATE_GOLDEN"):
            with open(path, "w") as f:
                f.write(text.rstrip("\n") + "\n")
        with open(path) as f:
            expected = f.read().rstrip("\n").split("\n")
        got = text.rstrip("\n").split("\n")
        for number, (want, have) in enumerate(zip(expected, got), 1):
            self.assertEqual(have, want, f"{name}, line {number}")
        self.assertEqual(len(got), len(expected), f"{name}: number of lines")

    def test_the_inputs_are_of_the_schemas_the_code_writes(self):
        remake = "make the inputs anew: cd bench && python3 -m tests.golden_inputs"
        for name in (NAMES["before"], NAMES["after"]):
            self.assertEqual(load(name)["schema_version"], results.SCHEMA_VERSION,
                             f"{name}: {remake}")
        profile = profiles.load(os.path.join(HERE, NAMES["profile"]))
        self.assertEqual(profile["schema_version"], profiles.SCHEMA_VERSION, remake)

    def test_the_session_report(self):
        for side in ("before", "after"):
            with self.subTest(side):
                doc = load(NAMES[side])
                self.check(f"schema3-session-{side}.txt",
                           report.session_report(doc, run_labels(doc), list(doc["builds"])))

    def test_the_time_and_instruction_tables(self):
        doc = load(NAMES["after"])
        labels = labels_of(doc)
        self.check("schema3-time_table.txt", report.time_table(doc["summary"], labels,
                                                               estimators.short(doc)))
        self.check("schema3-instruction_table.txt", report.instruction_table(
            doc["instructions"], list(doc["builds"]), labels, doc["reference"]))

    def test_the_chart_data_and_script(self):
        doc = load(NAMES["after"])
        order, labels = list(doc["builds"]), labels_of(doc)
        self.check("schema3-chart.dat", chart.data(doc["summary"], order).rstrip("\n"))
        self.check("schema3-chart.gp", chart.script(
            order, labels, chart.title(labels, doc["reference"]), chart.IMAGE[".png"],
            rows=doc["summary"]))

    def diff_command(self, profile):
        """What `diff` prints of the two sessions with `profile`, the golden
        folder's path left out of the files' names before the prose is
        wrapped: its length, the checkout's, would move the line breaks."""
        def shown(text):
            return console.shown(text.replace(HERE + os.sep, ""))

        with mock.patch.object(diff, "shown", shown):
            status, out, err = call(["diff", os.path.join(HERE, NAMES["before"]),
                                     os.path.join(HERE, NAMES["after"]), "--profile", profile])
        self.assertEqual(status, 0, err)
        self.assertNotIn(HERE, out)
        return out

    def test_the_diff_report(self):
        # Without a profile of their machine, no verdict.
        self.check("schema3-diff.txt", self.diff_command(
            os.path.join(tempfile.mkdtemp(), "none.json")))
        profile = os.path.join(HERE, NAMES["profile"])
        self.check("schema3-diff-calibrated.txt", self.diff_command(profile))
        found = diff.compared([os.path.join(HERE, NAMES[side]) for side in ("before", "after")],
                              profile)
        verdicts = {(r["workload"], r["build"]): r["verdict"] for r in found.rows}
        # Qt 5 changed from 1.79 times Qt 6 to 1.02; its copy and Qt 6's code did not.
        for workload in workloads.NAMES:
            with self.subTest(workload):
                self.assertEqual(verdicts[(workload, "qt5-x86_64")], "faster")
                self.assertEqual(verdicts[(workload, "qt6-x86_64-copy")],
                                 "no significant difference")

    def old_diff(self, profile):
        names = ["schema2-before.json", "schema2-after.json"]
        found = diff.compared([os.path.join(HERE, name) for name in names], profile)
        text = diff_report.diff_report(["before.json", "after.json"], found.before, found.after,
                                       found.rows, found.labels, found.coverage)
        return {(r["workload"], r["build"]): r for r in found.rows}, text

    def test_the_diff_report_of_files_of_an_older_schema(self):
        # Without a profile of their machine, no verdict: the unchanged Qt 6
        # build's 1.5 % on Add-Clear is within how far this machine moves.
        folder = tempfile.mkdtemp()
        rows, text = self.old_diff(os.path.join(folder, "none.json"))
        self.check("schema2-diff.txt", text)
        self.assertEqual({r["verdict"] for r in rows.values()}, {changes.NO_VERDICT})
        profile = {
            "kind": profiles.KIND, "schema_version": profiles.SCHEMA_VERSION,
            "date": "2026-12-17", "sessions": 12, "calibrated": True,
            "text": "calibrated here on 2026-12-17: z RMS worst 1.12, holds the median 94 %, "
                    "A/A alarms 1 of 36 (≤ 4)",
            "fingerprint": {"machine": load("schema2-after.json")["machine"]["fingerprint"]},
            "builds": {key: {w: {"ratio_tau2": None if key == "qt6-x86_64" else 0.005 ** 2,
                                 "log_tau2": 0.01 ** 2, "floor": 1e-5} for w in workloads.NAMES}
                       for key in ("qt6-x86_64", "qt5-x86_64")}}
        # Both files' Qt 6 ran where the profile's sessions did: 12 to 51 µs,
        # against quiet figures of 10 to 40.
        for workload, quiet in zip(workloads.NAMES, (1e-5, 3.4e-5, 4.1e-5)):
            profile["builds"]["qt6-x86_64"][workload].update(quiet=quiet, states=[1.1, 1.3])
        path = os.path.join(folder, "profile.json")
        with open(path, "w") as f:
            json.dump(profile, f)
        rows, text = self.old_diff(path)
        self.check("schema2-diff-calibrated.txt", text)
        self.assertEqual(rows[("Add-Clear", "qt6-x86_64")]["verdict"], changes.NO_VERDICT)
        self.assertEqual(rows[("Add-Clear", "qt5-x86_64")]["verdict"], "faster")


if __name__ == "__main__":
    unittest.main()
