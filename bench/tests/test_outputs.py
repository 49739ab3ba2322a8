import contextlib
import errno
import os
import shutil
import subprocess
import tempfile
import unittest

from qlistcompare import charts
from qlistcompare.commands import run
from qlistcompare.files import outputs, results
from qlistcompare.settings import Settings
from tests.helpers import document


def chart_file(doc, order, labels, path, work, title):
    return charts.write(doc["summary"], order, labels, title, path, work)


class FullDisk(unittest.TestCase):
    """A small file system of its own, filled before the second write."""

    def setUp(self):
        if os.geteuid() != 0 or not shutil.which("mount"):
            self.skipTest("mounting a tmpfs needs root")
        self.disk = tempfile.mkdtemp()
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", self.disk],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            os.rmdir(self.disk)
            self.skipTest(f"cannot mount a tmpfs: {mounted.stderr.strip()}")
        self.addCleanup(os.rmdir, self.disk)
        self.addCleanup(subprocess.run, ["umount", self.disk], check=True)
        self.work = tempfile.mkdtemp()
        self.doc = document((1.0, 1.5), seed=1, rounds=20)
        self.order = list(self.doc["builds"])
        self.labels = {key: key for key in self.order}

    def fill(self):
        with open(os.path.join(self.disk, "filler"), "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError as error:
                self.assertEqual(error.errno, errno.ENOSPC)
                # What the buffer still held is written at close, or not.
                with contextlib.suppress(OSError):
                    f.close()

    def left(self):
        return sorted(name for name in os.listdir(self.disk) if name != "filler")

    def test_a_failed_save_raises_and_keeps_the_old_file_whole(self):
        path = os.path.join(self.disk, "results.json")
        results.save(self.doc, path)
        old = results.load(path)
        self.fill()
        with self.assertRaises(outputs.OutputError):
            results.save(document((1.0, 2.0), seed=2, rounds=40), path)
        self.assertEqual(results.load(path), old)
        self.assertEqual(self.left(), ["results.json"])

    @unittest.skipIf(shutil.which("gnuplot") is None, "gnuplot not found")
    def test_a_failed_chart_and_save_are_reported_and_the_old_files_kept(self):
        saved = os.path.join(self.disk, "results.json")
        chart = os.path.join(self.disk, "chart.svg")
        results.save(self.doc, saved)
        self.assertIsNone(chart_file(self.doc, self.order, self.labels, chart, self.work,
                                     "before"))
        with open(chart, "rb") as f:
            old_chart = f.read()
        self.fill()
        problem = chart_file(self.doc, self.order, self.labels, chart, self.work, "after")
        self.assertIsNotNone(problem)
        args = Settings("run", json=saved, charts=(chart,), build_root=self.work)
        said = []
        self.assertFalse(run.save(document((1.0, 2.0), seed=2), self.labels, args,
                                  said.append))
        said = "\n".join(said)
        self.assertIn("results not saved", said)
        self.assertIn(f"no chart {chart}", said)
        self.assertNotIn("written", said)
        with open(chart, "rb") as f:
            self.assertEqual(f.read(), old_chart)
        self.assertEqual(results.load(saved)["builds"].keys(), self.doc["builds"].keys())
        self.assertEqual(self.left(), ["chart.svg", "results.json"])


if __name__ == "__main__":
    unittest.main()
