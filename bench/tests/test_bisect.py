"""bisect: the error budget, which commit is timed next, what a step
decides, the range git gives, and whole bisections of stand-in builds over
this tree's last commits: found, no change, untimed commits, a commit that
does not build, and a bisection stopped and resumed."""

import contextlib
import io
import itertools
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import types
import unittest
from unittest import mock

from qlistcompare import cli
from qlistcompare.building import choice, revisions
from qlistcompare.figures import bisection, stats
from qlistcompare.files import bisections, store
from qlistcompare.model import workloads
from qlistcompare.processes.signals import Interrupted
from qlistcompare.texts import bisect_report
from tests import test_qtsource
from tests.helpers import (LINES, StandIns, default_signals, fake_program, printing, stand_in,
                           started_pids, still_running)


class Budget(unittest.TestCase):
    def test_the_decisions_together_never_pass_the_error_rate(self):
        for planned, count in [(6, 1), (6, 6), (6, 7), (6, 30), (1, 5)]:
            errors = bisection.decision_errors(planned, count, 0.05)
            self.assertLess(sum(errors), 0.05, (planned, count))
            self.assertEqual(len(errors), count)
        # Planned decisions share it equally; one over the plan takes half a share.
        self.assertEqual(bisection.decision_errors(6, 7, 0.07), [0.01] * 6 + [0.005])
        self.assertEqual(bisection.planned_decisions(32), 6)
        self.assertEqual(bisection.planned_decisions(33), 7)

    def test_levels_are_said_rounded_down_as_an_at_least_is(self):
        for level, said in [(0.992857, "99.2"), (0.957142, "95.7"), (0.99, "99"),
                            (0.9996, "99.9")]:
            self.assertEqual(bisect_report.percent(level), said)

    def test_the_next_candidate_is_the_middle_one_not_excluded(self):
        for low, high, excluded, want in [(0, 32, (), 16), (0, 3, (), 1), (16, 32, {24}, 23),
                                          (4, 6, {5}, None), (4, 5, (), None)]:
            self.assertEqual(bisection.next_candidate(low, high, excluded), want)

    def test_a_step_decides_by_which_end_its_candidate_resembles(self):
        same, slower, faster = (stats.Comparison(r, lo, hi, None, stats.verdict(lo, hi), 20)
                                for r, lo, hi in [(1.0, 0.99, 1.01), (1.03, 1.02, 1.04),
                                                  (0.97, 0.96, 0.98)])
        for to_low, to_high, want in [(same, faster, "good"), (slower, same, "bad"),
                                      (same, same, "unclear"), (slower, faster, "between"),
                                      (slower, slower, "unlike either")]:
            self.assertEqual(bisection.decision_of(to_low, to_high), want)


