import contextlib
import os
import re
import shutil
import subprocess
import sys
import unittest

from qlistcompare.building import builds, cmake, lock
from qlistcompare.measuring import callgrind, disassembly
from qlistcompare.model import defaults, workloads
from qlistcompare.processes import paths


@unittest.skipIf(shutil.which("valgrind") is None, "valgrind not found")
class InstructionCounts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The comparison's own Release build against Debian's Qt 6, which its
        # next run reuses.
        cls.build = builds.linux_builds()[0]
        if cls.build.skip_reason:
            raise unittest.SkipTest(cls.build.skip_reason)
        root = os.path.join(paths.ROOT, "build", "compare")
        # A comparison, or this test in another run of the suite, may be
        # rebuilding or timing this very program there.
        cls.held = contextlib.ExitStack()
        cls.held.enter_context(lock.held(root, on_wait=lambda path: print(
            f"\nwaiting for {path}", file=sys.stderr, flush=True)))
        problem = cmake.compile_build(cls.build, root, jobs=defaults.JOBS)
        if problem:
            cls.held.close()
            raise AssertionError(problem)

    @classmethod
    def tearDownClass(cls):
        cls.held.close()

    def test_two_runs_count_the_same_instructions_in_every_workload_and_function(self):
        first = callgrind.count(self.build.program, self.build.build_dir)
        second = callgrind.count(self.build.program, self.build.build_dir)
        self.assertEqual(first.counts, second.counts)
        self.assertEqual(first.functions, second.functions)
        self.assertEqual(list(first.counts), workloads.NAMES)
        for workload in workloads.NAMES:
            self.assertGreater(first.counts[workload]["Ir"], 100_000 * workloads.REPETITIONS)
            self.assertIn("D1mr", first.counts[workload])
        # Sorting adds work to the same fill and clear.
        self.assertGreater(first.counts["Add-Sort1-Clear"]["Ir"],
                           first.counts["Add-Clear"]["Ir"])

    def test_each_workloads_functions_add_up_to_its_count_and_hold_its_steps(self):
        counted = callgrind.count(self.build.program, self.build.build_dir)
        for workload, rows in counted.functions.items():
            with self.subTest(workload):
                for event, total in counted.counts[workload].items():
                    self.assertEqual(sum(row["own"][event] for row in rows), total)
                names = [row["name"] for row in rows]
                function = workloads.FUNCTIONS[workload]
                mine = next(row for row in rows if row["name"].startswith(function + "("))
                self.assertEqual(mine["inclusive"]["Ir"], counted.counts[workload]["Ir"])
                copy = "forwardCopy" if workload != "Add-Sort2-Clear" else "backwardCopy"
                self.assertTrue(any(f"Workloads::{copy}(" in name for name in names), names)
                self.assertEqual(any("Workloads::sortAscending(" in name for name in names),
                                 workload != "Add-Clear")
        # The workload steps' code is kept, with no address left in it.
        found, missing = disassembly.codes(counted.functions, counted.objects)
        code = next(lines for name, lines in found.items() if "Workloads::forwardCopy(" in name)
        self.assertIn("ret", [line.split()[0] for line in code if line.split()])
        self.assertFalse([line for line in code if re.search(r"\b[0-9a-f]{4,} <", line)])

    def test_an_address_callgrind_left_is_named_where_a_symbol_holds_it(self):
        listed = subprocess.run(["nm", "-S", "-C", "--defined-only", self.build.program],
                                capture_output=True, text=True, check=True).stdout
        start, size = next((int(a, 16), int(s, 16)) for a, s, _, name in
                           (line.split(" ", 3) for line in listed.splitlines()
                            if line.count(" ") >= 3)
                           if name.startswith("Workloads::forwardCopy("))
        program = self.build.program
        cases = {f"0x{start:016x}": "Workloads::forwardCopy(QList<int>&, QList<int>&)",
                 f"0x{start + size - 1:x}": f"Workloads::forwardCopy(QList<int>&, "
                                            f"QList<int>&)+0x{size - 1:x}",
                 "0xfffffff0": "0xfffffff0", "main": "main"}
        for given, told in cases.items():
            with self.subTest(given):
                self.assertEqual(disassembly.named(given, program), told)
        self.assertEqual(disassembly.named(f"0x{start:x}", "/nonexistent"), f"0x{start:x}")


if __name__ == "__main__":
    unittest.main()
