"""history: the change points of a series (e-divisive means), the series
read from a store's rows, and the command's report, files and exit status."""

import contextlib
import io
import json
import os
import shutil
import subprocess
import tempfile
import unittest
from unittest import mock

import numpy as np

from qlistcompare import cli
from qlistcompare.commands import history as command
from qlistcompare.figures import changepoints
from qlistcompare.figures import history as figures
from qlistcompare.files import fingerprints, outputs, store
from tests import history_draws, test_store
from tests.fake_store import MACHINE, FakeStore, session

HERE = fingerprints.machine_id(MACHINE)
OTHER = dict(MACHINE, cpu_model="Other CPU")


def brute_force(x, min_size):
    """(tau, Q) of the largest energy statistic, from its definition."""
    best = (None, -np.inf)
    for tau in range(min_size, len(x)):
        for kappa in changepoints.far_ends(len(x), min_size):
            a, b = x[:tau], x[tau:kappa]
            m, n = len(a), len(b)
            if n < min_size:
                continue
            between = np.abs(a[:, None] - b[None, :]).sum()
            within_a = np.abs(a[:, None] - a[None, :]).sum() / (m * (m - 1))
            within_b = np.abs(b[:, None] - b[None, :]).sum() / (n * (n - 1))
            q = m * n / (m + n) * (2 * between / (m * n) - within_a - within_b)
            if q > best[1]:
                best = (tau, q)
    return best


class ChangePoints(unittest.TestCase):
    def test_the_statistic_is_the_energy_distance_at_its_best_split(self):
        rng = np.random.default_rng(1)
        # Short parts (every far end), one past FAR_ENDS (a grid of them), ties.
        cases = {"short": rng.normal(size=12),
                 "step": np.r_[rng.normal(size=20), rng.normal(2, 1, 17)],
                 "long": np.r_[rng.normal(size=90), rng.normal(1, 1, 70)],
                 "ties": np.repeat([0.0, 1.0, 0.0], [8, 8, 8])}
        for name, x in cases.items():
            with self.subTest(name):
                tau, q = changepoints.best_split(x)
                want_tau, want_q = brute_force(x, changepoints.MIN_SIZE)
                self.assertEqual(tau, want_tau)
                self.assertAlmostEqual(q, want_q, delta=1e-9 * abs(want_q))

    def test_steps_are_found_with_their_sizes_and_a_flat_series_has_none(self):
        rng = np.random.default_rng(2)
        x = np.r_[rng.normal(0, 0.01, 30), rng.normal(np.log(1.05), 0.01, 30),
                  rng.normal(np.log(1.05 ** 2), 0.01, 30)]
        found = changepoints.change_points(x)
        self.assertEqual([c.index for c in found], [30, 60])
        self.assertTrue(found[0].low < 1.05 < found[0].high, found[0])
        self.assertTrue(found[1].low < 1.05 < found[1].high, found[1])
        self.assertEqual((found[0].before, found[0].after), (30, 30))
        for flat in (np.zeros(40), rng.normal(0, 0.01, 100), np.zeros(3)):
            self.assertEqual(changepoints.change_points(flat), [])


def store_of(*docs):
    return history_draws.fill(FakeStore(), docs)


def rows(*ratios):
    return [(name, ratio, ratio * 0.99, ratio * 1.01) for name, ratio in ratios]


