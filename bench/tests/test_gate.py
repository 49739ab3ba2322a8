"""A gate for CI: each row against --threshold, --fail-on's exit statuses (3
fails, 4 cannot tell), --summary, and outputs on standard output with the
report on standard error."""

import contextlib
import csv
import io
import itertools
import json
import math
import os
import tempfile
import time
import types
import unittest
from unittest import mock

from qlistcompare import cli
from qlistcompare.figures import gate, stats
from qlistcompare.files import results
from qlistcompare.model.statuses import CANNOT_TELL, GATE, OK
from qlistcompare.texts import summary
from tests.helpers import StandIns, fake_program, lines, printing, profile, saved
from tests.test_accidents import short_argv
from tests.test_cli import call, message


def row(ratio, low, high, verdict, build="b", workload="Add-Clear"):
    return {"workload": workload, "build": build, "ratio": ratio, "ci_low": low,
            "ci_high": high, "verdict": verdict}


class ThresholdVerdicts(unittest.TestCase):
    def test_each_row_against_the_threshold(self):
        t = 0.02
        cases = [
            # (ratio, interval, the table's verdict, against 2 %)
            ((1.001, 0.990, 1.012), "no significant difference", gate.WITHIN),
            ((1.001, 0.975, 1.027), "no significant difference", gate.INCONCLUSIVE),
            # Each end just inside the bounds, 1/1.02 and 1.02.
            ((1.000, 0.9805, 1.0199), "no significant difference", gate.WITHIN),
            ((1.010, 0.975, 1.046), "no significant difference", gate.INCONCLUSIVE),
            # A significant change small enough that its whole interval is inside.
            ((1.010, 1.004, 1.016), "slower", gate.WITHIN),
            ((0.990, 0.984, 0.996), "faster", gate.WITHIN),
            # Significant, short of 2 %, its interval past it.
            ((1.015, 1.005, 1.025), "slower", gate.SLOWER_SHORT),
            ((0.985, 0.975, 0.995), "faster", gate.FASTER_SHORT),
            # Significant and past 2 %, even where its interval reaches below.
            ((1.030, 1.010, 1.050), "slower", gate.SLOWER_BEYOND),
            ((0.970, 0.952, 0.990), "faster", gate.FASTER_BEYOND),
            # Past 2 % by its estimate, but the table does not call it.
            ((1.030, 1.002, 1.059), "no significant difference", gate.INCONCLUSIVE),
            ((0.960, 0.930, 0.991), "no significant difference", gate.INCONCLUSIVE),
            # No verdict to read.
            ((1.000, None, None), "reference", None),
            ((1.050, 1.030, 1.070), "no verdict", None),
            ((1.050, 1.030, 1.070), "too few quiet blocks", None),
        ]
        for (ratio, low, high), verdict, expected in cases:
            with self.subTest(ratio=ratio, interval=(low, high), verdict=verdict):
                self.assertEqual(gate.threshold_verdict(row(ratio, low, high, verdict), t),
                                 expected)

    def test_a_ratio_at_a_bound_is_not_past_it_and_an_interval_end_on_a_bound_is_within(self):
        for t in (0.02, 0.05, 0.2):
            high, low = 1 + t, 1 / (1 + t)
            above, below = math.nextafter(high, 2), math.nextafter(low, 0)
            # Between 1 - t and 1 / (1 + t): past the faster bound, though within t of 1.
            gap = (1 - t + low) / 2
            cases = [
                # (ratio, interval, the table's verdict, against t)
                ((high, 1.001, high + 0.01), "slower", gate.SLOWER_SHORT),
                ((above, 1.001, high + 0.01), "slower", gate.SLOWER_BEYOND),
                ((low, low - 0.01, 0.999), "faster", gate.FASTER_SHORT),
                ((below, low - 0.01, 0.999), "faster", gate.FASTER_BEYOND),
                ((gap, gap - 0.01, 0.999), "faster", gate.FASTER_BEYOND),
                ((1.0, low, high), "no significant difference", gate.WITHIN),
                ((1.0, below, high), "no significant difference", gate.INCONCLUSIVE),
                ((1.0, low, above), "no significant difference", gate.INCONCLUSIVE),
                ((1.0, gap, high), "no significant difference", gate.INCONCLUSIVE),
            ]
            for (ratio, ci_low, ci_high), verdict, expected in cases:
                with self.subTest(t=t, ratio=ratio, interval=(ci_low, ci_high)):
                    found = gate.threshold_verdict(row(ratio, ci_low, ci_high, verdict), t)
                    self.assertEqual(found, expected)

    def test_the_gate_trips_on_the_tables_calls_never_on_the_aa_copy(self):
        rows = [row(1.05, 1.03, 1.07, "slower", workload="Add-Clear"),
                row(1.01, 1.005, 1.015, "slower", workload="Add-Sort1-Clear"),
                row(0.95, 0.93, 0.97, "faster", workload="Add-Sort2-Clear"),
                row(1.06, 1.04, 1.08, "slower", build="a-copy"),
                row(0.94, 0.92, 0.96, "faster", build="a-copy")]
        cases = [
            # (--fail-on, --threshold, the rows tripped)
            ("slower", None, [0, 1]), ("faster", None, [2]), ("changed", None, [0, 1, 2]),
            ("slower", 0.02, [0]), ("faster", 0.02, [2]), ("changed", 0.02, [0, 2]),
            ("changed", 0.10, []),
        ]
        for fail_on, threshold, expected in cases:
            with self.subTest(fail_on=fail_on, threshold=threshold):
                found = gate.tripped(rows, fail_on, threshold, controls={"a-copy"})
                self.assertEqual(found, [rows[n] for n in expected])


