"""The report's texts, made from small saved files and compared line by line
with the expected texts beside them. After a deliberate change of a text, run
with QLISTBENCH_UPDATE_GOLDEN=1 to write the new expected texts, and read
their diff before committing them."""

import json
import os
import tempfile
import unittest

from qlistcompare.commands import diff
from qlistcompare.figures import changes
from qlistcompare.files import profiles, results
from qlistcompare.model import workloads
from qlistcompare.texts import chart, diff_report, estimators, report

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")


def load(name):
    return results.load(os.path.join(HERE, name))


def labels_of(*docs):
    return {key: build["label"] for doc in docs for key, build in doc["builds"].items()}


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

    def test_the_session_report(self):
        doc = load("before.json")
        self.check("session.txt", report.session_report(doc, labels_of(doc), list(doc["builds"])))

    def test_the_time_and_instruction_tables(self):
        doc = load("after.json")
        labels = labels_of(doc)
        self.check("time_table.txt", report.time_table(doc["summary"], labels,
                                                       estimators.short(doc)))
        self.check("instruction_table.txt", report.instruction_table(
            doc["instructions"], list(doc["builds"]), labels, doc["reference"]))

    def diff(self, profile):
        found = diff.compared([os.path.join(HERE, "before.json"),
                               os.path.join(HERE, "after.json")], profile)
        text = diff_report.diff_report(["before.json", "after.json"], found.before, found.after,
                                       found.rows, found.labels, found.coverage)
        return {(r["workload"], r["build"]): r for r in found.rows}, text

    def test_the_diff_report(self):
        # Without a profile of their machine, no verdict: the unchanged Qt 6
        # build's 1.5 % on Add-Clear is within how far this machine moves.
        folder = tempfile.mkdtemp()
        rows, text = self.diff(os.path.join(folder, "none.json"))
        self.check("diff.txt", text)
        self.assertEqual({r["verdict"] for r in rows.values()}, {changes.NO_VERDICT})
        profile = {
            "kind": profiles.KIND, "schema_version": profiles.SCHEMA_VERSION,
            "date": "2026-12-17", "sessions": 12, "calibrated": True,
            "text": "calibrated here on 2026-12-17: z RMS worst 1.12, holds the median 94 %, "
                    "A/A alarms 1 of 36 (≤ 4)",
            "fingerprint": {"machine": load("after.json")["machine"]["fingerprint"]},
            "builds": {key: {w: {"ratio_tau2": None if key == "qt6-x86_64" else 0.005 ** 2,
                                 "log_tau2": 0.01 ** 2, "floor": 1e-5} for w in workloads.NAMES}
                       for key in ("qt6-x86_64", "qt5-x86_64")}}
        path = os.path.join(folder, "profile.json")
        with open(path, "w") as f:
            json.dump(profile, f)
        rows, text = self.diff(path)
        self.check("diff-calibrated.txt", text)
        self.assertEqual(rows[("Add-Clear", "qt6-x86_64")]["verdict"],
                         "no significant difference")
        self.assertEqual(rows[("Add-Clear", "qt5-x86_64")]["verdict"], "faster")

    def test_the_chart_data_and_script(self):
        doc = load("after.json")
        order, labels = list(doc["builds"]), labels_of(doc)
        self.check("chart.dat", chart.data(doc["summary"], order).rstrip("\n"))
        self.check("chart.gp", chart.script(order, labels, chart.title(labels, doc["reference"]),
                                            chart.IMAGE[".png"]))


if __name__ == "__main__":
    unittest.main()
