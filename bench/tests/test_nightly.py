"""nightly: the previous night read from the store, the link and the drift
gated, a step accepted, and what is not timed."""

import copy
import math
import os
import shutil
import tempfile
import unittest
from types import SimpleNamespace
from unittest import mock

from qlistcompare.commands import nightly
from qlistcompare.figures import chain, stats
from qlistcompare.files import store
from qlistcompare.files.store import accepted as acceptance
from qlistcompare.measuring import machine
from qlistcompare.model import workloads
from qlistcompare.model.statuses import CANNOT_TELL, GATE, OK
from qlistcompare.processes.git import git
from qlistcompare.settings import Settings
from tests import fake_store, helpers

HERE = machine.machine_part()
OTHER = dict(fake_store.MACHINE, cpu_model="Another CPU")
WORKLOAD = workloads.NAMES[-1]


def commit(n):
    return f"{n:x}" * 40 if n < 16 else f"{n:040x}"


def settings(folder, **fields):
    return Settings("nightly", builds=("qt6-x86_64",), fail_on="slower", threshold=0.02,
                    store="sqlite:" + os.path.join(folder, "results.sqlite"), **fields)


def link_rows(ratios, half=0.003):
    """A chain's rows, night n's commit commit(n + 1) over commit(n)."""
    return [{"workload": WORKLOAD, "ratio": r, "ci_low": r * math.exp(-half),
             "ci_high": r * math.exp(half), "build_commit": commit(n + 2),
             "reference_commit": commit(n + 1)} for n, r in enumerate(ratios)]


def said():
    return mock.patch.object(nightly, "say")


