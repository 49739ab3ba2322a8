"""What a user asks for is checked before anything runs, before/after reads
forward, and the report gives the answer first, fits its width, and exports
the same rows it prints."""

import contextlib
import csv
import io
import json
import os
import tempfile
import unittest

from qlistcompare import cli
from qlistcompare.building import builds, checks, cmake, revisions
from qlistcompare.commands import diff
from qlistcompare.files import results
from qlistcompare.model import fields, spelling
from qlistcompare.settings import Settings
from qlistcompare.texts import exports, headline, report, wrap
from tests.helpers import StandIns, saved, stand_in
from tests.test_cli import call, message
from tests.test_golden import NAMES, load, run_labels
from tests.test_qtsource import GROWTH

DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                    "docs", "data")


class Catalogue(StandIns):
    """The standard builds' keys, one that cannot be made here, and a record
    of whether anything was made."""

    def __init__(self):
        super().__init__({})
        self.made = False

    def candidates(self, qt_prefixes, probe=True):
        found = [stand_in(b.key, "/bin/true") for b in builds.standard_builds(probe=False)]
        for build in found:
            if build.key == "qt6-win32":
                build.skip_reason = builds.WINDOWS_QT_MISSING
        return found, set()

    def make(self, chosen, options, say):
        self.made = True
        return super().make(chosen, options, say)


class Refusals(unittest.TestCase):
    def test_what_cannot_be_made_is_refused_in_one_line_before_anything_is_made(self):
        cases = [
            (["--builds", "qt6-x86-64"], "did you mean qt6-x86_64?"),
            (["--builds", "qt6-x86_64-clang-99"], "did you mean qt6-x86_64-clang"),
            (["--builds", "qt6-x86_64@HEAD~1,qt6-x86_64-gcc-O3nativ@HEAD"],
             "did you mean qt6-x86_64-gcc-O3native@HEAD?"),
            (["--builds", "qt6-win32"], "qt6-win32 cannot be made here: Qt for Windows not "
             "built; run bash scripts/build-qt-windows.sh"),
            (["--revs", "HEAD~99999"], "--revs: 'HEAD~99999' is not a commit"),
            (["--builds", "qt6-x86_64@no-such-commit"], "'no-such-commit' is not a commit"),
            # A patch no build takes would time Qt without it, saying nothing.
            (["--qt-patch", GROWTH], "--qt-patch patches a Qt built from source: give "
             "--qt-source too"),
            (["--qt-patch", GROWTH, "--builds", "qt6-x86_64"], "give --qt-source too"),
        ]
        for argv, named in cases:
            with self.subTest(" ".join(argv)):
                catalogue = Catalogue()
                # A folder the refused command would have made, parents and all.
                root = os.path.join(tempfile.mkdtemp(), "made", "root")
                out, err = io.StringIO(), io.StringIO()
                with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                    status = cli.main(argv + ["--build-root", root, "--no-callgrind"],
                                      catalogue=catalogue)
                self.assertEqual(status, 2, err.getvalue())
                lines = message(err.getvalue())
                self.assertEqual(len(lines), 1, err.getvalue())
                self.assertIn(named, lines[0])
                self.assertNotIn("usage:", err.getvalue())
                self.assertFalse(catalogue.made)
                self.assertFalse(os.path.exists(os.path.dirname(root)))

    def test_both_spellings_of_compilers_and_flags_are_taken_and_keys_printed_one_way(self):
        for text, key in [("qt6-x86_64-clang-14", "qt6-x86_64-clang14"),
                          ("qt6-x86_64-clang-14-O3-native@HEAD~1",
                           "qt6-x86_64-clang14-O3native@HEAD~1"),
                          ("qt5-i386-gcc-O3-native", "qt5-i386-gcc-O3native"),
                          ("qt6-x86_64@v-O3-native", "qt6-x86_64@v-O3-native")]:
            with self.subTest(text):
                self.assertEqual(spelling.key(text), key)
        from qlistcompare.cli import arguments
        settings, _ = arguments(["--compilers", "clang14,clang-15", "--flags", "O3native"])
        self.assertEqual(settings.along["compiler"], ("clang-14", "clang-15"))
        self.assertEqual(settings.along["flags"], ("O3-native",))
        status, _, err = call(["--compilers", "clang17"])
        self.assertEqual(status, 2)
        self.assertIn("did you mean clang16?", err)
        status, out, _ = call(["list"])
        self.assertIn("  clang14 ", out)
        self.assertIn("  O3native ", out)


