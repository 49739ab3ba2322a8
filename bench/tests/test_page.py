"""The pages in a real browser (a session's report, a diff's, a
bisection's, a history's): headless Chromium loads each with the network
shut, says nothing on its console, shows every ratio of the saved file, and
renders a screenshot. Skipped, saying so on standard error, where Chromium
is not installed (CI installs it)."""

import datetime
import html
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import types
import unittest

import numpy as np

from qlistcompare.commands import diff
from qlistcompare.files import bisections
from qlistcompare.processes.paths import ROOT
from qlistcompare.texts import bisect_page, page
from tests import history_draws
from tests.fake_store import session
from tests.test_golden import HERE, NAMES, load, run_labels
from tests.test_history_page import assert_round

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

    def measured(self, path, text, *what):
        """What a person sees of the page: each SVG text's box against its
        picture's and its neighbours', the tick labels, the keys broken
        across lines, measured in the browser by a script added to a copy of
        the page (the page itself has none)."""
        dom, err = browse(self.page_of(path, text.replace("</body>", MEASURE + "</body>")),
                          "--dump-dom", *what)
        self.assertEqual(console_lines(err), [], err)
        found = re.search(r'data-measured="([^"]*)"', dom)
        self.assertTrue(found, dom[-2000:])
        return json.loads(html.unescape(found.group(1))), dom

    def assert_seen(self, seen, charts):
        self.assertEqual(seen["charts"], charts)
        self.assertEqual(seen["outside"], [])
        self.assertEqual(seen["overlaps"], [])
        for labels in seen["yticks"]:
            assert_round(self, labels)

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

    def test_the_bisection_chart_reads_on_round_ticks_with_its_culprit_marked(self):
        doc = bisections.load(os.path.join(ROOT, "docs", "data", "bisect-qt.json"))
        # A function's name that Markdown or HTML would take for markup.
        culprit = doc["culprit"]
        for key in culprit["keys"]:
            for entry in culprit["instructions"][key]["functions"]["Add-Clear"]:
                if entry["name"] == "realloc":
                    entry["name"] = "realloc|&amp;x"
        seen, dom = self.measured("bisect.html", bisect_page.page(doc))
        self.assert_seen(seen, 1)
        self.assertIn("ratio to GOOD (log scale)", seen["titles"])
        [mark] = seen["culprits"]
        self.assertEqual(mark["label"], "first slower: d88c03088c5b")
        self.assertAlmostEqual(mark["rule"], mark["dot"], delta=0.5)
        table = seen["explain"]
        self.assertEqual(table[0], ["Change", "Share", "Before", "After", "D1 miss", "LL miss",
                                    "Function"])
        self.assertEqual(len(table), 9)
        self.assertEqual(table[1][:2], ["+4,818", "26 %"])
        self.assertEqual(table[1][-1], "realloc|&amp;x")
        self.assertNotIn("|-------", html.unescape(dom))

    def test_the_history_page_draws_every_session_and_marks_its_change(self):
        from qlistcompare.commands import history
        from qlistcompare.texts import history_page
        from tests.test_history import HERE, settings_of, stepped, store_of

        found = history.gathered(store_of(*stepped(20, 10)), settings_of(["--machine", HERE]),
                                 HERE)
        path = self.page_of("history.html", history_page.page(
            found.series, found.build, found.reference, HERE))
        dom, err = browse(path, "--dump-dom")
        self.assertEqual(console_lines(err), [], err)
        self.assertEqual(dom.count("<circle"), sum(len(s.points) for s in found.series))
        shown = html.unescape(re.sub(r"<[^>]+>", "", dom))
        self.assertIn("change: ×1.04", shown)

    def test_the_history_charts_read_on_round_ticks_with_every_change_marked(self):
        from qlistcompare.texts import history_page

        short, long = history_series(30, 12), history_series(160, 100)
        # A step the data says is the machine's: drawn apart, and said.
        step = short[0].changes[0]
        moved = types.SimpleNamespace(**{**vars(step), "machine_moved": True, "index": 22,
                                         "size": 1.01})
        short[0].changes.append(moved)
        text = history_page.page(short + long, "qt6-x86_64@HEAD", "qt6-x86_64@BASE", None)
        # Narrow: the headings wrap, but never inside a key.
        seen, dom = self.measured("history.html", text, "--window-size=420,3000")
        self.assert_seen(seen, 2)
        self.assertEqual(seen["broken"], [])
        # Each change point ruled and labelled with its size, the machine's apart.
        self.assertEqual(sorted(moved for _, moved in seen["changes"]), [False, False, True])
        self.assertIn(["machine moved ×1.010", True], seen["changes"])
        self.assertTrue(all(label and label.startswith(("×", "machine moved ×"))
                            for label, _ in seen["changes"]), seen["changes"])
        self.assertIn("ratio (log scale)", seen["titles"])
        self.assertIn(" UTC", html.unescape(dom))


