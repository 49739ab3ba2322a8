import io
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

from qlistcompare.building import builds
from qlistcompare.measuring import runs, session
from qlistcompare.measuring.runs import RunError, parse, run_once
from qlistcompare.model import workloads
from qlistcompare.processes import progress, runner, signals
from tests.helpers import (LINES, WAITING, fake_program, forking, printing, stand_in, started_pids,
                           still_running)

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Far longer than any run here takes: a run that outlives it was not ended.
HANG = 60


def reader(program, timeout, prelude=""):
    """A process that makes one run of `program` and prints its workloads or
    its RunError."""
    code = (f"import sys\nsys.path.insert(0, {BENCH!r})\n"
            f"from qlistcompare.measuring import runs\n{prelude}"
            f"try:\n    print(sorted(runs.run_once([{program!r}], {timeout})))\n"
            "except runs.RunError as error:\n    print('RunError', error)\n")
    return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def wait_for_file(path):
    deadline = time.monotonic() + HANG
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise AssertionError(f"no {path} within {HANG} s")
        time.sleep(0.02)


def quiet():
    return progress.Progress(io.StringIO())


class ReadingOneRun(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()

    def test_lines_parse_with_either_line_end(self):
        for end in ["\\r\\n", "\\r\\r\\n", "\\n"]:
            with self.subTest(end=end):
                program = fake_program(self.folder, "ends",
                                       printing(LINES, end) + "exec sleep 60\n")
                means = run_once([program], timeout=HANG)
                self.assertEqual(list(means), workloads.NAMES)
                self.assertAlmostEqual(means["Add-Clear"], 2.38853e-05)

    def test_a_run_that_hangs_or_writes_other_lines_is_an_error(self):
        labels = [workloads.LABELS[name] for name in workloads.NAMES]
        cases = {
            "hangs after two lines": printing(LINES[:2]) + "exec sleep 300\n",
            "ends early": printing(LINES[:1]),
            "wrong label": printing([LINES[0], "x", "y"]) + "exec sleep 300\n",
            "no number": printing(label + "abc" for label in labels) + "exec sleep 300\n",
            "no counter": printing(label + "0" for label in labels) + "exec sleep 300\n",
        }
        for name, body in cases.items():
            with self.subTest(name):
                program = fake_program(self.folder, "bad", body)
                started = time.monotonic()
                with self.assertRaises(RunError):
                    run_once([program], timeout=1)
                self.assertLess(time.monotonic() - started, HANG)

    def test_a_run_that_ignores_sigterm_is_still_ended(self):
        body = "trap '' TERM\n" + WAITING.replace("exec sleep 60", "sleep 300; sleep 300")
        program = fake_program(self.folder, "stubborn", body)
        started = time.monotonic()
        self.assertEqual(list(run_once([program], timeout=HANG)), workloads.NAMES)
        self.assertLess(time.monotonic() - started, HANG)

    def test_lines_written_while_the_reader_was_stopped_past_its_deadline_are_read(self):
        # The reader is stopped (as Ctrl+Z stops the tool) before the program
        # writes, and resumed after its time-out has run out.
        timeout = 1
        cases = {"three lines": (LINES, str(sorted(workloads.NAMES))),
                 "two lines": (LINES[:2], "RunError got 2 of 3 lines")}
        for name, (written, said) in cases.items():
            with self.subTest(name):
                folder = tempfile.mkdtemp()
                started, go, wrote = (os.path.join(folder, n) for n in ("started", "go", "wrote"))
                program = fake_program(folder, "late", f"touch {started}\n"
                                       f"while [ ! -e {go} ]; do sleep 0.02; done\n"
                                       + printing(written) + f"touch {wrote}\nexec sleep 300\n")
                process = reader(program, timeout)
                try:
                    wait_for_file(started)
                    process.send_signal(signal.SIGSTOP)
                    open(go, "w").close()
                    wait_for_file(wrote)
                    time.sleep(timeout + 0.5)
                    process.send_signal(signal.SIGCONT)
                    out, err = process.communicate(timeout=HANG)
                finally:
                    process.kill()
                    process.communicate()
                self.assertEqual(out.strip()[:len(said)], said, err)

    def test_a_run_without_descriptors_to_spare_fails_saying_so(self):
        # Room for one more descriptor, where the run's pipe takes two.
        limit = ("import os, resource\n"
                 "used = max(int(fd) for fd in os.listdir('/proc/self/fd'))\n"
                 "hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]\n"
                 "resource.setrlimit(resource.RLIMIT_NOFILE, (used + 1, hard))\n")
        program = fake_program(tempfile.mkdtemp(), "fine", WAITING)
        process = reader(program, HANG, prelude=limit)
        out, err = process.communicate(timeout=HANG)
        self.assertEqual(err, "")
        self.assertIn("RunError cannot run", out)
        self.assertIn("too many open files", out)

    def test_parse_rejects_a_missing_line_and_times_no_counter_could_measure(self):
        with self.assertRaises(RunError):
            parse(LINES[:2])
        for time_ in ("0", "5e-324", "-1e-05", "inf", "nan"):
            with self.subTest(time_), self.assertRaisesRegex(RunError, "no plausible time"):
                parse(LINES[:2] + [LINES[2].rsplit(" ", 1)[0] + " " + time_])


class Stopping(unittest.TestCase):
    def test_stop_ends_the_program_and_the_child_it_forked(self):
        folder = tempfile.mkdtemp()
        for name, prelude in [("obeys SIGTERM", ""), ("ignores SIGTERM", "trap '' TERM\n")]:
            with self.subTest(name):
                pids = os.path.join(folder, name.replace(" ", "-") + ".pids")
                program = fake_program(folder, "forks", prelude + forking(pids))
                process = runner.start([program], stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL)
                try:
                    self.assertEqual(runs.read_lines(process.stdout, 3, HANG), LINES)
                finally:
                    runner.stop(process, grace=1)
                    process.stdout.close()
                self.assertEqual(len(started_pids(pids)), 2)
                self.assertEqual(still_running(started_pids(pids)), [])


class Interleaving(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()

    def test_a_failing_build_is_dropped_and_the_others_are_reported(self):
        good = [stand_in(f"good{i}", fake_program(self.folder, f"good{i}", WAITING))
                for i in range(2)]
        bad = stand_in("bad", fake_program(self.folder, "bad", "exec sleep 300\n"))
        plan = session.Plan(warmup=1, rounds=4, blocks=1, placements_per_block=1, timeout=1)
        outcome = session.measure(good + [bad], "good0", plan, progress=quiet())
        self.assertEqual(sorted(outcome.means), ["good0", "good1"])
        self.assertIn("bad", outcome.failures)
        self.assertEqual(outcome.rounds, 4, outcome.stopped_because)
        self.assertEqual(outcome.stopped_because, "all 4 rounds run")
        self.assertEqual(len(outcome.means["good1"]["Add-Sort2-Clear"]), 4)

    def test_a_build_whose_run_fails_once_stays_and_the_failed_run_is_not_counted(self):
        steady = stand_in("steady", fake_program(self.folder, "steady", WAITING))
        marker = os.path.join(self.folder, "hung-once")
        flaky = stand_in("flaky", fake_program(
            self.folder, "flaky", f"[ -e {marker} ] || {{ touch {marker}; exec sleep 300; }}\n"
            + WAITING))
        plan = session.Plan(warmup=0, rounds=3, blocks=1, placements_per_block=1, timeout=1)
        outcome = session.measure([steady, flaky], "steady", plan, progress=quiet())
        self.assertEqual(outcome.failures, {})
        self.assertEqual(outcome.failed_runs, {"flaky": 1})
        self.assertEqual(len(outcome.means["flaky"]["Add-Clear"]), 2)
        self.assertEqual(len(outcome.means["steady"]["Add-Clear"]), 3)
        self.assertEqual(len(outcome.runs["flaky"]["round"]), 2)

    def test_an_interrupt_never_leaves_a_run_half_recorded(self):
        # The signal comes while a run's times are being noted, between two workloads.
        class Means(dict):
            def items(self):
                for number, item in enumerate(super().items()):
                    if number == 1:
                        os.kill(os.getpid(), signal.SIGTERM)
                    yield item

        def run_once(command, timeout, executable=None):
            return Means(parse(LINES))

        builds_ = [stand_in(key, "/nonexistent") for key in ("a", "b")]
        plan = session.Plan(warmup=0, rounds=4, blocks=1, placements_per_block=1)
        with signals.raised_as_exception(), mock.patch.object(session, "run_once", run_once):
            outcome = session.measure(builds_, "a", plan, progress=quiet())
        self.assertEqual(outcome.interrupted, "SIGTERM")
        for key in ("a", "b"):
            counts = {len(outcome.means[key][w]) for w in workloads.NAMES}
            counts |= {len(column) for column in outcome.runs[key].values()}
            self.assertEqual(len(counts), 1, (key, outcome.means[key], outcome.runs[key]))


class WindowsCommand(unittest.TestCase):
    def test_a_windows_build_runs_through_the_wine_wrapper_in_its_own_prefix(self):
        build = builds.Build("qt5-win32", "Qt 5 Win32", "i386", [], platform="windows",
                             build_dir="/b/qt5-win32", program="/b/qt5-win32/src/qlistbench.exe")
        self.assertEqual(build.command(), (["sh", builds.WINE_RUN, "/b/qt5-win32/wineprefix",
                                            "/b/qt5-win32/src/qlistbench.exe"], None))
        self.assertFalse(build.under_valgrind)


if __name__ == "__main__":
    unittest.main()