class Range(unittest.TestCase):
    def test_the_first_parent_commits_after_good_up_to_bad_oldest_first(self):
        good, line = revisions.first_parent_range("HEAD~3", "HEAD")
        self.assertEqual(good, revisions.revision_commit("HEAD~3"))
        self.assertEqual([c for c, _ in line],
                         [revisions.revision_commit(f"HEAD~{n}") for n in (2, 1, 0)])
        for good, bad, words in [("HEAD", "HEAD~2", "not an earlier commit"),
                                 ("HEAD", "HEAD", "not an earlier commit"),
                                 ("--output=x", "HEAD", "is not a commit"),
                                 ("HEAD~1", "no-such-revision", "is not a commit")]:
            with self.assertRaisesRegex(revisions.RevisionError, words):
                revisions.first_parent_range(good, bad)

    def test_a_checkout_elsewhere_is_read_as_its_own(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        git = ["git", "-C", folder, "-c", "user.name=t", "-c", "user.email=t@t"]
        subprocess.run(git + ["init", "-q"], check=True)
        for number in range(3):
            subprocess.run(git + ["commit", "-q", "--allow-empty", "-m", f"c{number}"],
                           check=True)
        _, line = revisions.first_parent_range("HEAD~1", "HEAD", folder)
        self.assertEqual([s for _, s in line], ["c2"])


# The last commits of this tree stand for a history: a stand-in program per
# commit, Add-Sort2-Clear 3 % slower from SLOW_FROM on.
COMMITS = 6


def times(slower, moves=None):
    """The program's lines, where `slower` with each workload ({index: factor}
    of `moves`, default Add-Sort2-Clear 3 %) slower."""
    lines = list(LINES)
    for index, factor in ((moves or {2: 1.03}).items() if slower else ()):
        label, value = lines[index].rsplit(" ", 1)
        lines[index] = f"{label} {float(value) * factor:g}"
    return lines


def jittered(text_lines):
    """The lines, each time up to 0.4 % longer at random, drawn afresh by each run."""
    prints = "; ".join(f'printf "{label} %.9g\\r\\n", {value} * (1 + 0.004 * rand())'
                       for label, value in (line.rsplit(" ", 1) for line in text_lines))
    return f"awk -v seed=$$ 'BEGIN {{ srand(seed); {prints} }}'\n"


class History(StandIns):
    """Builds of this tree's last commits: each a stand-in whose program is
    its own unless `twins` gives it another's ({position: that position}),
    slower from `slow_from` on, and not built where `broken`; `noisy`, each
    run's times drawn afresh (`jittered`), so that an interval has a width."""

    def __init__(self, folder, slow_from, twins=None, broken=(), stop_at=None, pids=None,
                 moves=None, noisy=False):
        _, line = revisions.first_parent_range(f"HEAD~{COMMITS}", "HEAD")
        self.positions = {revisions.revision_commit(f"HEAD~{COMMITS}")[:12]: 0}
        self.positions.update({c[:12]: n for n, (c, _) in enumerate(line, 1)})
        self.folder, self.slow_from = folder, slow_from
        self.twins, self.broken, self.stop_at = twins or {}, set(broken), stop_at
        self.moves = moves
        # Each run notes its pid here: what must not outlive the tool.
        self.noting = f"echo $$ >> {pids}\n" if pids else ""
        self.timed = []
        self.printing = jittered if noisy else printing
        super().__init__({})

    def candidates(self, qt_prefixes, probe=True):
        return [stand_in("qt6-x86_64", "/bin/true")], set()

    def make(self, chosen, settings, say):
        built, skipped = [], {}
        for build in chosen:
            position = self.positions[build.axes.rev]
            if position in self.broken:
                skipped[build.key] = "does not compile"
                continue
            own = self.twins.get(position, position)
            program = fake_program(self.folder, f"p{own}", self.noting + self.printing(times(
                own >= self.slow_from, self.moves)) + f"exec sleep 60 # {own}\n")
            build.program = program
            build.placements = [{"pad": 0, "program": program}]
            built.append(build)
        return built, skipped

    def placed(self, build, pads, settings):
        position = self.positions[build.axes.rev]
        self.timed.append(position)
        if self.stop_at is not None and len(set(self.timed)) > self.stop_at:
            raise Interrupted(signal.SIGTERM)
        return {pad: build.program for pad in pads}, None


class Bisecting:
    """Bisections of a History in a folder of their own: the status, what was
    said (standard output, then standard error) and the file saved."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.json = os.path.join(self.folder, "bisect.json")

    def bisect(self, catalogue, *more, resume=False, session=True):
        argv = ["bisect", *(["--resume", self.json] if resume else
                            [f"HEAD~{COMMITS}", "HEAD", "--json", self.json]),
                *(["--rounds", "40", "--placements", "1", "--cpu", "none", "--no-callgrind"]
                  if session else []),
                "--build-root", os.path.join(self.folder, "root"), "-q", *more,
                *([] if "--store" in more or not session else ["--no-store"])]
        # Streams that are no terminal, as in a pipe: the report is as wide
        # wherever the tests run.
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = cli.main(argv, catalogue)
        text = out.getvalue() + err.getvalue()
        doc = None
        if os.path.exists(self.json):
            with open(self.json) as f:
                doc = json.load(f)
        return status, text, doc


class Bisections(Bisecting, unittest.TestCase):
    def test_the_commit_that_made_it_slower_is_named_with_its_ratio_and_the_steps(self):
        catalogue = History(self.folder, slow_from=4)
        kept = os.path.join(self.folder, "kept.sqlite")
        page = os.path.join(self.folder, "bisect.html")
        status, text, doc = self.bisect(catalogue, "--store", kept, "--html", page)
        self.assertEqual(status, 0, text)
        line = [c["commit"] for c in doc["commits"]]
        self.assertEqual(doc["culprit"]["commit"], line[3])
        self.assertEqual(doc["culprit"]["parent"], line[2])
        self.assertEqual(doc["workload"], "Add-Sort2-Clear")
        self.assertAlmostEqual(doc["culprit"]["ratio"]["ratio"], 1.03, places=3)
        # The ends, then halvings: each step beside the two ends still open.
        self.assertEqual([s["candidate"] for s in doc["steps"]], [None, 3, 4][:len(doc["steps"])])
        self.assertTrue(all(len(s["keys"]) == 3 for s in doc["steps"][1:]))
        self.assertIn(f"First slower commit: {line[3][:12]} (4 of 6)", text)
        self.assertIn("each of 3 decisions at", text)
        self.assertEqual(text.count("with that commit's own build scripts"), 1)
        self.assertGreaterEqual(doc["confidence"], 0.95)
        self.assertEqual(bisections.load(self.json)["culprit"]["commit"], line[3])
        # Each step's session is in the store too, and the page draws the range.
        with store.open_store(kept) as opened:
            self.assertEqual(len(list(opened.documents())), len(doc["steps"]))
            self.assertEqual({r["kind"] for r in opened.rows()}, {"bisect"})
        with open(page) as f:
            self.assertIn("<svg", f.read())

    def test_each_decision_is_judged_at_the_level_of_its_own_share(self):
        status, text, doc = self.bisect(History(self.folder, slow_from=4, noisy=True))
        self.assertEqual((status, doc["culprit"]["commit"]), (0, doc["commits"][3]["commit"]),
                         text)
        steps = doc["steps"]
        errors = bisection.decision_errors(bisection.planned_decisions(COMMITS), len(steps),
                                           0.05)
        self.assertEqual([s["error"] for s in steps], errors)
        # The ends' share of the error is divided among the workloads that may be chosen.
        self.assertAlmostEqual(steps[0]["level"], 1 - errors[0] / len(workloads.NAMES))
        for step in steps[1:]:
            with self.subTest(step=step["number"]):
                self.assertAlmostEqual(step["level"], 1 - step["error"])
                good, candidate, bad = step["keys"]
                for side, end in (("to_low", good), ("to_high", bad)):
                    found = bisection.compare(step["session"], candidate, end, doc["workload"],
                                              1 - step["error"])
                    saved = step["ratios"][side]
                    self.assertLess(saved["low"], saved["high"])
                    self.assertAlmostEqual(saved["low"], found.low)
                    self.assertAlmostEqual(saved["high"], found.high)

    def test_ends_alike_say_no_change_and_what_could_have_been_seen(self):
        status, text, doc = self.bisect(History(self.folder, slow_from=COMMITS + 1))
        self.assertEqual((status, doc["outcome"], len(doc["steps"])), (0, "no change", 1))
        self.assertIn("No change between GOOD", text)
        self.assertIn("would have been seen", text)
        self.assertEqual(doc["culprit"], None)
        # Ends of one program, byte for byte, are not even timed.
        os.remove(self.json)
        status, text, doc = self.bisect(History(self.folder, slow_from=COMMITS + 1,
                                                twins={COMMITS: 0}))
        self.assertEqual((status, doc["outcome"], doc["steps"]), (0, "no change", []))
        self.assertIn("they build the same program", text)

    def test_a_twin_of_an_end_is_not_timed_and_a_broken_commit_is_skipped(self):
        # 3 is timed and good; 4 is 3's program again, so good untimed; 5 does
        # not build, which leaves 5 and 6 untold apart.
        catalogue = History(self.folder, slow_from=4, twins={4: 3}, broken={5})
        status, text, doc = self.bisect(catalogue)
        self.assertEqual(status, 0, text)
        line = [c["commit"] for c in doc["commits"]]
        untimed = {e["position"]: e for e in doc["untimed"]}
        self.assertEqual((untimed[4]["decision"], untimed[4]["same_as"]), ("good", line[2]))
        self.assertEqual(untimed[5]["skipped"], "does not compile")
        self.assertEqual((doc["culprit"]["commit"], doc["culprit"]["unbuilt"]),
                         (line[5], [line[4]]))
        self.assertEqual([s["candidate"] for s in doc["steps"]], [None, 3])
        self.assertIn("the same program, byte for byte", text)
        self.assertIn(f"{line[4][:12]} (not built)", text)
        # The ratio of 6 to 4, the program of 3: from the session of 3 beside 6.
        self.assertEqual((doc["culprit"]["positions"], doc["culprit"]["step"]), ([3, 6], 2))
        # A bisection's file is its steps' sessions to the store.
        kept = os.path.join(self.folder, "imported.sqlite")
        with contextlib.redirect_stderr(io.StringIO()):
            self.assertEqual(cli.main(["store", "import", self.json, "--store", kept]), 0)
        with store.open_store(kept) as opened:
            self.assertEqual(len(list(opened.documents())), len(doc["steps"]))

    def test_ends_timed_over_too_few_blocks_decide_nothing(self):
        # A clock a second on at each reading: a budget of 9 s stops each
        # session after 9 of its 40 rounds, 5 of its 20 blocks.
        ticks = itertools.count()
        clock = types.SimpleNamespace(monotonic=lambda: next(ticks), sleep=time.sleep)
        with mock.patch("qlistcompare.measuring.session.time", clock):
            status, text, doc = self.bisect(History(self.folder, slow_from=4),
                                            "--max-seconds", "9")
        self.assertEqual((status, doc["outcome"], len(doc["steps"])), (1, "undecided", 1))
        self.assertEqual(doc["steps"][0]["decision"], bisection.UNCLEAR)
        self.assertEqual({r["verdict"] for r in doc["steps"][0]["ratios"]["ends"].values()},
                         {stats.NOT_ENOUGH})
        self.assertIn("Could not tell GOOD", text)

    def test_a_stopped_bisection_goes_on_from_its_file_measuring_nothing_twice(self):
        catalogue = History(self.folder, slow_from=4, stop_at=3)
        status, text, doc = self.bisect(catalogue)
        self.assertNotEqual(status, 0)
        done = len(doc["steps"])
        self.assertGreaterEqual(done, 1)
        again = History(self.folder, slow_from=4)
        status, text, doc = self.bisect(again, resume=True)
        self.assertEqual(status, 0, text)
        self.assertEqual(doc["culprit"]["commit"], doc["commits"][3]["commit"])
        self.assertEqual(len(doc["steps"]), len({s["number"] for s in doc["steps"]}))
        # The candidates timed before were not timed again.
        before = {s["candidate"] for s in doc["steps"][:done]}
        later = {again.positions[k.split("@")[1]] for s in doc["steps"][done:]
                 for k in s["keys"][1:2]}
        self.assertFalse(before & later - {None})

    def test_a_signal_mid_step_keeps_the_steps_saved_and_leaves_no_process(self):
        pids = os.path.join(self.folder, "pids")
        bench = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        script = ("import sys\nfrom qlistcompare import cli\n"
                  "from tests.test_bisect import History\n"
                  f"sys.exit(cli.main(sys.argv[1:], History({self.folder!r}, 4, pids={pids!r})))")
        process = subprocess.Popen(
            [sys.executable, "-c", script, "bisect", f"HEAD~{COMMITS}", "HEAD", "--json",
             self.json, "--rounds", "1000", "--placements", "1", "--cpu", "none",
             "--no-callgrind", "--no-store", "--build-root", os.path.join(self.folder, "root"),
             "-q"], cwd=bench, preexec_fn=default_signals, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True)
        # Into the second step: the first saved, and runs past its 2 x 1003.
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and process.poll() is None:
            if os.path.exists(self.json) and len(started_pids(pids)) > 2 * 1003 + 30:
                break
            time.sleep(0.01)
        process.send_signal(signal.SIGTERM)
        _, err = process.communicate(timeout=120)
        self.assertEqual(process.returncode, 128 + signal.SIGTERM, err)
        self.assertIn(f"go on with compare.py bisect --resume {self.json}", err)
        # The step cut short is kept with the rounds it ran, as a session is.
        steps = bisections.load(self.json)["steps"]
        self.assertEqual([s["session"]["settings"]["interrupted"] for s in steps],
                         [None, "SIGTERM"])
        self.assertIn("cut short by SIGTERM", err)
        self.assertEqual(still_running(started_pids(pids)), [])

    def test_a_file_that_is_not_a_whole_bisection_is_refused(self):
        for content, words in [({"kind": "other"}, "not a bisection"),
                               ({"kind": bisections.KIND, "schema_version": 1, "good": "x"},
                                "good end is not a commit")]:
            with open(self.json, "w") as f:
                json.dump(content, f)
            status, text, _ = self.bisect(History(self.folder, slow_from=4), resume=True)
            self.assertEqual(status, 1)


@unittest.skipIf(shutil.which("cmake") is None or shutil.which("ninja") is None
                 or shutil.which("patch") is None, "needs cmake, ninja and patch")
class QtHistory(unittest.TestCase):
    """Qt's own commits: a stand-in qtbase (test_qtsource's) in git, QtCore
    built from each commit by the real build and cached, the program a
    stand-in whose time follows the growth.cpp of the Qt it is built against."""

    class Catalogue(choice.Catalogue):
        def __init__(self, folder):
            self.folder = folder

        def candidates(self, qt_prefixes, probe=True):
            return [], set()

        def make(self, chosen, settings, say):
            choice.qt_from_source([b for b in chosen if not b.skip_reason], settings.jobs, say)
            built, skipped = [], {}
            for build in chosen:
                if build.skip_reason:
                    skipped[build.key] = build.skip_reason
                    continue
                with open(os.path.join(build.qt_prefix, "share", "growth.cpp")) as f:
                    slower = "bytes + 256" in f.read()
                build.program = fake_program(self.folder, build.key.replace(":", "_"), printing(
                    times(slower)) + f"exec sleep 60 # {build.key}\n")
                build.placements = [{"pad": 0, "program": build.program}]
                built.append(build)
            return built, skipped

        def placed(self, build, pads, settings):
            return {pad: build.program for pad in pads}, None

    def test_the_qt_commit_that_made_it_slower_is_named(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        cache = mock.patch.dict(os.environ, {"XDG_CACHE_HOME": os.path.join(folder, "cache")})
        cache.start()
        self.addCleanup(cache.stop)
        qtbase = os.path.join(folder, "qtbase")
        test_qtsource.write(qtbase, test_qtsource.STAND_IN)
        test_qtsource.git(qtbase, "init", "-q")
        for number, change in enumerate(["base", "neutral", "growth", "neutral"]):
            if change == "neutral":
                test_qtsource.write(qtbase, {"README": f"{number}\n"})
            elif change == "growth":
                test_qtsource.write(qtbase, {"src/corelib/growth.cpp": test_qtsource.STAND_IN[
                    "src/corelib/growth.cpp"].replace("bytes * 2", "bytes + 256")})
            test_qtsource.git(qtbase, "add", "-A")
            test_qtsource.git(qtbase, "commit", "-q", "-m", f"{change} {number}")
        out = os.path.join(folder, "bisect.json")
        argv = ["bisect", "HEAD~3", "HEAD", "--qt-source", qtbase, "--json", out,
                "--rounds", "40", "--placements", "1", "--cpu", "none", "--no-callgrind",
                "--build-root", os.path.join(folder, "root"), "-q", "--jobs", "2", "--no-store"]
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed), contextlib.redirect_stderr(io.StringIO()):
            status = cli.main(argv, self.Catalogue(folder))
        text = printed.getvalue()
        self.assertEqual(status, 0, text)
        doc = bisections.load(out)
        self.assertEqual(doc["culprit"]["commit"], doc["commits"][1]["commit"])
        self.assertEqual(doc["settings"]["qt_source"], qtbase)
        self.assertIn("'growth 2'", text)
        self.assertTrue(all(k.startswith("qt6src-qtbase:") for s in doc["steps"]
                            for k in s["keys"]))
