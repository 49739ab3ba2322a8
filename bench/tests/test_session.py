import io
import os
import shutil
import subprocess
import tempfile
import unittest

from qlistcompare.making import builds, session, slots
from qlistcompare.model import workloads

# Writes the three lines with argv[0]'s length and its own layout number as the
# times, then waits as the program does.
STAND_IN = r"""
#include <stdio.h>
#include <string.h>
#include <unistd.h>
int main(int argc, char **argv) {
    (void)argc;
    for (int i = 0; i < 3; ++i)
        printf("%s%zu.%d\r\n", LABELS[i], strlen(argv[0]), LAYOUT);
    fflush(stdout);
    pause();
}
"""


@unittest.skipIf(shutil.which("cc") is None, "needs a C compiler")
class WhatIsRandomised(unittest.TestCase):
    def stand_in(self, folder, layout):
        source = os.path.join(folder, "stand_in.c")
        labels = "{" + ", ".join(f'"{workloads.LABELS[w]}"' for w in workloads.NAMES) + "}"
        with open(source, "w") as f:
            f.write(f"static const char *LABELS[] = {labels};\n#define LAYOUT {layout}\n")
            f.write(STAND_IN)
        program = os.path.join(folder, f"stand_in_{layout}")
        subprocess.run(["cc", "-O1", "-o", program, source], check=True)
        return {"pad": 64 * layout, "program": program}

    def test_argv0_and_placement_differ_between_runs_and_are_recorded_as_run(self):
        folder = tempfile.mkdtemp()
        variants = [self.stand_in(folder, layout) for layout in range(6)]
        build = builds.Build("stand-in", "Stand-in", "x86-64", [], placements=variants,
                             program=variants[0]["program"])
        slots.place_programs([build], folder)
        plan = session.Plan(warmup=0, rounds=24, blocks=2, placements_per_block=3, timeout=10,
                            seed=3)
        outcome = session.measure([build], build.key, plan,
                                  progress=session.Progress(io.StringIO()))
        runs = outcome.runs[build.key]
        self.assertEqual(runs["round"], list(range(24)))
        # Each run's time carries what the run was given: argv[0]'s length, the layout.
        for mean, length, layout in zip(outcome.means[build.key]["Add-Clear"],
                                        runs["argv0_length"], runs["layout"]):
            self.assertEqual(f"{mean:.1f}", f"{length}.{layout}")
        self.assertGreater(len(set(runs["argv0_length"])), 1)
        # Each block runs placements of its own, every one once in each cycle
        # of three rounds, in changing orders.
        cycles = [runs["layout"][i:i + 3] for i in range(0, 24, 3)]
        self.assertTrue(all(sorted(c) == [0, 1, 2] for c in cycles[:4]), cycles)
        self.assertTrue(all(sorted(c) == [3, 4, 5] for c in cycles[4:]), cycles)
        self.assertGreater(len({tuple(c) for c in cycles}), 2)

    def test_every_program_starts_from_a_path_of_one_length(self):
        folder = tempfile.mkdtemp()
        made = []
        for key in ("a", "a-much-longer-key"):
            variants = [self.stand_in(folder, layout) for layout in range(2)]
            made.append(builds.Build(key, key, "x86-64", [], placements=variants))
        made.append(builds.control_copy(made[0]))
        slots.place_programs(made, os.path.join(folder, "root"))
        paths = [v["program"] for b in made for v in b.placements]
        self.assertEqual(len({len(p) for p in paths}), 1, paths)
        self.assertEqual(len(set(paths)), len(paths))
        self.assertTrue(all(os.path.basename(p) == "qlistbench" for p in paths))


if __name__ == "__main__":
    unittest.main()
