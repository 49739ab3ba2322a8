"""What a user does by accident costs nothing already measured: a report that
cannot be printed, a signal just after the rounds or between calibration
sessions, a reference that starts failing, an output that is one of the tool's
own, an odd file name, a damaged saved file."""

import contextlib
import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

from qlistcompare.building import buildroot
from qlistcompare.figures import analysis, samples
from qlistcompare.files import jsonfile, results, validation
from qlistcompare.model import defaults
from tests.helpers import WAITING, default_signals, fake_program, saved
from tests.test_cli import BENCH, HANG, call, message

# Like test_cli's driver, with a line of Python run first: argv[1] the
# stand-ins, argv[2] the line, the rest the command line.
DRIVER = """
import json, os, signal, sys
sys.path.insert(0, %r)
from qlistcompare import cli
from qlistcompare.commands import run
from tests.helpers import StandIns
exec(sys.argv[2])
sys.exit(cli.main(sys.argv[3:], catalogue=StandIns(json.loads(sys.argv[1]))))
""" % BENCH

# Sends the tool a signal of its own at the start of the given step.
SIGNAL_AT = """
def _at(function, sig, after=0):
    calls = [0]
    def wrapped(*a, **k):
        calls[0] += 1
        if calls[0] > after:
            os.kill(os.getpid(), sig)
        return function(*a, **k)
    return wrapped
"""


def short_argv(folder, *more, rounds=20):
    return ["run", "--build-root", os.path.join(folder, "root"), "--reference", "a",
            "--cpu", "none", "--warmup", "0", "--rounds", str(rounds),
            "--layouts", "1", "--no-callgrind", "--timeout", str(HANG),
            "--chart", os.path.join(folder, "chart.svg"), *more]


def drive(folder, argv, prelude="", stdout=subprocess.PIPE, env=None, programs=None):
    programs = programs or {key: fake_program(folder, key, WAITING) for key in ("a", "b")}
    return subprocess.run([sys.executable, "-c", DRIVER, json.dumps(programs),
                           SIGNAL_AT + prelude, *argv], stdout=stdout, stderr=subprocess.PIPE,
                          text=True, timeout=HANG, env=env, preexec_fn=default_signals)


class SavedBeforePrinted(unittest.TestCase):
    def test_a_report_that_cannot_be_printed_costs_the_text_never_the_saved_file(self):
        folder = tempfile.mkdtemp()
        ascii_env = dict(os.environ, PYTHONIOENCODING="ascii", LC_ALL="C")
        read, write = os.pipe()
        os.close(read)  # a reader gone, as after `| head` or a pager quit early
        full = open("/dev/full", "w")
        self.addCleanup(full.close)
        cases = {
            "a full disk": (full, None, 1),
            "a pipe whose reader has gone": (write, None, 1),
            "a terminal that cannot encode µ": (subprocess.PIPE, ascii_env, 0),
        }
        for name, (stdout, env, status) in cases.items():
            with self.subTest(name):
                path = os.path.join(folder, name.replace(" ", "-") + ".json")
                done = drive(folder, short_argv(folder, "--json", path), stdout=stdout, env=env)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                self.assertEqual(results.load(path)["settings"]["rounds"], 20)
                if status:
                    self.assertIn("the report could not be printed", done.stderr)
                else:
                    self.assertIn("| Time ?s |", done.stdout)
        os.close(write)

    def test_help_list_and_diff_into_a_closed_pipe_end_without_a_traceback(self):
        path = saved(tempfile.mkdtemp(), "s.json", (1.0, 1.5), seed=1)
        for argv in (["--help"], ["list"], ["diff", path, path]):
            with self.subTest(argv[0]):
                read, write = os.pipe()
                os.close(read)
                done = subprocess.run([sys.executable, os.path.join(BENCH, "compare.py"), *argv],
                                      stdout=write, stderr=subprocess.PIPE, text=True,
                                      timeout=HANG)
                os.close(write)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertNotIn("Traceback", done.stderr)


