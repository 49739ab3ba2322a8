import contextlib
import io
import json
import math
import os
import tempfile
import unittest

from qlistcompare import calibration, cli


def doc(cells, reference="qt6-x86_64"):
    """A saved session reduced to what calibration reads: (workload, build) ->
    (ratio, low, high, verdict)."""
    summary = [{"workload": w, "build": reference, "ratio": 1.0, "ci_low": 1.0,
                "ci_high": 1.0, "verdict": "reference"} for w in {w for w, _ in cells}]
    summary += [{"workload": w, "build": b, "ratio": r, "ci_low": lo, "ci_high": hi,
                 "verdict": v} for (w, b), (r, lo, hi, v) in cells.items()]
    return {"reference": reference, "summary": summary}


SE = 0.01  # every interval below is ratio ± 1.96 SE wide, as a normal one
NONE = "no significant difference"


def cell(ratio, verdict=NONE):
    half = calibration.Z_FACTOR * SE
    return (ratio, ratio - half, ratio + half, verdict)


SESSIONS = [
    doc({("Add-Clear", "qt5-x86_64"): cell(1.78, "slower"),
         ("Add-Clear", "qt6-x86_64-copy"): cell(1.00)}),
    doc({("Add-Clear", "qt5-x86_64"): cell(1.80, "slower"),
         ("Add-Clear", "qt6-x86_64-copy"): cell(1.01)}),
    doc({("Add-Clear", "qt5-x86_64"): cell(1.85, "slower"),
         ("Add-Clear", "qt6-x86_64-copy"): cell(0.97, "faster")}),
]


class Figures(unittest.TestCase):
    def test_the_figures_of_three_sessions_by_hand(self):
        found = calibration.of_sessions(SESSIONS)
        # Pairs' differences over the combined SE, sqrt(2) * 0.01.
        z = [d / (math.sqrt(2) * SE) for d in (0.02, 0.07, 0.05)]
        expected = math.sqrt(sum(x * x for x in z) / 3)
        self.assertAlmostEqual(found.z_rms[("Add-Clear", "qt5-x86_64")], expected, places=6)
        self.assertEqual(found.worst, ("Add-Clear", "qt5-x86_64"))
        # Medians 1.80 and 1.00, half-widths 0.0196: only 1.80, 1.00 and 1.01 hold theirs.
        self.assertAlmostEqual(found.holds_median, 3 / 6)
        self.assertAlmostEqual(found.control_calm, 2 / 3)
        self.assertAlmostEqual(found.control_bias["Add-Clear"], 0.0)

    def test_cells_without_an_interval_or_fewer_than_three_sessions_are_refused(self):
        with self.assertRaises(ValueError):
            calibration.of_sessions(SESSIONS[:2])
        broken = doc({("Add-Clear", "qt5-x86_64"): (1.8, None, None, "not computable")})
        with self.assertRaises(ValueError):
            calibration.of_sessions([broken] * 3)


class Command(unittest.TestCase):
    def test_calibrate_from_saved_sessions_prints_and_saves_the_figures(self):
        folder = tempfile.mkdtemp()
        paths = []
        for i, session in enumerate(SESSIONS):
            # Saved files carry the whole schema; the figures read the summary only.
            session = dict(session, schema_version=2, builds={
                key: {"means": {w: [1e-5, 1.1e-5] for w in
                                ("Add-Clear", "Add-Sort1-Clear", "Add-Sort2-Clear")}}
                for key in ("qt6-x86_64", "qt5-x86_64", "qt6-x86_64-copy")})
            paths.append(os.path.join(folder, f"s{i}.json"))
            with open(paths[-1], "w") as f:
                json.dump(session, f)
        out = io.StringIO()
        saved = os.path.join(folder, "calibration.json")
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
            status = cli.main(["calibrate", "--from", *paths, "--json", saved,
                               "--build-root", folder])
        self.assertEqual(status, 0)
        self.assertIn("A/A control called \"no significant difference\": 67 %", out.getvalue())
        with open(saved) as f:
            figures = json.load(f)
        self.assertEqual(figures["sessions"], 3)
        self.assertAlmostEqual(figures["holds_median"], 3 / 6)


if __name__ == "__main__":
    unittest.main()
