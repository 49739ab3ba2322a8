import contextlib
import io
import os
import tempfile
import unittest

from qlistcompare import WORKLOADS, builds, cli, results, session
from tests.test_stats import runs


def saved(folder, name, factors, seed):
    """A results file for two builds whose runs are `factors` times fixed levels."""
    levels = {"Add-Clear": 20e-6, "Add-Sort1-Clear": 60e-6, "Add-Sort2-Clear": 70e-6}
    keys = ["qt6-x86_64", "qt5-x86_64"]
    outcome = session.Outcome(rounds=100, stopped_because="test")
    outcome.means = {key: {w: list(runs(levels[w] * factor, 100, seed + i))
                           for w in WORKLOADS}
                     for i, (key, factor) in enumerate(zip(keys, factors))}
    made = [builds.Build(key, key.replace("-", " "), "x86-64", []) for key in keys]
    counts = {w: {"Ir": 1000 * (i + 1), "D1mr": 5} for i, w in enumerate(WORKLOADS)}
    instructions = {"qt6-x86_64": {"repetitions": 20, "counts": counts},
                    "qt5-x86_64": {"skipped": "valgrind not found"}}
    doc = results.document(made, outcome, "qt6-x86_64", 10, instructions,
                           {"qt6-win32": "Qt for Windows not built"}, {"pinning": "none"})
    path = os.path.join(folder, name)
    results.save(doc, path)
    return path


class SavedResults(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()

    def diff(self, before, after):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            status = cli.main(["--diff", before, after])
        return status, out.getvalue()

    def test_a_file_read_back_keeps_every_run_and_the_summary(self):
        path = saved(self.folder, "a.json", (1.0, 1.5), seed=1)
        doc = results.load(path)
        self.assertEqual(doc["schema_version"], results.SCHEMA_VERSION)
        self.assertEqual(len(doc["builds"]["qt5-x86_64"]["means"]["Add-Clear"]), 100)
        row = next(r for r in doc["summary"]
                   if r["build"] == "qt5-x86_64" and r["workload"] == "Add-Sort1-Clear")
        self.assertEqual(row["verdict"], "slower")
        self.assertLess(row["ci_low"], 1.5)
        self.assertGreater(row["ci_high"], 1.5)
        for field in ("cpu_model", "cores"):
            self.assertIn(field, doc["machine"])

    def test_before_and_after_gives_ratios_and_verdicts_per_build(self):
        before = saved(self.folder, "before.json", (1.0, 1.5), seed=1)
        after = saved(self.folder, "after.json", (1.0, 1.2), seed=11)
        rows = results.diff_rows(results.load(before), results.load(after), 10)
        by_build = {(r["build"], r["workload"]): r for r in rows}
        self.assertEqual(by_build[("qt6-x86_64", "Add-Clear")]["verdict"],
                         "no significant difference")
        faster = by_build[("qt5-x86_64", "Add-Clear")]
        self.assertEqual(faster["verdict"], "faster")
        self.assertLess(faster["ci_low"], 0.8)
        self.assertGreater(faster["ci_high"], 0.8)
        status, text = self.diff(before, after)
        self.assertEqual(status, 0)
        self.assertIn("| faster", text)
        self.assertIn("1.0000", text)  # the instruction counts are the same

    def test_a_file_of_another_schema_is_refused(self):
        path = os.path.join(self.folder, "old.json")
        with open(path, "w") as f:
            f.write('{"schema_version": 0, "builds": {}}')
        with self.assertRaises(ValueError):
            results.load(path)
        with contextlib.redirect_stderr(io.StringIO()):
            self.assertEqual(self.diff(path, path)[0], 1)


if __name__ == "__main__":
    unittest.main()
