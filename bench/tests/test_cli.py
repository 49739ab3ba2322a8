import contextlib
import io
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from qlistcompare import cli
from qlistcompare.building import buildroot, lock
from qlistcompare.files import results
from qlistcompare.measuring import runs
from qlistcompare.model import defaults, workloads
from qlistcompare.texts import report
from tests.helpers import (WAITING, default_signals, document, fake_program, forking, saved,
                           started_pids, still_running)

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Far longer than anything here takes: only a hang runs into it.
HANG = 120

# `compare.py run` with stand-ins in place of the compiled builds: argv[1] maps
# build keys to stand-in programs, the rest is the command line.
DRIVER = """
import json, sys
sys.path.insert(0, %r)
from qlistcompare import cli
from tests.helpers import StandIns

sys.exit(cli.main(sys.argv[2:], catalogue=StandIns(json.loads(sys.argv[1]))))
""" % BENCH


def call(argv):
    """cli.main in this process: (exit status, standard output, standard error)."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            status = cli.main(argv)
        except SystemExit as end:
            status = end.code
    return status, out.getvalue(), err.getvalue()


def message(stderr):
    """Standard error without argparse's usage lines."""
    return [line for line in stderr.splitlines()
            if line.strip() and not line.startswith(("usage:", " "))]


def driver(programs, argv, preexec_fn=None, **options):
    """The driver, started with the handled signals at their defaults, then `preexec_fn`."""
    def preexec():
        default_signals()
        if preexec_fn:
            preexec_fn()

    return subprocess.Popen([sys.executable, "-c", DRIVER, json.dumps(programs), *argv],
                            preexec_fn=preexec, **options)


def wait_for(condition, what, process):
    deadline = time.monotonic() + HANG
    while not condition():
        if process.poll() is not None:
            raise AssertionError(f"ended with {process.returncode} before the {what}: "
                                 f"{process.communicate()}")
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} within {HANG} s")
        time.sleep(0.05)


def signalled_after(process, pids_file, runs, sig):
    """Sends `sig` once `runs` runs have started; (stdout, stderr) once the
    process ends, which it is made to if the test fails first."""
    try:
        wait_for(lambda: len(started_pids(pids_file)) >= runs, f"run {runs}", process)
        process.send_signal(sig)
        return process.communicate(timeout=HANG)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()


def run_argv(folder, *more):
    """A run that never stops by itself, in a build root of its own in `folder`."""
    return ["run", "--build-root", os.path.join(folder, "root"), "--reference", "a",
            "--cpu", "none", "--warmup", "0", "--rounds", "100000",
            "--layouts", "1", "--no-callgrind", "--timeout", str(HANG),
            "--chart", os.path.join(folder, "chart.svg"), *more]