class PreviousNight(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def keep(self, *sessions):
        with store.open_store(settings(self.folder).store) as kept:
            for doc, kind in sessions:
                kept.add(doc, kind=kind)

    def test_is_this_machines_newest_nightly_of_the_same_build(self):
        def night(day, n, kind="nightly", where=HERE, build="qt6-x86_64"):
            return fake_store.session(f"2027-01-0{day}T03:00:00+0000", commit(n),
                                      [(WORKLOAD, 1.0, 0.99, 1.01)], build=f"{build}@HEAD",
                                      reference=f"{build}@BASE", machine=where), kind

        self.keep(night(1, 1), night(2, 2), night(3, 3, where=OTHER), night(4, 4, kind="run"),
                  night(5, 5, build="qt5-x86_64"))
        rows, accepted = nightly.stored(settings(self.folder))
        self.assertEqual(chain.previous_commit(rows, nightly.this_machine(), "qt6-x86_64"),
                         commit(2))
        self.assertEqual(accepted, set())

    def test_the_first_night_times_head_beside_its_parent_and_says_so(self):
        head = nightly.commit_of("HEAD")
        with said() as say:
            base = nightly.base_of(settings(self.folder), head, [])
        parent = git("rev-parse", "HEAD~1", text=True).stdout.strip()
        self.assertEqual(base, parent)
        self.assertIn("the first night", say.call_args.args[0])

    def test_a_revision_that_looks_like_an_option_names_no_commit(self):
        self.assertIsNone(nightly.commit_of("--output=x"))


class Drift(unittest.TestCase):
    def test_its_interval_adds_the_links_log_variances_and_the_stores_spread(self):
        rows = link_rows([1.01, 1.02], half=0.02)
        sigma = 0.02 / chain.Z
        for between in (0.0, 1e-4):
            with self.subTest(between=between):
                found = chain.drift(chain.links(rows, WORKLOAD, between), 7)
                spread = chain.Z * math.sqrt(2 * (sigma ** 2 + between))
                self.assertAlmostEqual(found.ratio, 1.01 * 1.02)
                self.assertAlmostEqual(found.low, 1.01 * 1.02 * math.exp(-spread))
                self.assertAlmostEqual(found.high, 1.01 * 1.02 * math.exp(spread))
                self.assertEqual((found.nights, found.since), (2, commit(1)))

    def test_a_step_fails_the_night_it_lands_only(self):
        # A 3 % step, then flat nights, then small steps that drift 3 % in six nights.
        ratios = [1.0, 1.0, 1.03, 1.0, 1.0] + [1.0] * 7 + [1.005] * 6 + [1.0, 1.0]
        rows = link_rows(ratios)
        with said():
            failing = [night for night in range(1, len(rows) + 1) if nightly.drift_status(
                settings("/nonexistent", window=7), rows[:night], set(), judged=True,
                between={}) == GATE]
        self.assertEqual(failing[0], 3)
        self.assertEqual(len(failing), 2)
        self.assertTrue(13 <= failing[1] <= 18)

    def test_an_accepted_step_starts_the_drift_again(self):
        rows = link_rows([1.0, 1.03, 1.0, 1.0])
        linked = chain.links(rows, WORKLOAD)
        self.assertTrue(chain.drift(linked, 7).beyond(0.02))
        found = chain.drift(linked, 7, {commit(3)})
        self.assertEqual((found.nights, found.since), (2, commit(3)))
        self.assertFalse(found.beyond(0.02))

    def test_a_night_timed_beside_a_base_ends_the_chain_behind_it(self):
        rows = link_rows([1.03, 1.0, 1.0])
        rows[2]["reference_commit"] = commit(1)
        found = chain.drift(chain.links(rows, WORKLOAD), 7)
        self.assertEqual((found.nights, found.since), (1, commit(1)))

    def test_a_night_without_a_ratio_cannot_be_told(self):
        rows = link_rows([1.0, 1.0])
        rows[1]["ratio"] = None
        with said():
            status = nightly.drift_status(settings("/nonexistent"), rows, set(), judged=True,
                                          between={})
        self.assertEqual(status, CANNOT_TELL)


class Accepting(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def test_is_kept_in_the_store_per_machine_and_build(self):
        head = nightly.commit_of("HEAD")
        chosen = settings(self.folder, accept="HEAD")
        with said():
            self.assertEqual(nightly.accept(chosen), OK)
            self.assertEqual(nightly.accept(chosen), OK)
        self.assertEqual(nightly.stored(chosen)[1], {head})
        with store.open_store(chosen.store) as kept:
            self.assertEqual(acceptance.accepted(kept, "another", "qt6-x86_64"), set())

    def test_a_store_of_the_first_schema_is_migrated_with_its_sessions(self):
        url = settings(self.folder).store
        first = {1: store.MIGRATIONS[1]}
        with mock.patch.object(store.schema, "MIGRATIONS", first), \
                mock.patch.object(store.schema, "SCHEMA_VERSION", 1):
            with store.open_store(url) as kept:
                kept.add(fake_store.session("2027-01-01T03:00:00+0000", commit(1),
                                            [(WORKLOAD, 1.0, 0.99, 1.01)], machine=HERE),
                         kind="nightly")
        with store.open_store(url) as kept:
            self.assertEqual(kept.version(), store.SCHEMA_VERSION)
            self.assertTrue(acceptance.accept(kept, "m", "qt6-x86_64", commit(1)))
            self.assertEqual(len(kept.sessions()), 1)


class Tonight(unittest.TestCase):
    """night() with its builds and session stood in for."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def made(self, *bodies):
        head = nightly.commit_of("HEAD")
        keys = [f"qt6-x86_64@{c[:12]}" for c in (commit(1), head)]
        built = []
        for key, body in zip(keys, bodies):
            path = os.path.join(self.folder, key)
            with open(path, "wb") as f:
                f.write(body)
            built.append(SimpleNamespace(key=key, program=path))
        return SimpleNamespace(built=built, asked=keys, labels={k: k for k in keys},
                               skipped={}), keys

    def night(self, made, session):
        chosen = settings(self.folder, base=commit(1))
        with mock.patch.object(nightly, "commit_of", side_effect=lambda rev: (
                commit(1) if rev == commit(1) else git("rev-parse", rev, text=True)
                .stdout.strip())), \
                mock.patch.object(nightly.checks, "settled", side_effect=lambda s, c: s), \
                mock.patch.object(nightly.choice, "prepare", return_value=made), \
                mock.patch.object(nightly.run, "one_session", side_effect=session) as timed, \
                said() as say, mock.patch("qlistcompare.commands.run.say"):
            status = nightly.night(chosen, None)
        return status, timed, " ".join(c.args[0] for c in say.call_args_list)

    def test_byte_identical_programs_are_not_timed(self):
        made, _ = self.made(b"same", b"same")
        status, timed, text = self.night(made, AssertionError("timed"))
        self.assertEqual(status, OK)
        timed.assert_not_called()
        self.assertIn("1 by construction", text)

    def test_rows_without_a_verdict_or_a_session_cut_short_cannot_be_told(self):
        made, keys = self.made(b"one", b"two")
        doc = helpers.document((1.0, 1.0), 1, keys=tuple(keys))
        few = copy.deepcopy(doc)
        for row in few["summary"]:
            row["verdict"] = stats.NOT_ENOUGH if row["build"] == keys[1] else row["verdict"]
        budget = copy.deepcopy(doc)
        budget["settings"].update(rounds=12, rounds_planned=20)
        for outcome in ((few, True, None), (budget, True, None), (doc, True, "SIGTERM")):
            status, timed, _ = self.night(made, lambda *a, outcome=outcome, **k: outcome)
            self.assertEqual(status, CANNOT_TELL)
            timed.assert_called_once()


if __name__ == "__main__":
    unittest.main()