class Forward(unittest.TestCase):
    def test_with_revs_the_earliest_is_the_reference_and_the_tree_is_labelled(self):
        head = revisions.revision_commit("HEAD")
        parent = revisions.revision_commit("HEAD~1")
        for revs, builds_asked, reference in [
                ([parent, None], None, f"qt6-x86_64@{parent}"),
                ([None, parent], None, f"qt6-x86_64@{parent}"),
                ([head, parent], ("qt5-x86_64",), f"qt5-x86_64@{parent}"),
                ([None], None, "qt6-x86_64")]:
            with self.subTest(revs=revs):
                settings = checks.forward(Settings("run", builds=builds_asked,
                                                   along={"rev": revs}))
                self.assertEqual(settings.reference, reference)
        # --reference as given stays.
        given = Settings("run", reference="qt5-x86_64", reference_given=True,
                         along={"rev": [parent, None]})
        self.assertEqual(checks.forward(given).reference, "qt5-x86_64")
        catalogue = Catalogue()
        candidates, _ = catalogue.candidates(())
        from qlistcompare.building import choice
        settings = checks.forward(Settings("run", along={"rev": ["HEAD~1", None]}))
        chosen, asked = choice.choose(candidates, set(), None, settings.reference,
                                      settings.along)
        made = choice.Prepared(chosen, asked, chosen)
        checks.name_worktree(made, settings)
        self.assertEqual(made.labels, {"qt6-x86_64@HEAD~1": "Stand-in qt6-x86_64 @HEAD~1",
                                       "qt6-x86_64": "Stand-in qt6-x86_64 @worktree"})


class AnswerFirst(unittest.TestCase):
    def test_the_report_opens_with_the_answer_and_its_table_fits_100_columns(self):
        doc = load(NAMES["before"])
        text = report.session_report(doc, run_labels(doc), list(doc["builds"]))
        lines = text.split("\n")
        self.assertEqual(lines[0],
                         "Time against Qt 6 x86-64, as this session ran, with 95 % intervals:")
        self.assertEqual(lines[1], "- Qt 5 x86-64 is slower on Add-Clear: 1.791× (1.787–1.796).")
        self.assertTrue(all(len(line) <= 80 for line in lines[:8]), lines[:8])
        table = [line for line in lines if line.startswith("|")]
        self.assertLessEqual(max(map(len, table[:11])), 100)
        # The warnings are said once, below the table, and each row's with
        # --verbose: worded from a row's saved figures as an older file's text.
        reports = []
        for mark in ({"name": "wide", "spread": 1.3149}, "wide: p90/p10 1.31"):
            for row in doc["summary"][:2]:
                row["warnings"] = [mark]
            text = report.session_report(doc, run_labels(doc), list(doc["builds"]))
            self.assertEqual(sum(line.startswith("Warnings: 2 of 9 rows: their runs spread "
                                                 "widely.") for line in text.split("\n")), 1)
            self.assertNotIn("wide: p90/p10 1.31", text)
            verbose = report.session_report(doc, run_labels(doc), list(doc["builds"]), True)
            self.assertIn("wide: p90/p10 1.31", verbose)
            reports.append((text, verbose))
        self.assertEqual(reports[0], reports[1])

    def test_the_verdicts_line_counts_the_rows_judged(self):
        rows = [{"verdict": v} for v in ("reference", "slower", "faster",
                                         "no significant difference")]
        self.assertIn("of these 3, 1 in 20 may be chance", headline.error_rate_lines(rows)[0])


class Exports(unittest.TestCase):
    def test_markdown_csv_and_diff_json_hold_the_rows_the_report_prints(self):
        folder = tempfile.mkdtemp()
        before = saved(folder, "before.json", (1.0, 1.5), seed=1)
        after = saved(folder, "after.json", (1.0, 1.2), seed=2)
        paths = {name: os.path.join(folder, name) for name in ("d.json", "d.md", "d.csv")}
        status, out, err = call(["diff", before, after, "--json", paths["d.json"],
                                 "--export-markdown", paths["d.md"],
                                 "--export-csv", paths["d.csv"]])
        self.assertEqual(status, 0, err)
        found = diff.compared([before, after])
        with open(paths["d.json"]) as f:
            saved_diff = json.load(f)
        self.assertEqual([r["ratio"] for r in saved_diff["rows"]],
                         [r["ratio"] for r in found.rows])
        with open(paths["d.csv"]) as f:
            rows = list(csv.DictReader(f))
        # Other programs read the columns by these names.
        self.assertEqual(list(rows[0]), ["workload", "build", "label", "before_us", "after_us",
                                         "ratio", "ci_low", "ci_high", "verdict", "compared"])
        self.assertEqual([float(r["ratio"]) for r in rows], [r["ratio"] for r in found.rows])
        self.assertEqual([float(r["before_us"]) for r in rows],
                         [r["before"] * 1e6 for r in found.rows])
        with open(paths["d.md"]) as f:
            markdown = f.read()
        self.assertIn(headline.diff_table(found.rows, found.labels), markdown)
        # The terminal's prose wrapped, the Markdown's not: Markdown wraps as it renders.
        self.assertEqual(out.split("\n")[0], wrap.wrapped(markdown).split("\n")[0])
        # A second diff --json may replace the first, never a session.
        status, _, err = call(["diff", before, after, "--json", before])
        self.assertEqual(status, 2)
        self.assertIn("not a diff saved by diff --json", err)
        self.assertTrue(results.is_session(before))

    def test_the_session_csv_has_every_row(self):
        doc = load(NAMES["after"])
        labels = run_labels(doc)
        rows = list(csv.DictReader(io.StringIO(exports.session_csv(doc, labels))))
        self.assertEqual(list(rows[0]), ["workload", "build", "label", "time_us", "ratio",
                                         "ci_low", "ci_high", "verdict"])
        self.assertEqual(len(rows), len(doc["summary"]))
        self.assertEqual([(r["build"], r["label"], float(r["time_us"]), r["verdict"])
                          for r in rows],
                         [(r["build"], labels[r["build"]], r["estimate"] * 1e6,
                           "" if r["verdict"] == "reference" else r["verdict"])
                          for r in doc["summary"]])
        # A file saved before an optional column was added gives its default.
        later = fields.SUMMARY + [fields.Field("p_value", float, None, lambda v: True, "a number",
                                               csv="p")]
        row = {k: v for k, v in doc["summary"][1].items() if k != "p_value"}
        self.assertIsNone(exports.csv_values(later, row, labels)[-1])


