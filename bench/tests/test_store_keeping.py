"""What the store keeps and gives back, on both backends: each column bound
to its own value, one session held once whatever its keys' order, a failed
write leaving nothing, sessions in the order they ran whatever their UTC
offsets, and an export that loses none of them."""

import copy
import hashlib
import json
import os
import tempfile
import unittest
from unittest import mock

from qlistcompare.figures import history as figures
from qlistcompare.files import fingerprints, results, store
from tests import test_store
from tests.fake_store import MACHINE, session
from tests.test_store import AFTER
from tests.test_trust import call

BUILD, REFERENCE = "qt6-x86_64@HEAD", "qt6-x86_64@BASE"
# Text order and the order they ran differ: 08:00, 08:15, 09:00 and 10:30 UTC.
DATES = ("2027-01-01T10:00:00+0200", "2027-01-01T11:15:00+0300", "2027-01-01T09:00:00+0000",
         "2027-01-01T05:30:00-0500")


def marked_session():
    """A session whose every indexed value differs from every other."""
    doc = session("2027-03-04T05:06:07+0000", "1" * 40, [("Add-Clear", 1.25, 1.125, 1.375)],
                  build=BUILD, reference=REFERENCE, qt_commit="a" * 40)
    doc["commit"] = "2" * 40 + " (uncommitted changes)"
    row = next(r for r in doc["summary"] if r["build"] == BUILD)
    row["above_quiet"] = 0.5
    return doc


def reversed_keys(value):
    if isinstance(value, dict):
        return {k: reversed_keys(value[k]) for k in reversed(list(value))}
    if isinstance(value, list):
        return [reversed_keys(v) for v in value]
    return value


def sorted_hash(doc):
    text = json.dumps(json.loads(results.text_of(doc)), sort_keys=True, separators=(",", ":"))
    return hashlib.sha256(text.encode()).hexdigest()


class KeepingCases:
    """`url()` names a new, empty store."""

    def test_every_column_holds_its_own_value(self):
        doc = marked_session()
        with store.open_store(self.url()) as opened:
            self.assertTrue(opened.add(doc, kind="calibrate"))
            sessions, rows = opened.sessions(), opened.rows()
        machine = fingerprints.machine_id(MACHINE)
        digest = sorted_hash(doc)
        self.assertEqual(sessions, [{"session": digest, "date": doc["date"], "kind": "calibrate",
                                     "machine": machine, "reference": REFERENCE,
                                     "commit": doc["commit"]}])
        self.assertEqual(rows, [{"session": digest, "date": doc["date"], "machine": machine,
                                 "kind": "calibrate", "build": BUILD, "build_commit": "1" * 40,
                                 "qt_commit": "a" * 40, "reference": REFERENCE,
                                 "reference_commit": "b" * 40, "workload": "Add-Clear",
                                 "ratio": 1.25, "ci_low": 1.125, "ci_high": 1.375,
                                 "verdict": "slower", "state": 0.5}])

    def test_one_session_is_held_once_whatever_the_order_of_its_keys(self):
        doc = results.load(AFTER)
        with store.open_store(self.url()) as opened:
            self.assertTrue(opened.add(reversed_keys(doc)))
            self.assertFalse(opened.add(doc))
            self.assertFalse(opened.add(json.loads(json.dumps(doc, sort_keys=True))))
            self.assertEqual([s["session"] for s in opened.sessions()], [sorted_hash(doc)])

    def test_a_write_that_fails_midway_leaves_nothing_and_the_next_goes_through(self):
        doc = results.load(AFTER)
        broken = [dict(row, build=None) for row in store.index_rows(doc)]
        with store.open_store(self.url()) as opened:
            with mock.patch.object(store, "index_rows", return_value=broken), \
                    self.assertRaises(store.StoreError):
                opened.add(doc)
            self.assertEqual((opened.sessions(), opened.machines()), ([], {}))
            self.assertTrue(opened.add(doc))
            self.assertEqual(len(opened.rows()), len(store.index_rows(doc)))

    def test_sessions_come_in_the_order_they_ran_whatever_their_utc_offsets(self):
        url = self.url()
        docs = [session(date, f"{n}" * 40, [("Add-Clear", 1 + n / 100, 1, 1.1)])
                for n, date in enumerate(DATES)]
        with store.open_store(url) as opened:
            for doc in reversed(docs):
                opened.add(doc)
            self.assertEqual([s["date"] for s in opened.sessions()], list(DATES))
            rows = opened.rows()
        self.assertEqual([r["date"] for r in rows], list(DATES))
        # Even from rows handed over in another order.
        [one] = figures.series(list(reversed(rows)), BUILD, REFERENCE)
        self.assertEqual([p.date for p in one.points], list(DATES))
        status, out, _ = call(["store", "list", "--store", url])
        self.assertEqual([line.split()[0] for line in out.splitlines()], list(DATES))

    def test_export_writes_every_session_even_of_one_date(self):
        url = self.url()
        doc = results.load(AFTER)
        other = copy.deepcopy(doc)
        other["summary"][0]["ratio"] = 9.5
        with store.open_store(url) as opened:
            self.assertEqual((opened.add(doc), opened.add(other)), (True, True))
        folder = tempfile.mkdtemp()
        status, _, err = call(["store", "export", folder, "--store", url])
        self.assertEqual(status, 0, err)
        self.assertIn("2 sessions written", err)
        found = [results.load(os.path.join(folder, name)) for name in sorted(os.listdir(folder))]
        self.assertEqual(sorted(found, key=sorted_hash), sorted([doc, other], key=sorted_hash))


class SQLiteKeeping(KeepingCases, unittest.TestCase):
    def url(self):
        return "sqlite:" + os.path.join(tempfile.mkdtemp(), "results.sqlite")

    def test_store_wins_over_the_variable(self):
        named, variable = self.url(), self.url()
        with mock.patch.dict(os.environ, {store.VARIABLE: variable}):
            for argv in (["store", "import", AFTER], ["store", "list"], ["history"]):
                call(argv + ["--store", named])
        self.assertFalse(os.path.exists(variable[len("sqlite:"):]))
        with store.open_store(named) as opened:
            self.assertEqual(len(opened.sessions()), 1)


class PostgreSQLKeeping(KeepingCases, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = test_store.server()

    def url(self):
        return self.server.database()


if __name__ == "__main__":
    unittest.main()
