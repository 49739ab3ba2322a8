import contextlib
import io
import os
import shutil
import subprocess
import tempfile
import unittest
from unittest import mock

from qlistcompare import cli
from qlistcompare.building import builds, placements, slots
from qlistcompare.files import results
from qlistcompare.measuring import session
from qlistcompare.model import workloads
from qlistcompare.processes import progress
from tests.test_cli import HANG
from tests.test_control import PlacedApart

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
                                  progress=progress.Progress(io.StringIO()))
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


class Drawn(unittest.TestCase):
    """What a session draws at random: each round's order of the builds, each
    block's order of placements and argv[0]'s lengths, all from its seed."""

    KEYS = ("a", "b", "c")

    def started(self, seed, rounds=24):
        """The programs a session of three builds started, in order, and its
        runs, without starting any: run_once is a stand-in."""
        made = [builds.Build(key, key, "x86-64", [],
                             placements=[{"pad": 0, "program": f"{key}{n}"} for n in range(2)])
                for key in self.KEYS]
        started = []

        def run_once(command, timeout, executable=None):
            started.append(executable)
            return {w: 1e-5 for w in workloads.NAMES}

        plan = session.Plan(warmup=0, rounds=rounds, blocks=2, placements_per_block=1,
                            seed=seed)
        with mock.patch.object(session, "run_once", run_once):
            outcome = session.measure(made, "a", plan,
                                      progress=progress.Progress(io.StringIO()))
        return started, outcome.runs

    def test_the_time_budget_bounds_the_warm_up_too(self):
        clock = iter(range(0, 10_000))
        made = [builds.Build(key, key, "x86-64", [], placements=[{"pad": 0, "program": key}])
                for key in ("a", "b")]
        plan = session.Plan(warmup=500, rounds=4, blocks=2, placements_per_block=1, seed=1,
                            max_seconds=5)

        def run_once(*args, **options):
            return {w: 1e-5 for w in workloads.NAMES}

        with mock.patch.object(session, "run_once", run_once), \
                mock.patch.object(session.time, "monotonic", lambda: float(next(clock))):
            outcome = session.measure(made, "a", plan, progress=progress.Progress(io.StringIO()))
        self.assertEqual(outcome.rounds, 0)
        self.assertRegex(outcome.stopped_because, r"^time budget of 5 s reached in warm-up "
                         r"round \d of 500, before any timed round$")

    def test_the_builds_run_in_a_fresh_order_every_round(self):
        started, _ = self.started(seed=3)
        orders = [tuple(p[0] for p in started[i:i + 3]) for i in range(0, len(started), 3)]
        self.assertEqual(len(orders), 24)
        self.assertTrue(all(sorted(o) == list(self.KEYS) for o in orders), orders)
        # Each of the six orders of three builds, in 24 rounds drawn from seed 3.
        self.assertEqual(len(set(orders)), 6, orders)

    def test_a_seed_draws_the_same_session_again_and_another_seed_another(self):
        first = self.started(seed=5)
        self.assertEqual(self.started(seed=5), first)
        self.assertNotEqual(self.started(seed=6)[0], first[0])
        self.assertNotEqual(self.started(seed=6)[1], first[1])
        self.assertEqual(placements.draw("a", 40, 5, 16), placements.draw("a", 40, 5, 16))
        self.assertNotEqual(placements.draw("a", 40, 5, 16), placements.draw("a", 40, 6, 16))
        # Each build draws its own.
        self.assertNotEqual(placements.draw("a", 40, 5, 16), placements.draw("b", 40, 5, 16))

    def test_a_run_given_a_saved_sessions_seed_draws_its_placements_and_orders_again(self):
        folder = tempfile.mkdtemp()

        def drawn(seed, name):
            path = os.path.join(folder, name)
            argv = ["run", "--control", "--builds", "a", "--reference", "a",
                    "--build-root", os.path.join(folder, "root"), "--cpu", "none",
                    "--warmup", "0", "--rounds", "40", "--placements", "2", "--seed", str(seed),
                    "--no-callgrind", "--timeout", str(HANG), "--json", path]
            with contextlib.redirect_stdout(io.StringIO()), \
                    contextlib.redirect_stderr(io.StringIO()) as err:
                self.assertEqual(cli.main(argv, catalogue=PlacedApart(folder)), 0,
                                 err.getvalue())
            doc = results.load(path)
            self.assertEqual(doc["settings"]["seed"], seed)
            return {key: (build["layout_pads"], build["runs"])
                    for key, build in doc["builds"].items()}

        first = drawn(7, "first.json")
        self.assertEqual(drawn(7, "again.json"), first)
        other = drawn(8, "other.json")
        for key in first:
            with self.subTest(key):
                self.assertNotEqual(other[key][0], first[key][0])
                self.assertNotEqual(other[key][1]["layout"], first[key][1]["layout"])


if __name__ == "__main__":
    unittest.main()