class FailsClosed(unittest.TestCase):
    def test_a_row_without_a_verdict_or_a_session_cut_short_cannot_tell_and_a_failure_wins(self):
        reference = row(1.0, 1.0, 1.0, "reference", build="a")
        slower = row(1.05, 1.03, 1.07, "slower")
        same = row(1.0, 0.99, 1.01, "no significant difference", workload="Add-Sort1-Clear")
        few = row(1.05, 1.03, 1.07, stats.NOT_ENOUGH, workload="Add-Sort2-Clear")
        none = row(1.0, None, None, "no verdict", workload="Add-Sort2-Clear")
        untold_copy = row(1.0, None, None, stats.NOT_COMPUTABLE, build="a-copy")
        whole = {"settings": {"rounds": 20, "rounds_planned": 20}}
        cut = {"settings": {"rounds": 12, "rounds_planned": 20,
                            "stopped_because": "time budget of 9 s reached"}}
        cases = [
            # (rows, sessions, --fail-on, (fails, cannot tell), the rows untold)
            ([reference, same, untold_copy], {"s": whole}, "slower", (False, False), []),
            ([reference, same, few], {"s": whole}, "slower", (False, True), [few]),
            ([reference, same, none], {"s": whole}, "changed", (False, True), [none]),
            ([reference, same], {"s": cut}, "slower", (False, True), []),
            ([reference, slower, few], {"s": cut}, "slower", (True, False), [few]),
            ([reference, slower, few], {"s": whole}, "faster", (False, True), [few]),
            # A diff's shared reference is by time, with no verdict to give.
            ([row(1.0, None, None, "no verdict", build="a"), same], {}, "slower",
             (False, False), []),
        ]
        for rows, sessions, fail_on, expected, untold in cases:
            with self.subTest(rows=[r["verdict"] for r in rows], fail_on=fail_on,
                              cut=sessions.get("s") is cut):
                found = gate.finding(rows, fail_on, None, {"a-copy"}, "a", sessions)
                self.assertEqual((found.fails(), found.cannot_tell()), expected)
                self.assertEqual(found.undecided, untold)

    def test_a_session_is_cut_short_when_interrupted_or_short_of_its_planned_rounds(self):
        cases = [({"interrupted": "SIGTERM", "rounds": 20, "rounds_planned": 20},
                  "interrupted by SIGTERM"),
                 ({"rounds": 19, "rounds_planned": 20, "stopped_because": "time budget"},
                  "time budget"),
                 ({"rounds": 20, "rounds_planned": 20}, None),
                 # Saved before the plan was kept: nothing says it was cut.
                 ({"rounds": 20}, None)]
        for settings, expected in cases:
            with self.subTest(settings):
                self.assertEqual(gate.cut_short({"settings": settings}), expected)

    def test_the_gates_line_names_what_it_could_not_tell_and_why(self):
        rows = [row(1.05, 1.03, 1.07, "slower"),
                dict(row(1.0, None, None, "no verdict", workload="Add-Sort1-Clear"),
                     why_none="the sessions ran at different machine states")]
        found = gate.finding(rows, "slower", sessions={"AFTER": {"settings": {
            "interrupted": "SIGINT"}}})
        self.assertEqual(summary.gate_line("slower", found, {"b": "B"}),
                         "--fail-on slower: 1 row slower (Add-Clear B); also 1 row has no "
                         "verdict (no verdict: the sessions ran at different machine states: "
                         "Add-Sort1-Clear B), AFTER was cut short (interrupted by SIGINT); "
                         "exit status 3")
        found = gate.finding(rows[1:], "slower")
        line = summary.gate_line("slower", found, {"b": "B"})
        self.assertTrue(line.startswith("--fail-on slower: cannot tell: 1 row has no verdict"))
        self.assertTrue(line.endswith("exit status 4"))
        self.assertIn("cannot tell, 1 without a verdict",
                      summary.summary(rows[1:], {}, "After over before", (), None, "slower",
                                      found).splitlines()[0])


