"""The pages in a real browser (a session's report, a diff's, a
bisection's, a history's): headless Chromium loads each with the network
shut, says nothing on its console, shows every ratio of the saved file, and
renders a screenshot. Skipped, saying so on standard error, where Chromium
is not installed (CI installs it)."""

import html
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from qlistcompare.commands import diff
from qlistcompare.files import bisections
from qlistcompare.processes.paths import ROOT
from qlistcompare.texts import bisect_page, page
from tests.test_golden import HERE, NAMES, load, run_labels

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
# Far longer than a page takes: only a hung browser runs into it.
TIMEOUT = 120


def browse(path, *what):
    """Runs headless Chromium on the page, in a session of its own that is
    ended whole afterwards: (standard output, standard error)."""
    profile = tempfile.mkdtemp()
    process = subprocess.Popen(
        [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--disable-extensions", "--enable-logging=stderr", "--v=0",
         f"--user-data-dir={profile}", "--proxy-server=127.0.0.1:9",
         "--host-resolver-rules=MAP * ~NOTFOUND", *what, "file://" + path],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        return process.communicate(timeout=TIMEOUT)
    finally:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()
        shutil.rmtree(profile, ignore_errors=True)


def console_lines(stderr):
    return [line for line in stderr.splitlines() if ":CONSOLE(" in line
            or "Failed to load resource" in line]


@unittest.skipUnless(CHROMIUM, "chromium not installed")
class InABrowser(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()

    def page_of(self, name, text):
        path = os.path.join(self.folder, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def check(self, path, rows):
        dom, err = browse(path, "--dump-dom")
        self.assertEqual(console_lines(err), [], err)
        shown = re.findall(r'<td class="n ratio">([^<]*)</td>', dom)
        self.assertEqual(shown, [f"{r['ratio']:.3f}" for r in rows])
        charted = re.findall(r'class="mark" data-ratio="([^"]*)"', dom)
        self.assertEqual(sorted(charted), sorted(f"{r['ratio']:.3f}" for r in rows
                                                 if r["verdict"] != "reference"))
        return dom

    def test_the_session_page_shows_every_ratio_of_the_file_and_renders(self):
        doc = load(NAMES["after"])
        path = self.page_of("session.html", page.session_page(doc, run_labels(doc)))
        dom = self.check(path, doc["summary"])
        for heading in ("Each block's ratio against time", "The machine across the session",
                        "Instructions of one repetition", "Settings and provenance"):
            self.assertIn(heading, dom)
        shot = os.path.join(self.folder, "shot.png")
        browse(path, f"--screenshot={shot}", "--window-size=1100,1600")
        with open(shot, "rb") as f:
            image = f.read()
        self.assertTrue(image.startswith(b"\x89PNG\r\n\x1a\n"))
        # A blank page compresses to a few kilobytes; this one has text and charts.
        self.assertGreater(len(image), 30000)

    def test_the_diff_page_shows_every_ratio_and_escapes_saved_text(self):
        found = diff.compared([os.path.join(HERE, NAMES[side]) for side in ("before", "after")])
        found.labels["qt5-x86_64"] = "<script>console.error('x')</script>Qt 5"
        path = self.page_of("diff.html", page.diff_page(("before.json", "after.json"), found))
        dom = self.check(path, found.rows)
        self.assertNotIn("<script>", dom)
        self.assertIn("&lt;script&gt;", dom)

    def test_the_diff_page_says_every_caveat_and_wraps_no_build_name(self):
        found = diff.compared([os.path.join(HERE, NAMES[side]) for side in ("before", "after")],
                              os.path.join(self.folder, "none.json"))
        long = "Qt 6.4.2 from Debian's source + growth.patch x86-64 (static), a long label"
        found.labels.update({key: f"{long} {key}" for key in found.labels})
        text = page.diff_page(("before.json", "after.json"), found)
        # What a person sees: the page measured in the browser by a script
        # added to a copy of it (the page itself has none).
        measure = ("<script>document.body.dataset.wrapped = [...document.querySelectorAll("
                   "'#results td')].filter(td => td.getClientRects().length > 1 || "
                   "td.offsetHeight > 1.8 * parseFloat(getComputedStyle(td).lineHeight))"
                   ".length;</script>")
        path = self.page_of("diff.html", text.replace("</body>", measure + "</body>"))
        dom, err = browse(path, "--dump-dom", "--window-size=1100,1600")
        self.assertIn('data-wrapped="0"', dom)
        shown = html.unescape(re.sub(r"<[^>]+>", "", dom))
        for line in ("No verdicts: the files were made on another machine", "Provenance: the same",
                     "After/before: of every build but"):
            self.assertIn(line, shown)

    def test_the_bisection_page_draws_every_commit_timed_and_escapes_subjects(self):
        doc = bisections.load(os.path.join(ROOT, "docs", "data", "bisect-qt.json"))
        doc["commits"][0]["subject"] = "<script>console.error('x')</script>neutral 1"
        path = self.page_of("bisect.html", bisect_page.page(doc))
        dom, err = browse(path, "--dump-dom")
        self.assertEqual(console_lines(err), [], err)
        self.assertNotIn("<script>", dom)
        # The two ends and each candidate: a dot each, its ratio to the good end named.
        self.assertEqual(dom.count("<circle"), len(doc["steps"]) + 1)
        for step in doc["steps"][1:]:
            self.assertIn(f"{step['commits'][1][:12]}: {step['decision']}: "
                          f"{step['ratios']['to_low']['ratio']:.3f}", dom)
        self.assertIn("First slower commit: d88c03088c5b", html.unescape(dom))

    def test_the_history_page_draws_every_session_and_marks_its_change(self):
        from qlistcompare.commands import history
        from qlistcompare.texts import history_report
        from tests.test_history import HERE, settings_of, stepped, store_of

        found = history.gathered(store_of(*stepped(20, 10)), settings_of(["--machine", HERE]),
                                 HERE)
        path = self.page_of("history.html", history_report.page(
            found.series, found.build, found.reference, HERE))
        dom, err = browse(path, "--dump-dom")
        self.assertEqual(console_lines(err), [], err)
        self.assertEqual(dom.count("<circle"), sum(len(s.points) for s in found.series))
        shown = html.unescape(re.sub(r"<[^>]+>", "", dom))
        self.assertIn("change: ×1.04", shown)


def tearDownModule():
    if not CHROMIUM:
        print("test_page: SKIPPED, chromium is not installed (Debian: apt-get install "
              "chromium); the report page was not tested in a browser", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
