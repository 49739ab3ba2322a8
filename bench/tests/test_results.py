import contextlib
import io
import json
import os
import tempfile
import unittest

from qlistcompare import analysis, cli, machine, results, workloads
from tests.helpers import saved


class SavedResults(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()

    def diff(self, *argv):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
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
        rows = analysis.diff_rows(results.load(before), results.load(after))
        by_build = {(r.build, r.workload): r for r in rows}
        self.assertEqual(by_build[("qt6-x86_64", "Add-Clear")].verdict,
                         "no significant difference")
        faster = by_build[("qt5-x86_64", "Add-Clear")]
        self.assertEqual(faster.verdict, "faster")
        self.assertLess(faster.ci_low, 0.8)
        self.assertGreater(faster.ci_high, 0.8)
        # The old spelling of the command reads the same.
        for argv in (["diff", before, after], ["--diff", before, after]):
            with self.subTest(argv[0]):
                status, text = self.diff(*argv)
                self.assertEqual(status, 0)
                self.assertIn("| faster", text)
                self.assertIn("1.0000", text)  # the instruction counts are the same

    def test_a_file_of_schema_1_is_still_compared_each_run_its_own_round(self):
        before = saved(self.folder, "before.json", (1.0, 1.5), seed=1)
        with open(before) as f:
            old = json.load(f)
        old["schema_version"] = 1
        for build in old["builds"].values():
            del build["runs"], build["layout_pads"]
        with open(before, "w") as f:
            json.dump(old, f)
        after = saved(self.folder, "after.json", (1.0, 1.5), seed=11)
        rows = analysis.diff_rows(results.load(before), results.load(after))
        self.assertEqual(len(rows), 2 * len(workloads.NAMES))
        self.assertTrue(all(r.verdict == "no significant difference" for r in rows),
                        [(r.build, r.workload, r.verdict) for r in rows])
        self.assertEqual(self.diff("diff", before, after)[0], 0)

    def test_a_file_of_another_schema_is_refused_naming_the_field(self):
        path = os.path.join(self.folder, "old.json")
        with open(path, "w") as f:
            f.write('{"schema_version": 0, "builds": {}}')
        with self.assertRaisesRegex(results.ResultsError, "schema_version"):
            results.load(path)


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
                self.assertEqual(machine.same_machine(here, other), same)
                self.assertEqual(machine.machine_id(here) == machine.machine_id(other or {}),
                                 same)


if __name__ == "__main__":
    unittest.main()