def history_series(count, at):
    """A series of `count` sessions, five hours apart (some in another UTC
    offset), 4 % slower from session `at` on."""
    from qlistcompare.figures import history as figures
    from tests.test_history import rows, store_of

    rng = np.random.default_rng(count)
    start = datetime.datetime(2027, 1, 1, tzinfo=datetime.timezone.utc)
    docs = []
    for i in range(count):
        when = start + datetime.timedelta(hours=5 * i)
        zone = datetime.timezone(datetime.timedelta(hours=i % 2))
        ratio = float(np.exp(rng.normal(0, 0.003))) * (1.04 if i >= at else 1)
        docs.append(session(when.astimezone(zone).strftime("%Y-%m-%dT%H:%M:%S%z"),
                            history_draws.commit_of(i), rows(("Add-Clear", ratio))))
    return figures.series(store_of(*docs).rows(), "qt6-x86_64@HEAD", "qt6-x86_64@BASE")


# Every SVG text's box in the page, as the browser lays it out.
MEASURE = """<script>
const seen = {charts: 0, outside: [], overlaps: [], yticks: [], titles: [], changes: [],
              culprits: [], explain: [], broken: []};
const inside = (r, box) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5
  && r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
const middle = e => { const r = e.getBoundingClientRect(); return r.x + r.width / 2; };
const apart = (r, q) => r.right <= q.left + 0.5 || q.right <= r.left + 0.5
  || r.bottom <= q.top + 0.5 || q.bottom <= r.top + 0.5;
for (const svg of document.querySelectorAll("svg")) {
  seen.charts += 1;
  const box = svg.getBoundingClientRect();
  const texts = [...svg.querySelectorAll("text")].map(
    t => [t.textContent, t.getBoundingClientRect()]);
  for (const [s, r] of texts) if (!inside(r, box)) seen.outside.push(s);
  texts.forEach(([s, r], i) => texts.slice(i + 1).forEach(([u, q]) => {
    if (!apart(r, q)) seen.overlaps.push(s + " / " + u); }));
  seen.yticks.push([...svg.querySelectorAll("text.ytick")].map(t => t.textContent));
  seen.titles.push(...[...svg.querySelectorAll("text.axis-title")].map(t => t.textContent));
  for (const g of svg.querySelectorAll("g.change")) {
    const label = g.querySelector("text");
    seen.changes.push([label ? label.textContent : null, g.classList.contains("moved")]);
  }
  for (const g of svg.querySelectorAll("g.culprit")) {
    const dot = svg.querySelector("circle.culprit");
    seen.culprits.push({label: g.querySelector("text").textContent,
                        rule: middle(g.querySelector("line")), dot: dot && middle(dot)});
  }
}
seen.explain = [...document.querySelectorAll("table.explain tr")].map(
  tr => [...tr.children].map(c => c.textContent));
seen.broken = [...document.querySelectorAll(".key")].filter(k => k.getClientRects().length > 1)
  .map(k => k.textContent);
document.body.dataset.measured = JSON.stringify(seen);
</script>"""


def tearDownModule():
    if not CHROMIUM:
        print("test_page: SKIPPED, chromium is not installed (Debian: apt-get install "
              "chromium); the report page was not tested in a browser", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