class Series(unittest.TestCase):
    def test_one_series_per_machine_and_workload_in_date_order(self):
        store = store_of(
            session("2027-01-02T00:00:00+0000", "2" * 40, rows(("Add-Clear", 1.02))),
            session("2027-01-01T00:00:00+0000", "1" * 40,
                    rows(("Add-Clear", 1.01), ("Add-Sort1-Clear", 0.9))),
            session("2027-01-01T12:00:00+0000", "3" * 40, rows(("Add-Clear", 2.0)),
                    machine=OTHER),
            # Another pair, and a build against Qt from a checkout.
            session("2027-01-03T00:00:00+0000", "4" * 40, rows(("Add-Clear", 1.5)),
                    build="qt6src-x86_64", qt_commit="a" * 40))
        found = figures.series(store.rows(), "qt6-x86_64@HEAD", "qt6-x86_64@BASE")
        self.assertEqual([(s.machine, s.workload, [p.ratio for p in s.points]) for s in found],
                         sorted([(HERE, "Add-Clear", [1.01, 1.02]),
                                 (HERE, "Add-Sort1-Clear", [0.9]),
                                 (fingerprints.machine_id(OTHER), "Add-Clear", [2.0])]))
        qt = figures.series(store.rows(), "qt6src-x86_64", "qt6-x86_64@BASE")
        self.assertEqual((qt[0].points[0].commit, qt[0].qt_source), ("a" * 40, True))
        # A session of two workloads counts once.
        self.assertEqual(figures.sessions_of_pairs(store.rows()),
                         {("qt6-x86_64@HEAD", "qt6-x86_64@BASE"): 3,
                          ("qt6src-x86_64", "qt6-x86_64@BASE"): 1})
        self.assertEqual(figures.busiest_pair(figures.sessions_of_pairs(store.rows())),
                         ("qt6-x86_64@HEAD", "qt6-x86_64@BASE"))

    def test_the_stores_spread_of_sessions_of_the_same_programs_is_each_series_floor(self):
        settings = settings_of(["--machine", HERE])
        same = command.gathered(store_of(*stepped(12, 99, commit=one_commit)), settings, HERE)
        self.assertTrue(all(one.floor_var > 0 for one in same.series))
        # Each session another commit: no spread of the same programs to learn.
        apart = command.gathered(store_of(*stepped(12, 99)), settings, HERE)
        self.assertEqual([one.floor_var for one in apart.series], [None, None])

    def check_draws(self, make_store):
        """The planted step and the flat histories, written into the store
        `make_store()` makes and read back: the hook for every store."""
        aa = history_draws.aa_sessions()
        rng = np.random.default_rng(2027)
        settings = settings_of(["--machine", HERE])
        for _ in range(20):
            at = int(rng.integers(10, 51))
            with make_store() as store:
                history_draws.fill(store, history_draws.draw(rng, aa, 60, at))
                found = command.gathered(store, settings, HERE)
            self.assertEqual(len(found.series), 3)
            for one in found.series:
                with self.subTest(step_at=at, workload=one.workload):
                    self.assertEqual(len(one.points), 60)
                    self.assertTrue([c for c in one.changes if abs(c.index - at) <= 1],
                                    one.changes)
        false = 0
        for _ in range(20):
            with make_store() as store:
                history_draws.fill(store, history_draws.draw(rng, aa, 100))
                false += sum(bool(s.changes) for s in command.gathered(store, settings,
                                                                       HERE).series)
        self.assertLessEqual(false, 1)

    def test_a_planted_step_is_found_and_flat_histories_show_none(self):
        self.check_draws(FakeStore)

    def test_the_same_draws_through_a_real_sqlite_store(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        names = iter(range(1000))
        self.check_draws(lambda: store.open_store(
            "sqlite:" + os.path.join(folder, f"{next(names)}.sqlite")))

    def test_the_same_draws_through_a_real_postgresql_server(self):
        server = test_store.server()
        self.check_draws(lambda: store.open_store(server.database()))

    def test_a_thousand_sessions_read_back_whole(self):
        rng = np.random.default_rng(5)
        store = history_draws.fill(FakeStore(), history_draws.draw(
            rng, history_draws.aa_sessions(), 1000, 600))
        found = command.gathered(store, settings_of(["--machine", HERE]), HERE)
        for one in found.series:
            self.assertEqual(len(one.points), 1000)
            self.assertIn(600, [c.index for c in one.changes])


def settings_of(argv):
    with contextlib.redirect_stderr(io.StringIO()):
        return cli.arguments(["history", *argv])[0]


def run_history(store, argv):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = command.history(settings_of(argv), store)
    return status, out.getvalue(), err.getvalue()


def stepped(count, at, build="qt6-x86_64@HEAD", commit=history_draws.commit_of,
            workload="Add-Clear", machine=MACHINE):
    """`count` sessions of a ratio 1.04 times from session `at` on, each at
    `commit(i)`; the other workload flat."""
    rng = np.random.default_rng(3)
    other = "Add-Sort1-Clear" if workload == "Add-Clear" else "Add-Clear"
    return [session(f"2027-01-01T00:{i // 60:02d}:{i % 60:02d}+0000", commit(i),
                    rows((other, float(np.exp(rng.normal(0, 0.003)))),
                         (workload, float(np.exp(rng.normal(0, 0.003)))
                          * (1.04 if i >= at else 1))), build=build, machine=machine)
            for i in range(count)]


def one_commit(i):
    return "a" * 40


class Command(unittest.TestCase):
    def test_the_report_marks_the_change_and_bisects_between_its_commits(self):
        store = store_of(*stepped(30, 15))
        status, out, err = run_history(store, ["--machine", HERE])
        self.assertEqual(status, 0, err)
        lines = out.splitlines()
        self.assertIn("the pair with the most sessions of the machine (30)", lines[0])
        mark = next(i for i, line in enumerate(lines) if "---- change: ×1.04" in line)
        self.assertIn(history_draws.commit_of(14)[:8], lines[mark - 1])
        self.assertIn(history_draws.commit_of(15)[:8], lines[mark + 1])
        # Not commits of this tree: git cannot tell how far apart, so the line is there.
        self.assertIn(f"bisect: compare.py bisect {history_draws.commit_of(14)[:8]} "
                      f"{history_draws.commit_of(15)[:8]} --builds qt6-x86_64", out)

    def test_fail_on_new_change_is_3_once_the_session_that_makes_the_change_appear(self):
        # Session after session, as a nightly job runs it: 3 for the first
        # history that shows the step, and only for it.
        docs = stepped(36, 24)
        statuses, shows = [], []
        for count in range(20, 37):
            store = store_of(*docs[:count])
            status, out, err = run_history(store, ["--machine", HERE, "--fail-on-new-change"])
            statuses.append(status)
            shows.append(bool(command.gathered(store, settings_of(["--machine", HERE]),
                                               HERE).series[0].changes))
        first = shows.index(True)
        self.assertEqual(statuses, [0] * first + [3] + [0] * (len(statuses) - first - 1))
        self.assertTrue(all(shows[first:]))

    def test_fail_on_new_change_reads_every_workload(self):
        store = store_of(*stepped(26, 24, workload="Add-Sort1-Clear"))
        status, out, err = run_history(store, ["--machine", HERE, "--fail-on-new-change"])
        self.assertEqual(status, 3, out + err)
        self.assertIn("Add-Sort1-Clear, machine", out.split("New change")[1])

    def test_a_step_over_the_same_programs_is_the_machine_moving_never_exit_3(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        path = os.path.join(folder, "h.json")
        store = store_of(*stepped(26, 24, commit=one_commit))
        status, out, err = run_history(store, ["--machine", HERE, "--fail-on-new-change",
                                               "--json", path])
        self.assertEqual(status, 0, out + err)
        self.assertIn("the machine moved at session 25 of 26", out)
        self.assertNotIn("bisect:", out)
        with open(path) as f:
            series = {s["workload"]: s for s in json.load(f)["series"]}
        self.assertEqual([c["machine_moved"] for c in series["Add-Clear"]["change_points"]],
                         [True])
        # Another commit from the step on, or among the sessions after it: the
        # code may have changed.
        for first_b in (24, 25):
            store = store_of(*stepped(26, 24, commit=lambda i: "ab"[i >= first_b] * 40))
            self.assertEqual(run_history(store, ["--machine", HERE, "--fail-on-new-change"])[0],
                             3, first_b)

    def test_too_few_sessions_cannot_tell_yet_and_the_gate_says_so(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        path = os.path.join(folder, "h.json")
        store = store_of(*stepped(4, 2))
        status, out, err = run_history(store, ["--machine", HERE, "--fail-on-new-change",
                                               "--json", path])
        self.assertEqual(status, command.CANNOT_TELL, out + err)
        self.assertIn("cannot tell yet: 2 more sessions needed", out)
        self.assertNotIn("no change point", out)
        with open(path) as f:
            doc = json.load(f)
        self.assertEqual({(s["status"], s["sessions_needed"]) for s in doc["series"]},
                         {("cannot tell yet", 2)})

    def test_a_failed_write_is_exit_1_whatever_the_gate(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        docs = stepped(26, 24, workload="Add-Sort1-Clear")
        failed = mock.patch.object(command.outputs, "write_atomically",
                                   side_effect=outputs.OutputError("disk full"))
        for option in ("--json", "--html"):
            for docs_now in (docs, docs[:20]):  # the gate 3, and 0
                with self.subTest(option=option, sessions=len(docs_now)), failed:
                    status, _, err = run_history(store_of(*docs_now), [
                        "--machine", HERE, "--fail-on-new-change", option,
                        os.path.join(folder, "out")])
                    self.assertEqual(status, 1, err)
                    self.assertIn("not written: disk full", err)

    def test_the_default_pair_is_this_machines_busiest(self):
        store = store_of(*stepped(3, 99, build="qt5-x86_64@HEAD"),
                         *stepped(5, 99, build="qt6-x86_64@HEAD", machine=OTHER))
        with mock.patch.object(command, "this_machine", return_value=HERE):
            status, out, _ = run_history(store, ["--machines"])
        self.assertIn("qt5-x86_64@HEAD against qt6-x86_64@BASE: the pair with the most "
                      "sessions of the machine (3)", out.splitlines()[0])

    def test_commits_apart_counts_from_before_to_after(self):
        # Two commits of this tree with no merge between them, whatever merges it has.
        done = subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(__file__)),
                               "rev-list", "--first-parent", "--parents", "--max-count=200",
                               "HEAD"], capture_output=True, text=True)
        line = [row.split() for row in done.stdout.splitlines()]
        at = next(i for i in range(len(line) - 2)
                  if len(line[i]) == 2 and len(line[i + 1]) == 2)
        newest, oldest = line[at][0], line[at + 2][0]
        self.assertEqual(command.commits_apart(oldest, newest), 2)
        self.assertEqual(command.commits_apart(newest, oldest), 0)

    def test_machines_are_side_by_side_and_none_named_is_a_failure(self):
        store = store_of(session("2027-01-01T00:00:00+0000", "1" * 40, rows(("Add-Clear", 1.1))),
                         session("2027-01-02T00:00:00+0000", "2" * 40, rows(("Add-Clear", 1.2)),
                                 machine=OTHER))
        status, out, _ = run_history(store, ["--machines"])
        self.assertEqual(status, 0)
        head = next(line for line in out.splitlines() if line.strip().startswith("date"))
        self.assertIn(HERE, head)
        self.assertIn(fingerprints.machine_id(OTHER), head)
        self.assertEqual(run_history(store, ["--machine", "0" * 12])[0], 1)
        self.assertEqual(run_history(store, ["--machine", HERE, "--builds", "qt5-x86_64"])[0],
                         1)

    def test_json_and_page_are_written_and_saved_text_is_escaped(self):
        folder = tempfile.mkdtemp()
        json_path, page_path = (os.path.join(folder, name) for name in ("h.json", "h.html"))
        store = store_of(*stepped(20, 10, build="<script>x</script>"))
        status, _, err = run_history(store, ["--machine", HERE, "--json", json_path,
                                             "--html", page_path])
        self.assertEqual(status, 0, err)
        with open(json_path) as f:
            doc = json.load(f)
        self.assertEqual(doc["kind"], "qlistcompare history")
        one = next(s for s in doc["series"] if s["workload"] == "Add-Clear")
        self.assertEqual(len(one["points"]), 20)
        self.assertEqual([c["index"] for c in one["change_points"]], [10])
        self.assertEqual(one["change_points"][0]["commit_after"], history_draws.commit_of(10))
        with open(page_path) as f:
            page = f.read()
        self.assertNotIn("<script>", page)
        self.assertIn("&lt;script&gt;", page)
        self.assertIn("<svg", page)
        # A later history may replace its own file.
        self.assertEqual(run_history(store, ["--machine", HERE, "--json", json_path])[0], 0)


if __name__ == "__main__":
    unittest.main()
