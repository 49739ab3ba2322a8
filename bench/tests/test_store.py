"""The results store, one suite on both backends: an SQLite file, and a real
PostgreSQL server started here (initdb in a folder of the tests', on a
socket in it; as the `postgres` user when the tests run as root), stopped
and removed when they end. Where the server's programs or psycopg are
missing the PostgreSQL cases skip, unless QLISTBENCH_REQUIRE_POSTGRESQL=1
(as the CI job sets it) makes that a failure."""

import atexit
import contextlib
import copy
import glob
import io
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
from unittest import mock

import tests
from qlistcompare import cli, options, workspace
from qlistcompare.files import fingerprints, profiles, results, store
from qlistcompare.settings import Settings
from tests.golden_inputs import NAMES
from tests.helpers import WAITING, StandIns, fake_program
from tests.test_trust import call

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GOLDEN = os.path.join(BENCH, "tests", "golden")
BEFORE, AFTER, PROFILE = (os.path.join(GOLDEN, NAMES[side])
                          for side in ("before", "after", "profile"))
PASSWORD = "s3cret-Pa55word"
USER = "qlc"
REQUIRED = os.environ.get("QLISTBENCH_REQUIRE_POSTGRESQL") == "1"

# Writes its sessions to the store once the gate file is there: (url, gate, sessions' file).
WRITER = """
import json, os, sys, time
sys.path.insert(0, %r)
from qlistcompare.files import store
url, gate, docs = sys.argv[1:4]
with open(docs) as f:
    docs = json.load(f)
while not os.path.exists(gate):
    time.sleep(0.01)
with store.open_store(url) as opened:
    print(json.dumps([opened.add(doc, kind="run") for doc in docs]))
""" % BENCH


def variants(doc, numbers):
    """Sessions unlike each other in content: `doc` dated afresh each."""
    out = []
    for n in numbers:
        found = copy.deepcopy(doc)
        found["date"] = f"2027-01-01T00:{n // 60:02d}:{n % 60:02d}+0000"
        out.append(found)
    return out


def server_programs():
    """The folder of PostgreSQL's initdb and pg_ctl, or None."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"),
                   key=lambda p: int(p.split(os.sep)[-3]) if p.split(os.sep)[-3].isdigit() else 0)
    if found:
        return os.path.dirname(found[-1])
    initdb = shutil.which("initdb")
    return os.path.dirname(initdb) if initdb and shutil.which("pg_ctl") else None


class Server:
    """A PostgreSQL server of the tests' own: its data and socket in a
    folder under the tests' temporary one, password authentication only."""

    def __init__(self, programs):
        self.programs = programs
        self.root = os.geteuid() == 0
        self.folder = tempfile.mkdtemp(prefix="postgresql-")
        self.data = os.path.join(self.folder, "data")
        self.started = False
        as_user = []
        if self.root:
            # The server refuses to run as root: Debian's postgres user runs
            # it, and may pass through (not list) the tests' private folders.
            import pwd
            owner = pwd.getpwnam("postgres")
            for folder in (tests.RUN_FOLDER, self.folder):
                os.chmod(folder, 0o711)
            os.chown(self.folder, owner.pw_uid, owner.pw_gid)
            as_user = ["runuser", "-u", "postgres", "--"]
        self.as_user = as_user
        password = os.path.join(self.folder, "password")
        with open(password, "w") as f:
            f.write(PASSWORD + "\n")
        if self.root:
            os.chown(password, owner.pw_uid, owner.pw_gid)
        self.run("initdb", "-D", self.data, "-U", USER, "--auth=scram-sha-256",
                 f"--pwfile={password}", "-E", "UTF8", "--no-sync")
        self.run("pg_ctl", "-D", self.data, "-l", os.path.join(self.data, "log"), "-w", "-o",
                 f"-c listen_addresses='' -k {self.data} -c fsync=off", "start")
        self.started = True
        self.databases = 0

    def run(self, program, *args):
        found = subprocess.run(self.as_user + [os.path.join(self.programs, program), *args],
                               capture_output=True, text=True, cwd=self.folder)
        if found.returncode != 0:
            raise AssertionError(f"{program} failed: {found.stdout}{found.stderr}")

    def url(self, database="postgres", password=PASSWORD):
        return (f"postgresql://{USER}:{password}@/{database}?host="
                + urllib.parse.quote(self.data, safe=""))

    def database(self):
        """The URL of a new, empty database of the server's."""
        import psycopg

        self.databases += 1
        name = f"store{self.databases}"
        with psycopg.connect(self.url(), autocommit=True) as connection:
            connection.execute(f"CREATE DATABASE {name}")
        return self.url(name)

    def stop(self):
        if self.started:
            self.started = False
            self.run("pg_ctl", "-D", self.data, "-m", "fast", "-w", "stop")
        shutil.rmtree(self.folder, ignore_errors=True)
        if self.root:
            os.chmod(tests.RUN_FOLDER, 0o700)


