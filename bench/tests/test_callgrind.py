import contextlib
import os
import shutil
import sys
import unittest

from qlistcompare.making import builds, callgrind, lock
from qlistcompare.model import workloads


@unittest.skipIf(shutil.which("valgrind") is None, "valgrind not found")
class InstructionCounts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The comparison's own Release build against Debian's Qt 6, which its
        # next run reuses.
        cls.build = builds.linux_builds()[0]
        if cls.build.skip_reason:
            raise unittest.SkipTest(cls.build.skip_reason)
        root = os.path.join(builds.ROOT, "build", "compare")
        # A comparison, or this test in another run of the suite, may be
        # rebuilding or timing this very program there.
        cls.held = contextlib.ExitStack()
        cls.held.enter_context(lock.held(root, on_wait=lambda path: print(
            f"\nwaiting for {path}", file=sys.stderr, flush=True)))
        problem = builds.compile_build(cls.build, root, jobs=min(8, os.cpu_count() or 2))
        if problem:
            cls.held.close()
            raise AssertionError(problem)

    @classmethod
    def tearDownClass(cls):
        cls.held.close()

    def test_two_runs_count_the_same_instructions_in_every_workload(self):
        first = callgrind.count(self.build.program, self.build.build_dir)
        second = callgrind.count(self.build.program, self.build.build_dir)
        self.assertEqual(first, second)
        self.assertEqual(list(first), workloads.NAMES)
        for workload in workloads.NAMES:
            self.assertGreater(first[workload]["Ir"], 100_000 * workloads.REPETITIONS)
            self.assertIn("D1mr", first[workload])
        # Sorting adds work to the same fill and clear.
        self.assertGreater(first["Add-Sort1-Clear"]["Ir"], first["Add-Clear"]["Ir"])


if __name__ == "__main__":
    unittest.main()