class BadInput(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()

    def test_a_bad_command_line_is_refused_in_one_line_naming_the_option_building_nothing(self):
        folder = self.folder
        same = os.path.join(folder, "same.svg")
        cases = [
            (["--rounds", "1"], "--rounds"),
            (["--max-rounds", "x"], "--rounds"),
            (["--timeout", "-1"], "--timeout"),
            (["--layouts", "0"], "--layouts"),
            (["--jobs", "0"], "--jobs"),
            # Past what any session takes: a typo, not a plan.
            (["--rounds", "1000001"], "1000001 is out of range: from 2 to 1000000"),
            (["--warmup", "10001"], "--warmup: 10001 is out of range"),
            (["--jobs", "513"], "513 is out of range: from 1 to 512"),
            (["--cpu", "100000"], "--cpu"),
            (["--builds", ""], "--builds"),
            (["--builds", ",,,"], "--builds"),
            (["--builds", "qt6-x86_64,nope"], "--builds: unknown build 'nope'"),
            (["--reference", "nope"], "--reference: unknown build 'nope'"),
            (["--json", ""], "--json"),
            (["--chart", "x.jpg"], "--chart"),
            (["--json", same, "--chart", same], "--json and --chart"),
            (["--json", f"{folder}/none/a.json"], f"--json {folder}/none/a.json: no folder"),
            (["--chart", f"{folder}/none/a.svg"], f"--chart {folder}/none/a.svg: no folder"),
            (["--json", "/dev/full"], "--json /dev/full: not a regular file"),
            (["--json", folder], f"--json {folder}: is a folder"),
            (["--profile", f"{folder}/none.json"], "--profile: cannot be read"),
            # What CMake would read as syntax, refused before any folder is made.
            (["--build-root", f"{folder}/a;b/root"], "which CMake reads as syntax"),
            (["--build-root", f"{folder}/a\\b/root"], "which CMake reads as syntax"),
            (["--build-root", f'{folder}/a"b/root'], "which CMake reads as syntax"),
            (["--build-root", f"{folder}/a[b/root"], "which CMake reads as syntax"),
            # A byte that is no UTF-8, as the file system gives it.
            (["--build-root", os.fsdecode(os.fsencode(folder) + b"/a\xffb/root")],
             "a\\xffb/root' is not UTF-8"),
        ]
        for number, (options, named) in enumerate(cases):
            for command in (["run"], []):
                with self.subTest(" ".join(command + options)):
                    root = os.path.join(folder, f"root{number}")
                    status, out, err = call(command + options + ["--build-root", root])
                    self.assertEqual(status, 2, err)
                    self.assertNotIn("Traceback", err)
                    lines = message(err)
                    self.assertEqual(len(lines), 1, err)
                    self.assertIn(named, lines[0])
                    self.assertEqual(out, "")
                    left = os.listdir(root) if os.path.isdir(root) else []
                    self.assertLessEqual(set(left), {".compare.lock", buildroot.MARKER})
        self.assertFalse([c for c in ';\\"[' if os.path.exists(f"{folder}/a{c}b")])
        self.assertFalse(os.path.exists(os.fsencode(folder) + b"/a\xffb"))
        status, _, err = call(["calibrate", "--sessions", "2", "--build-root", folder])
        self.assertEqual(status, 2)
        self.assertIn("--sessions", message(err)[0])

    def test_diff_refuses_a_file_it_cannot_use_in_one_line_naming_the_field(self):
        good = saved(self.folder, "good.json", (1.0, 1.5), seed=1)
        valid = document((1.0, 1.5), seed=2)

        def without_a_workload(doc):
            del doc["builds"]["qt5-x86_64"]["means"]["Add-Sort2-Clear"]

        def zero_times(doc):
            means = doc["builds"]["qt6-x86_64"]["means"]
            means["Add-Clear"] = [0.0] * len(means["Add-Clear"])

        def a_bad_fingerprint(doc):
            doc["machine"]["fingerprint"]["cores"] = "two"

        def one_run_each(doc):
            for build in doc["builds"].values():
                for column in (build["means"], build["runs"]):
                    for name, values in column.items():
                        column[name] = values[:1]

        def upside_down(low, high):
            def change(doc):
                row = next(r for r in doc["summary"] if r["build"] == "qt5-x86_64")
                row[low], row[high] = row["ratio"] * 1.02, row["ratio"] * 0.98
            return change

        def half_an_interval(doc):
            next(r for r in doc["summary"] if r["build"] == "qt5-x86_64")["within_high"] = 1.6

        cases = {
            "a JSON list": ("[1, 2]", "JSON list"),
            "only a schema version": ('{"schema_version": 2}', "builds: missing or empty"),
            "a workload missing": (without_a_workload,
                                   "builds.qt5-x86_64.means.Add-Sort2-Clear: missing"),
            "times all zero": (zero_times, "builds.qt6-x86_64.means.Add-Clear: holds a time"),
            "a bad fingerprint": (a_bad_fingerprint, "machine.fingerprint.cores: 'two' is not"),
            "one run per workload": (one_run_each, "builds.qt6-x86_64.means.Add-Clear: 1 runs; "
                                     "at least 2 are needed"),
            "an interval upside down": (upside_down("ci_low", "ci_high"),
                                        "summary[1].ci_low: not the lower end of an interval"),
            "a session's own interval upside down": (
                upside_down("within_low", "within_high"),
                "summary[1].within_low: not the lower end of an interval"),
            "half of a session's own interval": (
                half_an_interval, "summary[1].within_low: not the lower end of an interval"),
            "another schema": ('{"schema_version": 0, "builds": {}}', "schema_version"),
            "not JSON": ("{schema", "not JSON"),
            "missing": (None, "No such file"),
        }
        for name, (content, named) in cases.items():
            with self.subTest(name):
                path = os.path.join(self.folder, name.replace(" ", "-") + ".json")
                if callable(content):
                    doc = json.loads(json.dumps(valid))
                    content(doc)
                    content = json.dumps(doc)
                if content is not None:
                    with open(path, "w") as f:
                        f.write(content)
                for files in ([path, good], [good, path]):
                    status, out, err = call(["diff", *files])
                    self.assertEqual(status, 1, err)
                    self.assertNotIn("Traceback", err)
                    self.assertEqual(len(message(err)), 1, err)
                    self.assertIn(named, err)
                    self.assertIn(path, err)
                    self.assertEqual(out, "")

    def test_diff_of_two_files_with_no_build_in_common_says_so(self):
        before = saved(self.folder, "before.json", (1.0, 1.5), seed=1)
        after = saved(self.folder, "after.json", (1.0, 1.5), seed=2, keys=("a", "b"))
        status, out, err = call(["diff", before, after])
        self.assertEqual(status, 1)
        self.assertEqual(len(message(err)), 1, err)
        self.assertIn("no build in common", err)
        self.assertEqual(out, "")


class Interrupts(unittest.TestCase):
    def test_a_signal_during_the_rounds_reports_and_saves_what_was_measured_and_ends_all(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig.name):
                folder = tempfile.mkdtemp()
                pids = os.path.join(folder, "pids")
                programs = {"a": fake_program(folder, "a", forking(pids)),
                            "b": fake_program(folder, "b", forking(pids, 1.5))}
                saved_path = os.path.join(folder, "partial.json")
                process = driver(programs, run_argv(folder, "--json", saved_path),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                # Fourteen runs started: three whole rounds of the two builds done.
                out, err = signalled_after(process, pids, 2 * 7, sig)
                self.assertEqual(process.returncode, 128 + sig, err)
                self.assertNotIn("Traceback", err)
                doc = results.load(saved_path)
                settings = doc["settings"]
                self.assertEqual(settings["interrupted"], sig.name)
                # No profile or store in the test's data folder: the saved file says so.
                self.assertIn("the store does not yet know how far this machine moves between "
                              "sessions: 6 more", report.calibration_text(doc["calibration"]))
                rounds = settings["rounds"]
                self.assertGreaterEqual(rounds, 3)
                self.assertIn(f"INTERRUPTED by {sig.name}", out)
                self.assertIn(f"{rounds} rounds, interrupted by {sig.name}", out)
                for name in workloads.NAMES:
                    self.assertIn(f"| {name}", out)
                self.assertIn("Stand-in b", out)
                status, shown, err = call(["diff", saved_path, saved_path])
                self.assertEqual(status, 0, err)
                self.assertIn(f"interrupted by {sig.name} after {rounds} rounds", shown)
                self.assertEqual(still_running(started_pids(pids)), [])


class OneBuildRoot(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.root = os.path.join(self.folder, "root")  # made by whichever comes first

    def test_a_second_holder_waits_saying_so_or_without_waiting_is_refused(self):
        with lock.held(self.root):
            waiter = subprocess.Popen(
                [sys.executable, "-c", f"import sys; sys.path.insert(0, {BENCH!r})\n"
                 "from qlistcompare.building import lock\n"
                 f"with lock.held({self.root!r}, on_wait=lambda path: print('waiting', "
                 "flush=True)):\n    print('holding', flush=True)\n"],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                self.assertEqual(runs.read_lines(waiter.stdout, 1, HANG), ["waiting"])
                with self.assertRaises(lock.Busy):
                    with lock.held(self.root, wait=False):
                        pass
                status, out, err = call(["run", "--build-root", self.root, "--no-wait",
                                         "--cpu", "none"])
                self.assertEqual(status, 1, err)
                self.assertEqual(len(message(err)), 1, err)
                self.assertIn("--no-wait", err)
                # A typo is said at once, not after waiting for the other session.
                status, out, err = call(["run", "--build-root", self.root, "--builds", "nope",
                                         "--cpu", "none"])
                self.assertEqual(status, 2, err)
                self.assertNotIn("waiting", err)
                self.assertIn("--builds: unknown build 'nope'", err)
            except BaseException:
                waiter.kill()
                waiter.communicate()
                raise
        out, err = waiter.communicate(timeout=HANG)
        self.assertEqual((waiter.returncode, out.split()), (0, [b"holding"]), err)

    @unittest.skipIf(shutil.which("gnuplot") is None, "a run without gnuplot ends in 1")
    def test_two_runs_on_one_fresh_build_root_both_end_right(self):
        folder = self.folder
        gate, started = os.path.join(folder, "go"), os.path.join(folder, "started")
        # The first run's programs wait until the second run is waiting for the folder.
        body = f"echo $$ >> {started}\nwhile [ ! -e {gate} ]; do sleep 0.05; done\n" + WAITING
        programs = {key: fake_program(folder, key, body) for key in ("a", "b")}
        paths = [os.path.join(folder, f"{n}.json") for n in (1, 2)]
        argv = [run_argv(folder, "--json", path, "--rounds", "2")
                for path in paths]
        options = dict(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        first = driver(programs, argv[0], **options)
        try:
            wait_for(lambda: started_pids(started), "start of the first run", first)
            second = driver(programs, argv[1], **options)
            try:
                said = runs.read_lines(second.stderr, 1, HANG)
                self.assertEqual(len(said), 1)
                self.assertIn("waiting for it", said[0])
                open(gate, "w").close()
                ends = [p.communicate(timeout=HANG) for p in (first, second)]
            finally:
                if second.poll() is None:
                    second.kill()
                    second.communicate()
        finally:
            if first.poll() is None:
                first.kill()
                first.communicate()
        for process, (out, err) in zip((first, second), ends):
            self.assertEqual(process.returncode, 0, err.decode())
        for path in paths:
            # Rounded up to one round per block.
            self.assertEqual(results.load(path)["settings"]["rounds"], defaults.BLOCKS)
        self.assertEqual(call(["diff", *paths])[0], 0)


if __name__ == "__main__":
    unittest.main()


class WorkingFolder(unittest.TestCase):
    def test_a_working_folder_removed_under_the_tool_is_said_in_one_line(self):
        gone = tempfile.mkdtemp()
        found = subprocess.run(
            ["/bin/sh", "-c", 'cd "$1" && rmdir "$1" && exec "$2" "$3" diff a.json b.json', "sh",
             gone, sys.executable, os.path.join(BENCH, "compare.py")],
            capture_output=True, text=True, timeout=HANG)
        self.assertEqual(found.returncode, 1, found.stderr)
        self.assertEqual(message(found.stderr), [
            "compare: the working folder no longer exists (removed while this shell was in "
            "it): cd to one that does and run again"])
