"""The walk of a bisection, where one slip would name a wrong commit or
lose a step: a recorded step reused only for its own ends, unreadable
programs never taken as one, an unclear step timed again and the culprit's
ratio from the last session of both, the workload that moved most, the
store offered every step, a seed of each step's own; a bad revision is a
bad command line; a merge found names the side it brought in."""

import json
import os
import shlex
import shutil
import subprocess
import tempfile
import unittest
from unittest import mock

from qlistcompare import cli, workspace
from qlistcompare.commands.bisect import sides, steps, walk
from qlistcompare.texts import bisect_report
from tests.test_bisect import COMMITS, Bisecting, History


class Walk(Bisecting, unittest.TestCase):
    def line(self, doc):
        return [doc["good"]] + [c["commit"] for c in doc["commits"]]

    def test_a_recorded_step_is_reused_only_for_the_ends_it_timed(self):
        # 3 did not build, so 4 was timed beside 2; once 3 builds, 4 stands
        # beside 3 and must be timed again.
        status, text, before = self.bisect(History(self.folder, slow_from=4, broken={3}))
        self.assertEqual([s["positions"] for s in before["steps"]],
                         [[0, 6], [0, 2, 6], [2, 4, 6]])
        with open(self.json, "w") as f:
            json.dump(dict(before, untimed=[]), f)
        status, text, doc = self.bisect(History(self.folder, slow_from=4), resume=True)
        self.assertEqual(status, 0, text)
        self.assertEqual([s["positions"] for s in doc["steps"]], [[0, 6], [0, 3, 6], [3, 4, 6]])
        # The ends' session read back; 4's timed anew beside its own ends.
        self.assertEqual(doc["steps"][0]["session"], before["steps"][0]["session"])
        self.assertNotEqual(doc["steps"][2]["session"]["settings"]["seed"],
                            before["steps"][2]["session"]["settings"]["seed"])

    def test_programs_that_cannot_be_read_are_not_taken_for_one(self):
        with mock.patch.object(walk, "program_hash", return_value=None):
            status, text, doc = self.bisect(History(self.folder, slow_from=4))
        self.assertEqual(status, 0, text)
        self.assertEqual((doc["untimed"], [s["candidate"] for s in doc["steps"]]),
                         ([], [None, 3, 4]))

    def unclear_first(self):
        """A bisection whose first session of 4 could not tell."""
        judged, told = steps.judged, []

        def unclear_once(candidate, *more):
            found = judged(candidate, *more)
            if candidate == 4 and not told:
                told.append(candidate)
                found["decision"] = "unclear"
            return found

        with mock.patch.object(steps, "judged", unclear_once):
            return self.bisect(History(self.folder, slow_from=4))

    def test_a_step_that_could_not_tell_is_timed_again_with_twice_the_rounds(self):
        status, text, doc = self.unclear_first()
        self.assertEqual(status, 0, text)
        self.assertEqual([(s["candidate"], s["attempt"], s["rounds"]) for s in doc["steps"]],
                         [(None, 0, 40), (3, 0, 40), (4, 0, 40), (4, 1, 80)])
        self.assertEqual(doc["culprit"]["commit"], self.line(doc)[4])

    def test_the_culprits_ratio_is_from_the_last_session_that_timed_both(self):
        _, _, doc = self.unclear_first()
        self.assertEqual((doc["culprit"]["step"], doc["culprit"]["positions"]), (4, [3, 4]))

    def test_the_workload_bisected_is_the_one_that_moved_most(self):
        moves = {0: 1.02, 1: 1.06, 2: 1.03}
        status, text, doc = self.bisect(History(self.folder, slow_from=4, moves=moves))
        self.assertEqual(status, 0, text)
        self.assertEqual(doc["workload"], "Add-Sort1-Clear")

    def test_after_a_store_fails_every_later_step_is_still_offered_to_it(self):
        with mock.patch.object(workspace, "keep_in_store",
                               side_effect=[False] + [True] * 9) as kept:
            status, text, doc = self.bisect(History(self.folder, slow_from=4))
        self.assertEqual(status, 1, text)
        self.assertEqual(kept.call_count, len(doc["steps"]))

    def test_each_step_is_timed_with_a_seed_of_its_own(self):
        for more in [("--seed", "5"), ()]:
            with self.subTest(more):
                if os.path.exists(self.json):
                    os.remove(self.json)
                _, _, doc = self.bisect(History(self.folder, slow_from=4), *more)
                seeds = [s["session"]["settings"]["seed"] for s in doc["steps"]]
                self.assertEqual(len(set(seeds)), len(seeds))
                if more:
                    self.assertEqual(seeds, [6, 7, 8])

    def test_a_revision_that_names_no_commit_is_a_bad_command_line(self):
        for good, bad in [("no-such-revision", "HEAD"), ("HEAD", f"HEAD~{COMMITS}")]:
            with self.subTest(good=good, bad=bad), mock.patch("sys.stderr"):
                status = cli.main(["bisect", good, bad, "--json", self.json, "--no-store",
                                   "--build-root", os.path.join(self.folder, "root")],
                                  History(self.folder, slow_from=4))
                self.assertEqual(status, 2)

    def test_a_merge_found_is_reported_with_its_side_and_the_command_to_bisect_it(self):
        merge = {"parents": ["a" * 40, "b" * 40], "base": "c" * 40, "side": 2,
                 "range": f"{'a' * 40}..{'b' * 40}", "command": "compare.py bisect c b"}
        with mock.patch.object(sides, "merge_of", return_value=merge) as asked:
            status, text, doc = self.bisect(History(self.folder, slow_from=4))
        self.assertEqual(status, 0, text)
        self.assertEqual(asked.call_args.args[0], doc["culprit"]["commit"])
        self.assertEqual(doc["culprit"]["merge"], merge)
        self.assertIn(f"the 2 commits of {'a' * 12}..{'b' * 12} (its second parent's side)",
                      text)
        self.assertIn("    compare.py bisect c b\n", text)


