"""bisect --resume: the steps go on timed with the session options the
bisection started with, every step read back is judged again from its
session, a file whose steps, untimed commits or settings are not what its
sessions and range give is refused in one line, and so is anything but a
regular file."""

import copy
import json
import os
import signal
import unittest
from unittest import mock

from qlistcompare.files import bisections, store
from tests.test_bisect import Bisecting, History


class Resumed(Bisecting, unittest.TestCase):
    def test_the_steps_go_on_timed_with_the_options_it_started_with(self):
        default = os.path.join(self.folder, "default.sqlite")
        with mock.patch.dict(os.environ, {store.VARIABLE: default}):
            self.bisect(History(self.folder, slow_from=4, stop_at=3), "--seed", "11")
            status, text, doc = self.bisect(History(self.folder, slow_from=4), "--cpu", "none",
                                            "--no-callgrind", resume=True, session=False)
        self.assertEqual(status, 0, text)
        self.assertEqual({s["rounds"] for s in doc["steps"]}, {40})
        self.assertEqual({s["session"]["settings"]["layouts"] for s in doc["steps"]}, {1})
        self.assertEqual([s["session"]["settings"]["seed"] for s in doc["steps"]],
                         [12, 13, 14])
        self.assertFalse(os.path.exists(default))
        said = [line for line in text.splitlines() if "go on timed as it started" in line]
        self.assertEqual(len(said), 1, text)
        for words in ["--rounds 40 (not --rounds as by default)", "--placements 1 (not "
                      "--placements 8)", "--no-store (not each session kept in the store)"]:
            self.assertIn(words, said[0])


def edited(change):
    """A bisection's document changed by `change(doc, steps, untimed)`."""
    def edit(doc):
        change(doc, doc["steps"], {e["position"]: e for e in doc["untimed"]})
        return doc
    return edit


def no_change(step):
    """The ends' session edited to say nothing moved."""
    for found in step["ratios"]["ends"].values():
        found["verdict"] = "no significant difference"
    step["decision"] = "no change"


def setting(name, value):
    return edited(lambda d, s, u: d["settings"].__setitem__(name, value))


# Each way a saved bisection can be damaged, and what the one line says.
DAMAGE = [
    ("a candidate's decision", edited(lambda d, s, u: s[1].update(decision="bad")),
     "step 2's figures or decision are not what its session says"),
    ("the ends' verdicts", edited(lambda d, s, u: no_change(s[0])),
     "step 1's figures or decision"),
    ("a ratio's interval", edited(lambda d, s, u: s[1]["ratios"]["to_low"].update(high=9.0)),
     "step 2's figures or decision"),
    ("no ratios", edited(lambda d, s, u: s[1].pop("ratios")), "step 2's ratios are not ratios"),
    ("no level", edited(lambda d, s, u: s[1].pop("level")), "step 2's level is not a share"),
    ("a ratio below 0", edited(lambda d, s, u: s[1]["ratios"]["to_high"].update(ratio=-1.0)),
     "step 2's ratios are not ratios"),
    ("a step's error", edited(lambda d, s, u: s[1].update(error=0.02)),
     "step 2's error is not its share of the error rate"),
    ("an error that is no number", edited(lambda d, s, u: s[1].update(error="0.01")),
     "step 2's error is not a share"),
    ("the error rate", setting("error_rate", 0.1), "step 1's error is not its share"),
    ("an error rate over a half", setting("error_rate", 0.9), "error rate is not a share"),
    ("a step's keys", edited(lambda d, s, u: s[1].update(keys=[s[1]["keys"][i]
                                                               for i in (0, 2, 1)])),
     "step 2's builds are not those of its commits"),
    ("another step's session", edited(lambda d, s, u: s[1].update(session=s[0]["session"])),
     "step 2's builds are not those of its session"),
    ("a session of another reference", edited(lambda d, s, u: s[1]["session"].update(
        reference=s[1]["keys"][1])), "step 2's builds are not those of its session"),
    ("a session not whole", edited(lambda d, s, u: s[1]["session"].update(schema_version=99)),
     "step 2's session"),
    ("a twin's decision", edited(lambda d, s, u: u[4].update(decision="bad")),
     "not as its twin"),
    ("a skipped commit decided", edited(lambda d, s, u: u[5].update(decision="good")),
     "untimed entry"),
    ("a step's number", edited(lambda d, s, u: s[1].update(number=5)), "numbered in turn"),
    ("a commit that is no hash", edited(lambda d, s, u: d["commits"][0].update(
        commit="--output=x")), "range of commits"),
    ("a step's commits", edited(lambda d, s, u: s[1].update(positions=[0, 2, 6])),
     "step 2 times commits outside the range"),
    ("the session options", edited(lambda d, s, u: d["settings"]["session"].update(
        rounds="40; true")), "session options"),
    ("a checkout's path", setting("qt_source", "-C/elsewhere"), "qtbase checkout"),
]


class Damaged(Bisecting, unittest.TestCase):
    def test_a_damaged_file_is_refused_in_one_line_and_nothing_timed(self):
        # 3 timed and good, 4 the program of 3, 5 not built: each kind of entry.
        status, text, saved = self.bisect(History(self.folder, slow_from=4, twins={4: 3},
                                                  broken={5}))
        self.assertEqual(status, 0, text)
        for name, damage, words in DAMAGE:
            with self.subTest(name):
                with open(self.json, "w") as f:
                    json.dump(damage(copy.deepcopy(saved)), f)
                catalogue = History(self.folder, slow_from=4)
                status, text, _ = self.bisect(catalogue, resume=True)
                self.assertEqual(status, 1, text)
                self.assertEqual(len(text.strip().splitlines()), 1, text)
                self.assertIn(words, text)
                self.assertEqual(catalogue.timed, [])

    def test_anything_but_a_regular_file_is_refused_without_reading_it(self):
        fifo = os.path.join(self.folder, "fifo")
        os.mkfifo(fifo)
        # A read that blocks fails the test rather than hanging it.
        previous = signal.signal(signal.SIGALRM, lambda *_: self.fail("blocked on a read"))
        self.addCleanup(signal.signal, signal.SIGALRM, previous)
        signal.alarm(30)
        self.addCleanup(signal.alarm, 0)
        for path in (fifo, self.folder, os.devnull):
            with self.subTest(path):
                self.json = path
                # As a bad option is refused: status 2.
                with self.assertRaises(SystemExit) as refused:
                    self.bisect(History(self.folder, slow_from=4), resume=True)
                self.assertEqual(refused.exception.code, 2)
        with self.assertRaisesRegex(bisections.BisectionError, "not a regular file"):
            bisections.load(fifo)


if __name__ == "__main__":
    unittest.main()
