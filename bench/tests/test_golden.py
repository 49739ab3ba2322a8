"""The report's texts, made from small saved files and compared line by line
with the expected texts beside them. After a deliberate change of a text, run
with QLISTBENCH_UPDATE_GOLDEN=1 to write the new expected texts, and read
their diff before committing them."""

import os
import unittest

from qlistcompare import analysis, chart, report, results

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
        self.check("time_table.txt", report.time_table(doc["summary"], labels))
        self.check("instruction_table.txt", report.instruction_table(
            doc["instructions"], list(doc["builds"]), labels, doc["reference"]))

    def test_the_diff_report(self):
        before, after = load("before.json"), load("after.json")
        rows = [vars(row) for row in analysis.diff_rows(before, after)]
        self.check("diff.txt", report.diff_report(["before.json", "after.json"], before, after,
                                                  rows, labels_of(before, after)))

    def test_the_chart_data_and_script(self):
        doc = load("after.json")
        order, labels = list(doc["builds"]), labels_of(doc)
        self.check("chart.dat", chart.data(doc["summary"], order).rstrip("\n"))
        self.check("chart.gp", chart.script(order, labels, chart.title(labels, doc["reference"]),
                                            chart.IMAGE[".png"]))


if __name__ == "__main__":
    unittest.main()