class Summary(unittest.TestCase):
    def test_at_most_ten_lines_the_changes_first_with_the_threshold(self):
        rows = [row(1.0, None, None, "reference", build="a")]
        # 12 rows within, then one of each other kind, and the A/A copy's call.
        rows += [row(1.001, 0.995, 1.007, "no significant difference", build=f"w{n}")
                 for n in range(12)]
        rows += [row(1.001, 0.97, 1.03, "no significant difference", build="unsure"),
                 row(1.015, 1.005, 1.025, "slower", build="short"),
                 row(1.04, 1.02, 1.06, "slower", build="small"),
                 row(1.30, 1.20, 1.40, "slower", build="big"),
                 row(0.90, 0.85, 0.95, "faster", build="quick"),
                 row(1.50, 1.40, 1.60, "slower", build="a-copy")]
        labels = {"big": "Big | <b>one</b>"}
        found = gate.finding(rows, "slower", 0.02, {"a-copy"}, "a")
        text = summary.summary(rows, labels, "Against A", {"a-copy"}, 0.02, "slower", found)
        found = text.splitlines()
        self.assertLessEqual(len(found), summary.SUMMARY_LINES)
        self.assertIn("2 %", found[0])
        self.assertIn("2 of 17 rows, fails", found[0])
        self.assertEqual([line.split(":")[0] for line in found[1:6]],
                         ["- **slower by more than 2 %**"] * 2
                         + ["- faster by more than 2 %", "- slower, by less than 2 %",
                            "- inconclusive"])
        # The bigger change first; a label cannot make Markdown of its own.
        self.assertIn("Big \\| \\<b\\>one\\</b\\>", found[1])
        self.assertIn("- and 10 more: 10 within ±2 %", text)
        self.assertNotIn("a-copy", text)


def open_closed(path):
    """The file's text as a stream, the file closed."""
    with open(path) as f:
        return io.StringIO(f.read())


def programs(folder, factor):
    """Stand-ins: `b` `factor` times slower than `a`."""
    return {"a": fake_program(folder, "a", printing(lines()) + "exec sleep 60\n"),
            "b": fake_program(folder, "b", printing(lines(factor)) + "exec sleep 60\n")}


def run_command(folder, argv, factor=1.5):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            status = cli.main(argv, catalogue=StandIns(programs(folder, factor)))
        except SystemExit as end:
            status = end.code
    return status, out.getvalue(), err.getvalue()


