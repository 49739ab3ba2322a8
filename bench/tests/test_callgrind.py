import os
import shutil
import unittest

from qlistcompare import WORKLOADS, builds, callgrind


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
        problem = builds.compile_build(cls.build, root, jobs=min(8, os.cpu_count() or 2))
        if problem:
            raise AssertionError(problem)

    def test_two_runs_count_the_same_instructions_in_every_workload(self):
        first = callgrind.count(self.build.program, self.build.build_dir)
        second = callgrind.count(self.build.program, self.build.build_dir)
        self.assertEqual(first, second)
        self.assertEqual(list(first), WORKLOADS)
        for workload in WORKLOADS:
            self.assertGreater(first[workload]["Ir"], 100_000 * callgrind.REPETITIONS)
            self.assertIn("D1mr", first[workload])
        # Sorting adds work to the same fill and clear.
        self.assertGreater(first["Add-Sort1-Clear"]["Ir"], first["Add-Clear"]["Ir"])


if __name__ == "__main__":
    unittest.main()
