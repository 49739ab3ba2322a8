"""bisect keeps every step it times: a new bisection never replaces another's
file, its own is claimed before anything is timed, a save refused or failed
is rescued to a file of its own, and the last line says where the steps
really are."""

import contextlib
import errno
import json
import os
import unittest
from unittest import mock

from qlistcompare.building import lock
from qlistcompare.files import bisections, outputs, results
from tests.test_bisect import Bisecting, History


class Hooked(History):
    """A History that calls `hook(positions)` as each session places its builds."""

    def __init__(self, folder, hook, **more):
        super().__init__(folder, 4, **more)
        self.hook, self.placing = hook, []

    def placed(self, build, pads, settings):
        self.placing.append(self.positions[build.axes.rev])
        self.hook(self.placing)
        return super().placed(build, pads, settings)


class Saves(Bisecting, unittest.TestCase):
    def setUp(self):
        super().setUp()
        state = mock.patch.dict(os.environ,
                                {"XDG_STATE_HOME": os.path.join(self.folder, "state")})
        state.start()
        self.addCleanup(state.stop)

    def content(self):
        with open(self.json) as f:
            return f.read()

    def rescued(self):
        folder = results.rescue_folder()
        found = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
        return [os.path.join(folder, name) for name in found]

    def test_a_new_bisection_leaves_the_file_of_another_and_says_to_resume_it(self):
        status, text, _ = self.bisect(History(self.folder, slow_from=4, stop_at=3))
        self.assertIn("--resume", text)
        stopped = self.content()
        for more in [(), ("--force",)]:
            catalogue = History(self.folder, slow_from=4)
            status, text, _ = self.bisect(catalogue, *more)
            self.assertEqual(status, 2, text)
            self.assertEqual(len(text.strip().splitlines()), 1, text)
            self.assertIn(f"--resume {self.json}, or name another --json", text)
            self.assertEqual((self.content(), catalogue.timed), (stopped, []))

    def test_a_file_saved_by_another_while_this_one_waited_is_left_and_nothing_timed(self):
        theirs = json.dumps({"kind": bisections.KIND, "steps": "theirs"})
        held = lock.held

        @contextlib.contextmanager
        def waited(root, **how):
            # The other bisection saved its file while this one waited for the lock.
            with held(root, **how):
                with open(self.json, "w") as f:
                    f.write(theirs)
                yield

        catalogue = History(self.folder, slow_from=4)
        with mock.patch.object(lock, "held", waited):
            status, text, _ = self.bisect(catalogue)
        self.assertEqual(status, 2, text)
        self.assertEqual((self.content(), catalogue.timed), (theirs, []))
        self.assertIn("nothing timed", text)
        self.assertNotIn("saved in", text)

    def test_a_refused_or_failed_save_keeps_every_step_in_a_rescue_file_and_says_so(self):
        def another_writes(placing):
            # Into the second step: another program has written the file.
            if len(set(placing)) == 3 and os.path.exists(self.json):
                with open(self.json, "w") as f:
                    f.write("{}")

        full = OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        saves = bisections.save
        calls = []

        def disk_fills(doc, path):
            calls.append(path)
            if len(calls) > 2:  # the claim and the first step only
                raise full
            saves(doc, path)

        for name, hook, save in [("refused", another_writes, saves),
                                 ("full disk", lambda placing: None, disk_fills)]:
            with self.subTest(name):
                for path in self.rescued():
                    os.remove(path)
                if os.path.exists(self.json):
                    os.remove(self.json)
                with mock.patch.object(bisections, "save", save):
                    status, text, _ = self.bisect(Hooked(self.folder, hook))
                self.assertEqual(status, 1, text)
                [rescue] = self.rescued()
                kept = bisections.load(rescue)
                self.assertEqual([s["candidate"] for s in kept["steps"]], [None, 3, 4])
                self.assertEqual(kept["culprit"]["commit"], kept["commits"][3]["commit"])
                self.assertIn(f"kept in {rescue}", text)
                self.assertIn(f"is not in {self.json}: it is kept in {rescue}", text)
                self.assertNotIn(f"saved in {self.json}", text)

    def test_a_step_kept_nowhere_stops_the_bisection_and_no_save_is_claimed(self):
        def nowhere(doc, path):
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

        saves = bisections.save
        calls = []

        def after_claim(doc, path):
            calls.append(path)
            (saves if len(calls) == 1 else nowhere)(doc, path)

        with mock.patch.object(bisections, "save", after_claim), mock.patch.object(
                results, "rescue", side_effect=outputs.OutputError("no space")):
            status, text, doc = self.bisect(History(self.folder, slow_from=4))
        self.assertEqual(status, 1, text)
        self.assertIn("not kept anywhere else either: no space", text)
        self.assertIn("no step was saved", text)
        self.assertNotIn("saved in", text)
        self.assertEqual(doc["steps"], [])


if __name__ == "__main__":
    unittest.main()