SERVER = []


def server():
    """The tests' server, started on first use; SkipTest where it cannot be
    (a failure instead under QLISTBENCH_REQUIRE_POSTGRESQL=1)."""
    if SERVER:
        return SERVER[0]
    programs = server_programs()
    try:
        import psycopg  # noqa: F401
    except ImportError:
        programs = None
    if programs is None:
        why = "PostgreSQL's server programs or python3-psycopg are not installed"
        if REQUIRED:
            raise AssertionError(why + ", and QLISTBENCH_REQUIRE_POSTGRESQL=1 requires them")
        raise unittest.SkipTest(why)
    SERVER.append(Server(programs))
    return SERVER[0]


@atexit.register
def tearDownModule():
    while SERVER:
        SERVER.pop().stop()


class StoreCases:
    """What either backend must do; `url()` names a new, empty store."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()

    def test_sessions_are_kept_whole_indexed_and_each_held_once(self):
        url = self.url()
        before, after = results.load(BEFORE), results.load(AFTER)
        with store.open_store(url) as opened:
            self.assertEqual((opened.add(after, kind="run"), opened.add(before)), (True, True))
            # The same content again, from its file or from memory, under any kind.
            self.assertFalse(opened.add(results.load(AFTER), kind="calibrate"))
        with store.open_store(url) as opened:
            rows = opened.rows()
            docs = dict(opened.documents())
            machines = opened.machines()
            qt5 = opened.rows(build="qt5-x86_64", workload="Add-Clear")
            none = opened.rows(machine="000000000000")
        # By date: before (10:00) then after (11:00); never the reference's own row.
        expected = [(doc["date"], row["build"], row["workload"], row["ratio"], row["ci_low"],
                     row["verdict"]) for doc in (before, after) for row in doc["summary"]
                    if row["build"] != doc["reference"]]
        self.assertEqual([(r["date"], r["build"], r["workload"], r["ratio"], r["ci_low"],
                           r["verdict"]) for r in rows], expected)
        self.assertEqual(set(rows[0]), set(store.ROW_KEYS))
        self.assertEqual({r["kind"] for r in rows if r["date"] == after["date"]}, {"run"})
        self.assertEqual({r["kind"] for r in rows if r["date"] == before["date"]},
                         {store.IMPORTED})
        machine = fingerprints.machine_id(after["machine"]["fingerprint"])
        self.assertEqual({r["machine"] for r in rows}, {machine})
        self.assertEqual(machines, {machine: after["machine"]["fingerprint"]})
        self.assertEqual(os.path.basename(profiles.default_path(after["machine"]["fingerprint"])),
                         f"profile-{machine}.json")
        self.assertEqual({r["build_commit"] for r in rows}, {after["commit"]})
        self.assertEqual({r["state"] for r in qt5},
                         {before["calibration"]["states"]["Add-Clear"],
                          after["calibration"]["states"]["Add-Clear"]})
        self.assertEqual((len(qt5), none), (2, []))
        self.assertEqual(sorted(docs.values(), key=lambda d: d["date"]), [before, after])

    def test_two_processes_writing_at_once_both_land(self):
        url = self.url()
        doc = results.load(AFTER)
        shared = variants(doc, range(10))
        gate = os.path.join(self.folder, "go")
        writers = []
        for own in (range(100, 110), range(200, 210)):
            docs = os.path.join(self.folder, f"docs-{own[0]}.json")
            with open(docs, "w") as f:
                json.dump(variants(doc, own) + shared, f)
            writers.append(subprocess.Popen([sys.executable, "-c", WRITER, url, gate, docs],
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                            text=True))
        open(gate, "w").close()
        ends = [writer.communicate(timeout=120) for writer in writers]
        for writer, (out, err) in zip(writers, ends):
            self.assertEqual(writer.returncode, 0, err)
        added = [json.loads(out) for out, _ in ends]
        self.assertEqual([sum(a[:10]) for a in added], [10, 10])
        # Each shared session landed once, by one writer or the other.
        self.assertEqual([a + b for a, b in zip(added[0][10:], added[1][10:])], [1] * 10)
        with store.open_store(url) as opened:
            self.assertEqual(len(opened.sessions()), 30)
            per_session = len([r for r in doc["summary"] if r["build"] != doc["reference"]])
            self.assertEqual(len(opened.rows()), 30 * per_session)

    def test_an_older_store_is_migrated_and_a_newer_one_refused(self):
        url = self.url()
        with store.open_store(url) as opened:
            opened.add(results.load(AFTER))
        newer = store.schema.SCHEMA_VERSION + 1
        later = {**store.MIGRATIONS, newer: ("ALTER TABLE sessions ADD COLUMN note TEXT",)}
        with mock.patch.object(store.schema, "MIGRATIONS", later), \
                mock.patch.object(store.schema, "SCHEMA_VERSION", newer):
            with store.open_store(url) as opened:
                self.assertEqual(opened.version(), newer)
                self.assertEqual(opened.execute("SELECT note FROM sessions").fetchall(), [(None,)])
                self.assertEqual(len(opened.rows()), 6)
        with self.assertRaises(store.StoreError) as refused:
            store.open_store(url)
        self.assertIn(f"schema version {newer}, made by a newer compare.py; this one reads up "
                      f"to {newer - 1}", str(refused.exception))
        self.assertNotIn("\n", str(refused.exception))

    def test_a_document_read_back_is_checked_before_use(self):
        url = self.url()
        with store.open_store(url) as opened:
            opened.add(results.load(AFTER))
            (digest,) = [s["session"] for s in opened.sessions()]
            # Changed behind the tool's back, and a session that is no session.
            opened.execute("UPDATE sessions SET document = ? WHERE hash = ?",
                           (store.canonical(results.load(BEFORE)), digest))
            broken = json.dumps({"kind": "qlistcompare session", "schema_version": 3})
            opened.execute("INSERT INTO sessions (hash, date, kind, reference, stored, document) "
                           "VALUES (?, 'x', 'run', 'a', 'x', ?)", (store.content_hash(broken),
                                                                   broken))
            for wanted, said in (([digest], "is not the one its hash names"),
                                 ([store.content_hash(broken)], "builds: missing or empty")):
                with self.subTest(said), self.assertRaises(store.StoreError) as refused:
                    list(opened.documents(wanted))
                self.assertIn(said, str(refused.exception))

    def test_import_then_export_gives_files_that_load_as_the_originals(self):
        url = self.url()
        status, _, err = call(["store", "import", BEFORE, AFTER, PROFILE, "--store", url])
        self.assertEqual(status, 0, err)
        self.assertIn("a calibration profile, not a session; skipped", err)
        self.assertIn("2 sessions kept in the store", err)
        status, _, err = call(["store", "import", AFTER, "--store", url])
        self.assertEqual(status, 0, err)
        self.assertIn("held already in the store", err)
        status, out, _ = call(["store", "list", "--store", url])
        self.assertEqual(len(out.splitlines()), 2)
        folder = os.path.join(self.folder, "exported")
        status, _, err = call(["store", "export", folder, "--store", url])
        self.assertEqual(status, 0, err)
        written = sorted(os.listdir(folder))
        self.assertEqual([results.load(os.path.join(folder, name)) for name in written],
                         [results.load(BEFORE), results.load(AFTER)])
        # Again, over its own files; a file that is not a session stays as it is.
        squatter = os.path.join(folder, written[0])
        with open(squatter, "w") as f:
            f.write("notes\n")
        status, _, err = call(["store", "export", folder, "--store", url])
        self.assertEqual(status, 1)
        self.assertIn("not a session saved by run --json", err)
        with open(squatter) as f:
            self.assertEqual(f.read(), "notes\n")


class SQLiteStore(StoreCases, unittest.TestCase):
    def url(self):
        return "sqlite:" + os.path.join(tempfile.mkdtemp(), "results.sqlite")

    def test_the_default_is_a_private_file_in_the_data_folder_unless_the_variable_names_one(self):
        data = tempfile.mkdtemp()
        named = os.path.join(tempfile.mkdtemp(), "named.sqlite")
        with mock.patch.dict(os.environ, {"XDG_DATA_HOME": data}):
            store.open_store().close()
            path = os.path.join(data, "qlistcompare", "results.sqlite")
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
            with mock.patch.dict(os.environ, {store.VARIABLE: "sqlite:" + named}):
                store.open_store().close()
        self.assertTrue(os.path.exists(named))
        self.assertNotIn(store.VARIABLE, os.environ)

    def test_a_file_or_folder_others_may_write_or_a_file_of_something_else_is_refused(self):
        # Group members count as others: each of the two write bits alone is refused.
        def group_folder(folder):
            os.chmod(folder, 0o770)
            return os.path.join(folder, "results.sqlite")

        def others_folder(folder):
            os.chmod(folder, 0o707)
            return os.path.join(folder, "results.sqlite")

        def group_file(folder):
            path = os.path.join(folder, "results.sqlite")
            store.open_store(path).close()
            os.chmod(path, 0o660)
            return path

        def others_file(folder):
            path = group_file(folder)
            os.chmod(path, 0o606)
            return path

        def link(folder):
            os.symlink(os.path.join(folder, "elsewhere.sqlite"), os.path.join(folder, "l.sqlite"))
            return os.path.join(folder, "l.sqlite")

        def other_database(folder):
            path = os.path.join(folder, "other.sqlite")
            with contextlib.closing(sqlite3.connect(path)) as connection:
                connection.execute("CREATE TABLE accounts (name TEXT)")
            return path

        def not_a_database(folder):
            path = os.path.join(folder, "notes.sqlite")
            with open(path, "w") as f:
                f.write("notes " * 400)
            return path

        def no_folder(folder):
            return os.path.join(folder, "missing", "results.sqlite")

        for case, said in ((no_folder, "no folder"),
                           (group_folder, "no one else may write in"),
                           (others_folder, "no one else may write in"),
                           (group_file, "no one else may write"),
                           (others_file, "no one else may write"),
                           (link, "a link is not followed"),
                           (other_database, "a database of something else (tables accounts)"),
                           (not_a_database, "not a database")):
            with self.subTest(case.__name__):
                path = case(tempfile.mkdtemp())
                with self.assertRaises(store.StoreError) as refused:
                    store.open_store(path)
                self.assertIn(said, str(refused.exception))
                self.assertNotIn("\n", str(refused.exception))

    def test_a_failing_store_leaves_the_saved_file_whole_and_the_status_1(self):
        folder = self.folder
        programs = {key: fake_program(folder, key, WAITING) for key in ("a", "b")}
        unsafe = tempfile.mkdtemp()
        os.chmod(unsafe, 0o777)
        kept = os.path.join(folder, "kept.sqlite")
        down = f"postgresql://{USER}:{PASSWORD}@/x?host={urllib.parse.quote(folder)}"
        cases = [("sqlite:" + os.path.join(unsafe, "r.sqlite"), 1),
                 (down, 1), ("sqlite:" + kept, 0)]
        for url, expected in cases:
            with self.subTest(store.masked(url)):
                path = os.path.join(tempfile.mkdtemp(), "session.json")
                status, _, err = call(
                    ["run", "--build-root", os.path.join(folder, "root"), "--reference", "a",
                     "--cpu", "none", "--warmup", "0", "--rounds", "2", "--placements", "1",
                     "--no-callgrind", "--chart", os.path.join(folder, "c.svg"), "--store", url]
                    + (["--json", path] if expected else []), StandIns(programs))
                self.assertEqual(status, expected, err)
                self.assertNotIn(PASSWORD, err)
                if expected:
                    self.assertEqual(results.load(path)["reference"], "a")
                    self.assertEqual(len([line for line in err.splitlines()
                                          if "not kept in the store" in line]), 1)
        # Without --json, the store holds the session all the same.
        with store.open_store(kept) as opened:
            self.assertEqual([s["kind"] for s in opened.sessions()], ["run"])
            self.assertEqual(next(opened.documents())[1]["reference"], "a")

    def test_a_calibration_keeps_each_session_and_a_failing_store_costs_only_the_status(self):
        folder = self.folder
        programs = {key: fake_program(folder, key, WAITING) for key in ("a", "b")}
        unsafe = tempfile.mkdtemp()
        os.chmod(unsafe, 0o777)
        kept = os.path.join(folder, "kept.sqlite")
        for url, expected in (("sqlite:" + kept, 0), (os.path.join(unsafe, "r.sqlite"), 1)):
            with self.subTest(url):
                sessions = tempfile.mkdtemp()
                profile = os.path.join(tempfile.mkdtemp(), "profile.json")
                status, _, err = call(
                    ["calibrate", "--build-root", os.path.join(folder, "root"), "--reference",
                     "a", "--cpu", "none", "--warmup", "0", "--rounds", "2", "--placements", "1",
                     "--sessions", "3", "--keep", sessions, "--profile", profile,
                     "--store", url], StandIns(programs))
                self.assertEqual(status, expected, err)
                self.assertEqual(profiles.load(profile)["sessions"], 3)
                self.assertEqual(len(os.listdir(sessions)), 3)
        with store.open_store(kept) as opened:
            self.assertEqual([s["kind"] for s in opened.sessions()], ["calibrate"] * 3)


class PostgreSQLStore(StoreCases, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = server()

    def url(self):
        return self.server.database()

    def test_a_password_is_in_no_message(self):
        url = self.url()
        wrong = url.replace(PASSWORD, PASSWORD + "x")
        down = f"postgresql://{USER}:{PASSWORD}@/x?host={urllib.parse.quote(self.folder)}"
        in_query = (f"postgresql:///x?user={USER}&password={PASSWORD}&host="
                    + urllib.parse.quote(self.folder))
        for given in (wrong, down, in_query):
            with self.subTest(given.split("@")[-1].split("?")[0] or "in the query"):
                with self.assertRaises(store.StoreError) as refused:
                    store.open_store(given)
                self.assertNotIn(PASSWORD, str(refused.exception))
                self.assertIn(store.MASK, str(refused.exception))
                status, out, err = call(["store", "list", "--store", given])
                self.assertEqual(status, 1)
                self.assertNotIn(PASSWORD, out + err)
        with store.open_store(url) as opened:
            self.assertNotIn(PASSWORD, opened.where)
            said = io.StringIO()
            with contextlib.redirect_stderr(said):
                self.assertTrue(workspace.keep_in_store(Settings("run", store=url),
                                                        results.load(AFTER)))
            self.assertNotIn(PASSWORD, said.getvalue())
            self.assertIn("session kept in the store", said.getvalue())
        with self.assertRaises(SystemExit), contextlib.redirect_stderr(io.StringIO()) as said:
            cli.arguments(["run", "--store", f"postgresql://u:{PASSWORD}@[bad/x"])
        self.assertNotIn(PASSWORD, said.getvalue())
        self.assertIn("--store", said.getvalue())
        self.assertEqual(options.store_url(url), url)


if __name__ == "__main__":
    unittest.main()
