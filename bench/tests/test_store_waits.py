"""Waiting on a store: a reader waits for no writer and writes nothing (not
even on a read-only file system); a writer's wait for another writer, or
for another client's migration, is bounded and said where it begins."""

import contextlib
import os
import sqlite3
import subprocess
import tempfile
import unittest
from unittest import mock

from qlistcompare.files import results, store
from qlistcompare.files.store import backends
from tests import test_store
from tests.test_store import AFTER, BEFORE
from tests.test_trust import call


def filled(path):
    with store.open_store(path) as opened:
        opened.add(results.load(BEFORE))
        opened.add(results.load(AFTER))
    return path


def noted():
    said = []
    return said, said.append


class SQLiteWaits(unittest.TestCase):
    def setUp(self):
        self.path = filled(os.path.join(tempfile.mkdtemp(), "results.sqlite"))

    @contextlib.contextmanager
    def writer_holding(self):
        other = sqlite3.connect(self.path, isolation_level=None)
        other.execute("BEGIN IMMEDIATE")
        try:
            yield other
        finally:
            other.execute("ROLLBACK")
            other.close()

    def test_readers_go_on_while_another_writer_holds_the_store(self):
        with self.writer_holding():
            for argv in (["store", "list"], ["store", "export", tempfile.mkdtemp()]):
                with self.subTest(argv[1]):
                    status, out, err = call(argv + ["--store", self.path])
                    self.assertEqual(status, 0, err)
                    self.assertNotIn("waiting", err)
            said, notice = noted()
            with store.open_store(self.path, write=False, notice=notice) as opened:
                self.assertEqual(len(opened.rows()), 12)
            self.assertEqual(said, [])

    def test_a_writer_waits_a_bounded_time_for_another_and_says_so(self):
        said, notice = noted()
        with mock.patch.object(backends, "BUSY_SECONDS", 1), self.writer_holding():
            with store.open_store(self.path, notice=notice) as opened:
                doc = test_store.variants(results.load(AFTER), [7])[0]
                with self.assertRaises(store.StoreError) as refused:
                    opened.add(doc)
        self.assertIn("another writer held the store for over 1 s", str(refused.exception))
        self.assertEqual(len(said), 1)
        self.assertIn("another writer holds the store; waiting up to 1 s", said[0])
        # Once the other is done, the same write goes through.
        with store.open_store(self.path) as opened:
            self.assertTrue(opened.add(doc))

    def test_a_reader_changes_nothing_and_makes_no_store(self):
        with open(self.path, "rb") as f:
            before = f.read()
        missing = os.path.join(tempfile.mkdtemp(), "none.sqlite")
        for argv in (["store", "list"], ["history"], ["store", "export", tempfile.mkdtemp()]):
            with self.subTest(argv[:2]):
                call(argv + ["--store", self.path])
                with open(self.path, "rb") as f:
                    self.assertEqual(f.read(), before)
                status, _, err = call(argv + ["--store", missing])
                self.assertFalse(os.path.exists(missing), err)
        self.assertIn("holds no session", call(["store", "list", "--store", missing])[2])
        with store.open_store(self.path, write=False) as opened, \
                self.assertRaises(store.StoreError):
            opened.add(results.load(AFTER))

    def test_a_store_on_a_read_only_file_system_is_read(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a file system needs root")
        place = tempfile.mkdtemp()
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m,mode=0700", "tmpfs", place],
                          capture_output=True).returncode != 0:
            self.skipTest("no tmpfs can be mounted here")
        self.addCleanup(subprocess.run, ["umount", place], capture_output=True)
        path = filled(os.path.join(place, "results.sqlite"))
        subprocess.run(["mount", "-o", "remount,ro", place], check=True)
        status, out, err = call(["store", "list", "--store", path])
        self.assertEqual((status, len(out.splitlines())), (0, 2), err)
        with store.open_store(path, write=False) as opened:
            self.assertEqual(len(opened.rows()), 12)


class PostgreSQLWaits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = test_store.server()

    def test_another_clients_migration_is_waited_for_a_bounded_time_and_said(self):
        import psycopg

        current, fresh = self.server.database(), self.server.database()
        filled(current)
        # An advisory lock is of one database: the one to be migrated.
        with psycopg.connect(fresh, autocommit=True) as other:
            other.execute("SELECT pg_advisory_lock(%s)", (backends.MIGRATION_LOCK,))
            said, notice = noted()
            with mock.patch.object(backends, "MIGRATION_SECONDS", 1):
                # A store that needs no migration takes no lock.
                with store.open_store(current, write=False, notice=notice) as opened:
                    self.assertEqual(len(opened.sessions()), 2)
                with store.open_store(current, notice=notice) as opened:
                    self.assertFalse(opened.add(results.load(AFTER)))
                self.assertEqual(said, [])
                with self.assertRaises(store.StoreError) as refused:
                    store.open_store(fresh, notice=notice)
            self.assertIn("migration lock", str(refused.exception))
            self.assertIn("for over 1 s", str(refused.exception))
            self.assertEqual(len(said), 1)
            self.assertIn("another client is migrating the store", said[0])
        with store.open_store(fresh) as opened:
            self.assertEqual(opened.version(), store.SCHEMA_VERSION)

    def test_a_reader_writes_nothing(self):
        url = self.server.database()
        filled(url)
        with store.open_store(url, write=False) as opened:
            with self.assertRaises(store.StoreError):
                opened.add(test_store.variants(results.load(AFTER), [3])[0])
            with self.assertRaises(store.StoreError) as refused:
                opened.guarded(lambda: opened.execute("DELETE FROM sessions"))
            self.assertIn("read-only", str(refused.exception))


if __name__ == "__main__":
    unittest.main()