class SignalsAfterTheRounds(unittest.TestCase):
    def test_a_signal_after_the_last_round_still_saves_and_reports_every_round(self):
        folder = tempfile.mkdtemp()
        steps = {"while summarising": "run.summarise = _at(run.summarise, "
                                      "signal.SIGINT)\n",
                 "while saving": "run.save = _at(run.save, signal.SIGTERM)\n"}
        for name, patch in steps.items():
            with self.subTest(name):
                path = os.path.join(folder, name.replace(" ", "-") + ".json")
                done = drive(folder, short_argv(folder, "--json", path), prelude=patch)
                sig = signal.SIGINT if "SIGINT" in patch else signal.SIGTERM
                self.assertEqual(done.returncode, 128 + sig, done.stderr)
                self.assertNotIn("before anything was measured", done.stderr)
                self.assertEqual(results.load(path)["settings"]["rounds"], 20)
                self.assertIn("| Add-Clear", done.stdout)

    def test_a_signal_between_calibration_sessions_reports_the_sessions_saved(self):
        folder = tempfile.mkdtemp()
        # The fourth session is interrupted as it starts: three are whole.
        patch = "run.timed = _at(run.timed, signal.SIGINT, after=3)\n"
        argv = ["calibrate", "--build-root", os.path.join(folder, "root"), "--reference", "a",
                "--builds", "a,b", "--cpu", "none", "--warmup", "0", "--rounds", "20",
                "--layouts", "1", "--no-callgrind", "--sessions", "6"]
        done = drive(folder, argv, prelude=patch)
        self.assertEqual(done.returncode, 130, done.stderr)
        self.assertIn("Calibration over 3 sessions", done.stdout)
        kept = sorted(os.listdir(os.path.join(folder, "root", "calibration")))
        self.assertEqual(kept, [f"session-0{n}.json" for n in (1, 2, 3)])


class AFailingReference(unittest.TestCase):
    def test_a_reference_that_starts_failing_ends_the_session_with_its_rounds_kept(self):
        folder = tempfile.mkdtemp()
        count = os.path.join(folder, "count")
        # Fine for 12 runs, then hangs every time.
        failing = fake_program(folder, "a", f"echo >> {count}\n"
                               f"[ $(wc -l < {count}) -le 12 ] || exec sleep 300\n" + WAITING)
        programs = {"a": failing, "b": fake_program(folder, "b", WAITING)}
        path = os.path.join(folder, "kept.json")
        argv = short_argv(folder, "--json", path, "--timeout", "1", rounds=40)
        done = drive(folder, argv, programs=programs)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("the reference build failed and ended the session", done.stderr)
        doc = results.load(path)
        self.assertEqual(sorted(doc["builds"]), ["a", "b"])
        self.assertEqual(len(doc["builds"]["a"]["means"]["Add-Clear"]), 12)
        self.assertIn("the rounds before are kept", doc["settings"]["stopped_because"])


class OwnOutputs(unittest.TestCase):
    def test_an_output_that_is_another_output_even_through_a_link_is_refused_before_building(
            self):
        folder = tempfile.mkdtemp()
        root = os.path.join(folder, "root")
        os.makedirs(os.path.join(folder, "real"))
        os.symlink(os.path.join(folder, "real"), os.path.join(folder, "link"))
        cases = {
            "the default chart": ["--build-root", root, "--json",
                                  os.path.join(root, "compare.png")],
            "the chart through a linked folder": [
                "--build-root", root, "--json", os.path.join(folder, "real", "x.svg"),
                "--chart", os.path.join(folder, "link", "x.svg")],
        }
        for name, argv in cases.items():
            with self.subTest(name):
                status, out, err = call(["run", "--cpu", "none"] + argv)
                self.assertEqual(status, 2, err)
                self.assertEqual(len(message(err)), 1, err)
                self.assertIn("same file", err)
                self.assertFalse(os.path.exists(os.path.join(root, "run")))

    def test_a_users_folder_as_build_root_or_an_output_among_the_tools_files_is_refused(self):
        folder = tempfile.mkdtemp()
        mine = os.path.join(folder, "mine")
        os.makedirs(os.path.join(mine, "run"))
        with open(os.path.join(mine, "run", "notes.txt"), "w") as f:
            f.write("keep me")
        root = os.path.join(folder, "root")
        cases = {
            "a folder of the user's": (["--build-root", mine], "holds files"),
            "the lock": (["--build-root", root, "--json", os.path.join(root, ".compare.lock")],
                         "build root's own"),
            "a program's place": (["--build-root", root, "--chart",
                                   os.path.join(root, "run", "000", "x.svg")], "no folder"),
            "a build's folder": (["--build-root", root, "--json",
                                  os.path.join(root, "run", "x.json")], "build root's own"),
        }
        buildroot.claim(root)
        os.makedirs(os.path.join(root, "run"))
        for name, (argv, said) in cases.items():
            with self.subTest(name):
                status, out, err = call(["run", "--cpu", "none"] + argv)
                self.assertEqual(status, 2, err)
                self.assertEqual(len(message(err)), 1, err)
                self.assertIn(said, err)
        with open(os.path.join(mine, "run", "notes.txt")) as f:
            self.assertEqual(f.read(), "keep me")

    def test_a_chart_name_with_quotes_backticks_and_backslashes_is_only_a_name(self):
        folder = tempfile.mkdtemp()
        marker = os.path.join(folder, "ran")
        # A name holds no slash, so the command it would run finds the marker's path outside.
        names = ["`touch $MARKER`.svg", "$(touch $MARKER).svg", "back\\slash'q\".svg"]
        argv = short_argv(folder) + [a for n in names
                                     for a in ("--chart", os.path.join(folder, n))]
        done = drive(folder, argv, env=dict(os.environ, MARKER=marker))
        self.assertEqual(done.returncode, 0, done.stderr)
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                self.assertTrue(f.read().rstrip().endswith(b"</svg>"), name)
        self.assertFalse(os.path.exists(marker))


