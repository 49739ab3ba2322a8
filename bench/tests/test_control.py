"""The A/A control on real runs: the reference's copy times placements drawn
for it alone, and the runs saved as its own are the ones its programs made."""

import contextlib
import io
import json
import math
import os
import tempfile
import unittest

from scipy import stats as scipy_stats

from qlistcompare import cli
from qlistcompare.files import results
from qlistcompare.model import defaults, workloads
from tests.helpers import MEANS, WAITING, StandIns, fake_program, printing, profile, saved
from tests.test_cli import HANG

# A placed program's times are the fixed ones times 1 + pad / SCALE: its pad
# can be read back from any of its runs.
SCALE = 10000


def pad_program(folder, pad):
    times = [f"{workloads.LABELS[w]}{mean * (1 + pad / SCALE):.9e}"
             for w, mean in zip(workloads.NAMES, MEANS)]
    return fake_program(folder, f"pad{pad}", printing(times) + "exec sleep 60\n")


def pad_of(seconds, workload):
    return round((seconds / MEANS[workloads.NAMES.index(workload)] - 1) * SCALE)


class PlacedApart(StandIns):
    """Stand-ins placed as real builds are: a program of its own at every pad."""

    def __init__(self, folder):
        super().__init__({"a": fake_program(folder, "a", WAITING)})
        self.folder = folder

    def placed(self, build, pads, settings):
        return {pad: pad_program(self.folder, pad) for pad in pads}, None


class Control(unittest.TestCase):
    def test_the_control_copy_draws_its_own_placements_and_keeps_its_own_runs(self):
        folder = tempfile.mkdtemp()
        path = os.path.join(folder, "control.json")
        argv = ["run", "--control", "--builds", "a", "--reference", "a",
                "--build-root", os.path.join(folder, "root"), "--cpu", "none",
                "--warmup", "0", "--rounds", "40", "--placements", "2", "--seed", "7",
                "--no-callgrind", "--timeout", str(HANG), "--json", path,
                "--chart", os.path.join(folder, "chart.svg")]
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = cli.main(argv, catalogue=PlacedApart(folder))
        self.assertEqual(status, 0, err.getvalue())
        doc = results.load(path)
        self.assertEqual(list(doc["builds"]), ["a", "a-copy"])
        reference, copy = doc["builds"]["a"], doc["builds"]["a-copy"]
        self.assertEqual(copy["copy_of"], "a")
        for build in (reference, copy):
            self.assertEqual(len(build["layout_pads"]), 2 * defaults.BLOCKS)
        # Drawn for the copy alone: not the reference's pads, in any order.
        self.assertNotEqual(sorted(copy["layout_pads"]), sorted(reference["layout_pads"]))
        # Every run saved as a build's ran the program of the placement it names.
        for key, build in doc["builds"].items():
            for workload in workloads.NAMES:
                with self.subTest(build=key, workload=workload):
                    ran = [pad_of(t, workload) for t in build["means"][workload]]
                    named = [build["layout_pads"][layout] for layout in build["runs"]["layout"]]
                    self.assertEqual(ran, named)
                    self.assertEqual(len(ran), 40)

    def control_run(self, folder, *more):
        """The saved session of a run of build a with its copy, and `more` options."""
        path = os.path.join(folder, "control.json")
        argv = ["run", "--control", "--builds", "a", "--reference", "a",
                "--build-root", os.path.join(folder, "root"), "--cpu", "none",
                "--warmup", "0", "--rounds", "40", "--placements", "2", "--seed", "7",
                "--no-callgrind", "--timeout", str(HANG), "--json", path, *more]
        err = io.StringIO()
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(err):
            status = cli.main(argv, catalogue=PlacedApart(folder))
        self.assertEqual(status, 0, err.getvalue())
        return results.load(path)

    def test_a_control_run_on_a_profiled_machine_takes_the_aa_cells(self):
        # The profile's A/A cells say 0.2 % between sessions, another build's
        # 2 %: the copy, which the profile does not name, takes the A/A cells'.
        folder = tempfile.mkdtemp()
        found = results.load(saved(folder, "here.json", (1.0, 1.5), seed=1))
        path = profile(folder, found)
        with open(path) as f:
            profiled = json.load(f)

        def cells(tau2):
            return {w: {"ratio_tau2": tau2, "log_tau2": 0.0, "floor": MEANS[i], "sessions": 12}
                    for i, w in enumerate(workloads.NAMES)}

        profiled["builds"] = {"a": cells(None), "A/A": cells(0.002 ** 2), "b": cells(0.02 ** 2)}
        # The stand-ins' times name their pads: the profile's sessions ran at any state.
        for i, cell in enumerate(profiled["builds"]["a"].values()):
            cell.update(quiet=MEANS[i], states=[1e-3, 1e3])
        with open(path, "w") as f:
            json.dump(profiled, f)
        doc = self.control_run(folder, "--profile", path)
        self.assertTrue(doc["calibration"]["across_sessions"])
        rows = [r for r in doc["summary"] if r["build"] == "a-copy"]
        self.assertEqual(len(rows), len(workloads.NAMES))
        for row in rows:
            with self.subTest(row["workload"]):
                def se(low, high):
                    # A widened interval's t is over its own degrees of freedom.
                    df = row["df"] if low == "ci_low" and row["df"] else row["blocks"] - 1
                    t = scipy_stats.t.ppf(0.975, df)
                    return (math.log(row[high]) - math.log(row[low])) / (2 * t)

                self.assertAlmostEqual(se("ci_low", "ci_high") ** 2,
                                       se("within_low", "within_high") ** 2 + 0.002 ** 2)


if __name__ == "__main__":
    unittest.main()