class Wrapped(unittest.TestCase):
    def test_prose_wraps_to_the_width_and_tables_code_and_paths_do_not(self):
        table = "| Workload | Build | " + "x" * 120 + " |"
        cases = {
            # name: (line, its lines at 40 columns)
            "a sentence": ("The intervals are each session's own, which leave out how far it "
                           "moves.",
                           ["The intervals are each session's own,",
                            "which leave out how far it moves."]),
            "a bullet, its lines under its text": (
                "- Qt 5 x86-64 is slower on Add-Clear: 1.599× (1.570–1.629).",
                ["- Qt 5 x86-64 is slower on Add-Clear:", "  1.599× (1.570–1.629)."]),
            "a table row": (table, [table]),
            "code and a diff's lines": ("-mov    %rdi,%rbp" + " " * 40 + "x",
                                        ["-mov    %rdi,%rbp" + " " * 40 + "x"]),
            "a path longer than the width": ("/a/very/long/path/" * 4 + " ends",
                                             ["/a/very/long/path/" * 4, "ends"]),
        }
        for name, (line, lines) in cases.items():
            with self.subTest(name):
                self.assertEqual(wrap.wrapped(line, 40).split("\n"), lines)

    def test_the_default_two_build_report_fits_100_columns_in_a_pipe(self):
        status, out, err = call(["diff", *(os.path.join(DATA, name) for name in
                                           ("two-builds.json", "explain.json"))])
        self.assertEqual(status, 0, err)
        doc = load(NAMES["after"])
        text = report.session_report(doc, run_labels(doc), list(doc["builds"]))
        for name, shown in (("diff", out), ("report", wrap.wrapped(text))):
            with self.subTest(name):
                self.assertEqual([line for line in shown.split("\n") if len(line) > 100], [])


class Voice(unittest.TestCase):
    def test_terse_says_nothing_on_success_and_everything_on_failure(self):
        folder = tempfile.mkdtemp()
        path = saved(folder, "s.json", (1.0, 1.5), seed=1)
        # --quiet is its older name.
        for option in ("-q", "--terse", "--quiet"):
            with self.subTest(option):
                status, out, err = call(["diff", path, path, option, "--json",
                                         os.path.join(folder, "d.json")])
                self.assertEqual((status, err), (0, ""))
                self.assertTrue(out)
                status, _, err = call(["diff", path, os.path.join(folder, "none.json"), option])
                self.assertEqual(status, 1)
                self.assertIn("cannot read the saved results", err)

    def test_version(self):
        status, out, _ = call(["--version"])
        self.assertEqual(status, 0)
        self.assertRegex(out, r"^compare\.py \d+\.\d+")


if __name__ == "__main__":
    unittest.main()


class Terminal(io.StringIO):
    def isatty(self):
        return True


class BuildProgress(unittest.TestCase):
    def test_building_shows_each_build_done_its_share_and_the_time_left_on_a_terminal(self):
        from unittest import mock

        from qlistcompare.building import choice
        from qlistcompare.processes import progress

        made = [builds.Build(f"qt6-x86_64@v{n}", f"Qt 6 x86-64 @v{n}", "x86-64", [])
                for n in (1, 2)]
        for stream, shown in ((Terminal(), True), (io.StringIO(), False)):
            catalogue = choice.Catalogue()
            catalogue.progress = lambda silent=False: progress.Progress(stream)
            settings = Settings("run", build_root=tempfile.mkdtemp(), jobs=2)
            with mock.patch.object(cmake, "compile_build", return_value=None):
                built, skipped = catalogue.make(made, settings, lambda line: None)
            self.assertEqual((len(built), skipped), (2, {}))
            text = stream.getvalue()
            with self.subTest(terminal=shown):
                self.assertEqual("built 2 of 2" in text and "100 %" in text, shown, text)
                self.assertEqual(text.count("\n"), 1 if shown else 0)