class DamagedSavedFiles(unittest.TestCase):
    def test_a_damaged_file_is_refused_in_one_line_naming_the_file_the_field_and_the_fix(self):
        folder = tempfile.mkdtemp()
        good = saved(folder, "good.json", (1.0, 1.5), seed=1)
        calibrating = ["calibrate", "--build-root", folder, "--profile",
                       os.path.join(folder, "profile.json"), "--from", good,
                       saved(folder, "other.json", (1.0, 1.5), seed=2)]
        # With a good third file it calibrates: a damaged third is what refuses it.
        self.assertEqual(call(calibrating + [saved(folder, "third.json", (1.0, 1.5), seed=3)])[0],
                         0)
        with open(good) as f:
            text = f.read()

        def changed(edit):
            doc = json.loads(text)
            edit(doc)
            return json.dumps(doc)

        def build(doc):
            return doc["builds"]["qt5-x86_64"]

        cases = {
            "a time out of range": (text.replace("e-05", "e999", 1), "holds a time"),
            "a layout that is text": (changed(lambda d: build(d)["runs"]["layout"].__setitem__(
                0, "x")), "runs.layout"),
            "layout pads that are not a list": (changed(lambda d: build(d).__setitem__(
                "layout_pads", "0")), "layout_pads"),
            "a layout beyond the pads": (changed(lambda d: build(d)["runs"]["layout"].__setitem__(
                0, 70)), "beyond"),
            "a build that is a list": (changed(lambda d: d["builds"].__setitem__("x", [])),
                                       "builds.x"),
            "a summary row without its ratio": (changed(lambda d: d["summary"][1].pop("ratio")),
                                                "summary[1].ratio"),
            "very deep nesting": ("[" * 100000 + "]" * 100000, "nested too deeply"),
            # Numbers the figures size their work by, or the report formats.
            "a billion blocks": (changed(lambda d: d["settings"].__setitem__("blocks", 10 ** 9)),
                                 "settings.blocks"),
            "placements per block beyond any session": (changed(
                lambda d: build(d).__setitem__("placements_per_block", 10 ** 9)),
                "placements_per_block"),
            "a slow factor that is text": (changed(
                lambda d: d["state"].__setitem__("slow_factor", "fast")), "state.slow_factor"),
            "a load average that is text": (changed(
                lambda d: d["machine"].__setitem__("load_average", "high")),
                "machine.load_average"),
            # Over the bound, which is set here between the good files and it.
            "a file larger than any session": (" " * (3 * len(text)), "too large"),
            "bytes that are not UTF-8": (b"\xff\xfe{}", "not UTF-8"),
        }
        for name, (content, named) in cases.items():
            with self.subTest(name):
                path = os.path.join(folder, name.replace(" ", "-") + ".json")
                with open(path, "wb") as f:
                    f.write(content if isinstance(content, bytes) else content.encode())
                bound = (mock.patch.object(jsonfile, "MAX_BYTES", 2 * len(text))
                         if name == "a file larger than any session" else contextlib.nullcontext())
                for argv in (["diff", path, good], calibrating + [path]):
                    with bound:
                        status, out, err = call(argv)
                    self.assertEqual(status, 1, err)
                    self.assertNotIn("Traceback", err)
                    self.assertEqual(len(message(err)), 1, err)
                    self.assertIn(named, err)
                    self.assertIn(path, err)
                    self.assertIn(validation.REMAKE, err)

    def test_calibrate_from_one_file_named_three_times_is_refused(self):
        folder = tempfile.mkdtemp()
        path = saved(folder, "one.json", (1.0, 1.5), seed=1)
        os.symlink(path, os.path.join(folder, "again.json"))
        status, out, err = call(["calibrate", "--from", path, path,
                                 os.path.join(folder, "again.json"), "--build-root", folder])
        self.assertEqual(status, 2, err)
        self.assertIn("more than once", message(err)[0])


class DegenerateRuns(unittest.TestCase):
    def test_constant_runs_give_no_warning_and_no_difference(self):
        # Every run alike: no spread, no slow run, every block fast.
        rows = analysis.workload_rows("Add-Clear", {key: samples.Runs.of([2e-5] * 40)
                                                    for key in ("a", "b")}, "a")
        for row in rows:
            with self.subTest(row.build):
                self.assertEqual(row.warnings, [])
                self.assertEqual((row.blocks, row.slow_blocks), (defaults.BLOCKS, 0))
        compared = rows[1]
        self.assertEqual((compared.ratio, compared.ci_low, compared.ci_high, compared.verdict),
                         (1.0, 1.0, 1.0, "no significant difference"))


if __name__ == "__main__":
    unittest.main()
