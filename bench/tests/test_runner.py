import io
import os
import stat
import tempfile
import textwrap
import time
import unittest

from qlistcompare import WORKLOADS, builds, session
from qlistcompare.runner import RunError, parse, run_once

LINES = ["QList Add-Clear Time: 2.38853e-05", "QList Add-Sort1-Clear Time: 6.90407e-05",
         "QList Add-Sort2-Clear Time: 8.51618e-05"]


def fake_program(folder, name, body):
    """A shell script standing in for a build of the program."""
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + textwrap.dedent(body))
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


WAITING = "".join(f"printf '{line}\\r\\n'\n" for line in LINES) + "exec sleep 60\n"


class ReadingOneRun(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()

    def test_lines_parse_with_either_line_end(self):
        for end in ["\\r\\n", "\\r\\r\\n", "\\n"]:
            with self.subTest(end=end):
                body = "".join(f"printf '{line}{end}'\n" for line in LINES) + "exec sleep 60\n"
                program = fake_program(self.folder, "ends", body)
                means = run_once([program], timeout=5)
                self.assertEqual(list(means), WORKLOADS)
                self.assertAlmostEqual(means["Add-Clear"], 2.38853e-05)

    def test_a_run_that_hangs_or_writes_other_lines_is_an_error(self):
        cases = {
            "hangs after two lines": f"printf '{LINES[0]}\\r\\n{LINES[1]}\\r\\n'\nexec sleep 60\n",
            "ends early": f"printf '{LINES[0]}\\r\\n'\n",
            "wrong label": "printf 'QList Add-Clear Time: 1\\r\\nx\\r\\ny\\r\\n'\nexec sleep 60\n",
            "no number": "".join(f"printf '{line[:-11]}abc\\r\\n'\n" for line in LINES)
            + "exec sleep 60\n",
            "no counter": "".join(f"printf '{line[:-11]}0\\r\\n'\n" for line in LINES)
            + "exec sleep 60\n",
        }
        for name, body in cases.items():
            with self.subTest(name):
                program = fake_program(self.folder, "bad", body)
                started = time.monotonic()
                with self.assertRaises(RunError):
                    run_once([program], timeout=1)
                self.assertLess(time.monotonic() - started, 10)

    def test_a_run_that_ignores_sigterm_is_still_ended(self):
        body = "trap '' TERM\n" + WAITING.replace("exec sleep 60", "sleep 60; sleep 60")
        program = fake_program(self.folder, "stubborn", body)
        started = time.monotonic()
        self.assertEqual(list(run_once([program], timeout=5)), WORKLOADS)
        self.assertLess(time.monotonic() - started, 30)

    def test_parse_rejects_a_missing_line(self):
        with self.assertRaises(RunError):
            parse(LINES[:2])


class Interleaving(unittest.TestCase):
    def test_a_failing_build_is_dropped_and_the_others_are_reported(self):
        folder = tempfile.mkdtemp()
        good = [builds.Build(f"good{i}", f"Good {i}", "x86-64", []) for i in range(2)]
        for build in good:
            build.program = fake_program(folder, build.key, WAITING)
        bad = builds.Build("bad", "Bad", "x86-64", [])
        bad.program = fake_program(folder, "bad", "exec sleep 60\n")
        plan = session.Plan(warmup=1, min_rounds=3, max_rounds=4, check_every=1, target=0.5,
                            timeout=1)
        outcome = session.measure(good + [bad], "good0", plan, progress=session.Progress(io.StringIO()))
        self.assertEqual(sorted(outcome.means), ["good0", "good1"])
        self.assertIn("bad", outcome.failures)
        # Identical fake builds: the ratio's interval is a point, so the first check stops.
        self.assertEqual(outcome.rounds, 3)
        self.assertEqual(len(outcome.means["good1"]["Add-Sort2-Clear"]), 3)

    def test_a_build_whose_run_fails_once_stays_and_the_failed_run_is_not_counted(self):
        folder = tempfile.mkdtemp()
        steady = builds.Build("steady", "Steady", "x86-64", [])
        steady.program = fake_program(folder, "steady", WAITING)
        flaky = builds.Build("flaky", "Flaky", "x86-64", [])
        marker = os.path.join(folder, "hung-once")
        flaky.program = fake_program(folder, "flaky",
                                     f"[ -e {marker} ] || {{ touch {marker}; exec sleep 60; }}\n"
                                     + WAITING)
        plan = session.Plan(warmup=0, min_rounds=3, max_rounds=3, check_every=1, target=0.5,
                            timeout=1)
        outcome = session.measure([steady, flaky], "steady", plan,
                                  progress=session.Progress(io.StringIO()))
        self.assertEqual(outcome.failures, {})
        self.assertEqual(outcome.failed_runs, {"flaky": 1})
        self.assertEqual(len(outcome.means["flaky"]["Add-Clear"]), 2)
        self.assertEqual(len(outcome.means["steady"]["Add-Clear"]), 3)


class WindowsCommand(unittest.TestCase):
    def test_a_windows_build_runs_through_the_wine_wrapper_in_its_own_prefix(self):
        build = builds.Build("qt5-win32", "Qt 5 Win32", "i386", [], platform="windows",
                             build_dir="/b/qt5-win32", program="/b/qt5-win32/src/qlistbench.exe")
        self.assertEqual(build.command(), ["sh", builds.WINE_RUN, "/b/qt5-win32/wineprefix",
                                           "/b/qt5-win32/src/qlistbench.exe"])
        self.assertFalse(build.under_valgrind)


if __name__ == "__main__":
    unittest.main()