class Sides(unittest.TestCase):
    def setUp(self):
        self.folder = os.path.join(tempfile.mkdtemp(), "a checkout; with spaces")
        self.addCleanup(shutil.rmtree, os.path.dirname(self.folder))
        os.makedirs(self.folder)

    def git(self, *args):
        return subprocess.run(["git", "-C", self.folder, "-c", "user.name=t",
                               "-c", "user.email=t@t", *args], check=True, text=True,
                              stdout=subprocess.PIPE).stdout.strip()

    def test_a_merge_names_its_second_parents_side_and_a_quoted_command(self):
        self.git("init", "-q", "-b", "main")
        self.git("commit", "-q", "--allow-empty", "-m", "base")
        base = self.git("rev-parse", "HEAD")
        self.git("checkout", "-q", "-b", "side")
        for n in range(2):
            self.git("commit", "-q", "--allow-empty", "-m", f"side {n}")
        second = self.git("rev-parse", "HEAD")
        self.git("checkout", "-q", "main")
        self.git("commit", "-q", "--allow-empty", "-m", "main")
        first = self.git("rev-parse", "HEAD")
        self.git("merge", "-q", "--no-ff", "-m", "merge", "side")
        merge = sides.merge_of(self.git("rev-parse", "HEAD"), self.folder, workload="Add-Clear")
        self.assertEqual((merge["parents"], merge["base"], merge["side"], merge["range"]),
                         ([first, second], base, 2, f"{first}..{second}"))
        self.assertEqual(shlex.split(merge["command"]),
                         ["compare.py", "bisect", base, second, "--qt-source", self.folder,
                          "--workload", "Add-Clear"])
        self.assertIn(shlex.quote(self.folder), bisect_report.merge_lines(merge)[1])
        # Not a merge; and what is not a hash never reaches git.
        self.assertIsNone(sides.merge_of(first, self.folder))
        with mock.patch.object(sides, "git_at") as git:
            self.assertIsNone(sides.merge_of("--output=x", self.folder))
        git.assert_not_called()


if __name__ == "__main__":
    unittest.main()