class ExitStatus(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()

    def test_run_exits_3_on_a_row_with_the_verdict_asked_for_and_saves_the_threshold(self):
        cases = [
            # (options, factor of b, status)
            ([], 1.5, 0),
            (["--fail-on", "slower"], 1.5, 3),
            (["--fail-on", "faster"], 1.5, 0),
            (["--fail-on", "changed"], 1.5, 3),
            (["--fail-on", "slower", "--threshold", "20%"], 1.1, 0),
            (["--fail-on", "slower", "--threshold", "0.2", "-q"], 1.5, 3),
        ]
        for number, (options, factor, status) in enumerate(cases):
            with self.subTest(" ".join(options)):
                case = os.path.join(self.folder, f"case{number}")
                os.makedirs(case)
                path = os.path.join(case, "s.json")
                got, out, err = run_command(case, short_argv(case, "--json", path, *options),
                                            factor)
                self.assertEqual(got, status, err)
                doc = results.load(path)
                verdicts = {r["verdict"] for r in doc["summary"]}
                self.assertEqual(verdicts, {"reference", "slower"})
                if "--threshold" in options:
                    threshold = doc["threshold"]
                    self.assertEqual(threshold, 0.2)
                    self.assertEqual({r["threshold_verdict"] for r in doc["summary"]},
                                     {None, gate.WITHIN if factor < 1.2 else gate.SLOWER_BEYOND})
                    self.assertIn(f"Against {threshold:.0%}".replace("%", " %"), out)
                else:
                    self.assertNotIn("threshold", doc)
                    self.assertNotIn("threshold_verdict", doc["summary"][0])
                if "--fail-on" in options:
                    # Said under --quiet too: a CI log shows why the job failed.
                    said = [line for line in err.splitlines() if "--fail-on" in line]
                    self.assertEqual(len(said), 1, err)
                    self.assertEqual("exit status 3" in said[0], status == 3)

    def test_a_run_cut_short_by_its_time_budget_cannot_pass_but_fails_on_a_change(self):
        for fail_on, status in [("faster", CANNOT_TELL), ("slower", GATE)]:
            with self.subTest(fail_on):
                case = os.path.join(self.folder, fail_on)
                os.makedirs(case)
                # A clock a second on at each reading: the budget ends the 15th round of 20.
                ticks = itertools.count()
                clock = mock.patch("qlistcompare.measuring.session.time", types.SimpleNamespace(
                    monotonic=lambda: next(ticks), sleep=time.sleep))
                with clock:
                    got, _, err = run_command(case, short_argv(
                        case, "--max-seconds", "15", "--fail-on", fail_on))
                self.assertEqual(got, status, err)
                self.assertIn("the session was cut short (time budget of 15 s reached", err)

    def test_diff_exits_3_only_where_all_else_went_well_and_4_where_it_cannot_tell(self):
        before = saved(self.folder, "before.json", (1.0, 1.5), seed=1)
        after = saved(self.folder, "after.json", (1.0, 1.6), seed=2)
        same = saved(self.folder, "same.json", (1.0, 1.5), seed=3)
        cut = saved(self.folder, "cut.json", (1.0, 1.6), seed=2)
        doc = results.load(cut)
        doc["settings"].update(rounds_planned=200, stopped_because="time budget of 9 s reached")
        results.save(doc, cut)
        covering = profile(self.folder, results.load(before))
        unwritable = os.path.join(self.folder, "none", "diff.json")
        cases = [
            # (files, options, status)
            ([before, after], [], OK),
            ([before, after], ["--fail-on", "slower"], GATE),
            ([before, after], ["--fail-on", "faster"], OK),
            ([before, after], ["--fail-on", "slower", "--threshold", "10%"], OK),
            ([before, after], ["--fail-on", "slower", "--threshold", "2%"], GATE),
            ([after, before], ["--fail-on", "faster", "--threshold", "2%"], GATE),
            ([before, same], ["--fail-on", "changed", "--threshold", "10%"], OK),
            # A session cut short cannot pass a gate, but fails one.
            ([before, cut], ["--fail-on", "faster"], CANNOT_TELL),
            ([before, cut], ["--fail-on", "slower"], GATE),
            # Other failures keep their statuses.
            ([before, after], ["--fail-on", "slower", "--json", unwritable], 2),
            ([before, cut], ["--fail-on", "faster", "--json", unwritable], 2),
            ([before, os.path.join(self.folder, "missing.json")], ["--fail-on", "slower"], 1),
        ]
        for files, options, status in cases:
            with self.subTest(" ".join(options), files=files):
                got, out, err = call(["diff", *files, "--profile", covering, *options])
                self.assertEqual(got, status, err)
        # Without a profile no row has a verdict: the gate cannot tell, and says why.
        status, out, err = call(["diff", before, after, "--fail-on", "slower", "--threshold",
                                 "2%", "--summary", "-"])
        self.assertEqual(status, CANNOT_TELL, err)
        said = [line for line in err.splitlines() if "--fail-on" in line]
        self.assertEqual(len(said), 1, err)
        self.assertIn("cannot tell: 3 rows have no verdict (no verdict: Add-Clear", said[0])
        self.assertIn("(--fail-on slower: cannot tell, 3 without a verdict)", out)
        status, _, err = call(["diff", before, cut, "--fail-on", "faster", "--profile",
                               covering])
        self.assertIn("AFTER was cut short (time budget of 9 s reached); exit status 4", err)

    def test_no_output_replaces_a_file_read(self):
        before = saved(self.folder, "before.json", (1.0, 1.5), seed=1)
        after = saved(self.folder, "after.json", (1.0, 1.6), seed=2)
        covering = profile(self.folder, results.load(before))
        for option in ("--summary", "--export-csv", "--export-markdown", "--json"):
            for target in (after, covering):
                with self.subTest(option, target=target):
                    kept = results.text_of(json.load(open_closed(target)))
                    status, _, err = call(["diff", before, after, "--profile", covering,
                                           option, target])
                    self.assertEqual(status, 2, err)
                    # --json's own check of what is there refuses it first.
                    if option != "--json":
                        self.assertIn(f"{option} {target}: is one of the files read", err)
                    self.assertEqual(results.text_of(json.load(open_closed(target))), kept)


class StandardOutput(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        here = os.getcwd()
        os.chdir(self.folder)
        self.addCleanup(os.chdir, here)

    def test_one_output_on_standard_output_and_the_report_on_standard_error(self):
        before = saved(self.folder, "before.json", (1.0, 1.5), seed=1)
        after = saved(self.folder, "after.json", (1.0, 1.6), seed=2)
        covering = profile(self.folder, results.load(before))

        def diff_json(out):
            self.assertEqual(json.loads(out)["kind"], "qlistcompare diff")

        def diff_csv(out):
            self.assertEqual(len(list(csv.reader(io.StringIO(out)))), 7)

        def diff_markdown(out):
            self.assertIn("| Add-Clear", out)
            self.assertNotIn("Instructions", out)

        def diff_summary(out):
            self.assertLessEqual(len(out.splitlines()), summary.SUMMARY_LINES)
            self.assertTrue(out.startswith("### After over before: 3 slower by more than 2 %"))

        cases = [(["--json", "-"], diff_json), (["--export-csv", "-"], diff_csv),
                 (["--export-markdown", "-"], diff_markdown),
                 (["--summary", "-", "--threshold", "2%"], diff_summary)]
        for options, check in cases:
            with self.subTest(" ".join(options)):
                status, out, err = call(["diff", before, after, "--profile", covering,
                                         *options])
                self.assertEqual(status, 0, err)
                check(out)
                self.assertIn("Instructions of one repetition", err)
                self.assertIn("written to standard output", err)
        status, out, err = run_command(self.folder, short_argv(self.folder, "--json", "-"))
        self.assertEqual(status, 0, err)
        self.assertEqual(json.loads(out)["reference"], "a")
        self.assertIn("| Add-Clear", err)
        self.assertEqual(os.listdir(self.folder).count("-"), 0)

    def test_two_outputs_on_standard_output_are_refused_before_anything_runs(self):
        before = saved(self.folder, "before.json", (1.0, 1.5), seed=1)
        root = os.path.join(self.folder, "root")
        for argv in (["diff", before, before, "--json", "-", "--export-csv", "-"],
                     short_argv(self.folder, "--export-markdown", "-", "--summary", "-"),
                     short_argv(self.folder, "--json", "-", "--export-csv", "-")):
            with self.subTest(" ".join(argv)):
                status, out, err = run_command(self.folder, argv)
                self.assertEqual(status, 2)
                self.assertEqual(len(message(err)), 1, err)
                self.assertIn("at most one output may be standard output", err)
                self.assertEqual(out, "")
                self.assertFalse(os.path.exists(root))

    def test_a_bad_threshold_is_refused_naming_the_option(self):
        for given in ("2", "x%", "0", "-1%", "80%", "nan"):
            with self.subTest(given):
                status, _, err = call(["diff", "a.json", "b.json", "--threshold", given])
                self.assertEqual(status, 2)
                self.assertIn("--threshold", message(err)[0])


if __name__ == "__main__":
    unittest.main()
