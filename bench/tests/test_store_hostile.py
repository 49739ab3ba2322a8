"""What another writer of a store, or an imported file, may have put there:
values that would act on the machine if they reached a process or a
suggested command, outputs that would replace the store itself, files that
are no files, values of the wrong type, and text that a terminal acts on."""

import contextlib
import os
import shlex
import sqlite3
import tempfile
import threading
import unittest
from unittest import mock

import numpy as np

from qlistcompare.files import fingerprints, results, store
from qlistcompare.processes import git as git_module
from tests.fake_store import MACHINE, session
from tests.helpers import WAITING, StandIns, fake_program
from tests.test_store import AFTER, BEFORE
from tests.test_trust import call

HERE = fingerprints.machine_id(MACHINE)


def stepped(commits, build="qt6-x86_64@HEAD"):
    """Sessions of one build whose ratio steps up by 4 % halfway, each at
    the commit `commits` gives for its index."""
    rng = np.random.default_rng(3)
    count = len(commits)
    ratios = [float(np.exp(rng.normal(0, 0.003))) * (1.04 if i >= count // 2 else 1)
              for i in range(count)]
    return [session(f"2027-01-01T00:00:{i:02d}+0000", commits[i],
                    [("Add-Clear", r, r * 0.99, r * 1.01)], build=build)
            for i, r in enumerate(ratios)]


def sqlite_store(docs):
    path = os.path.join(tempfile.mkdtemp(), "results.sqlite")
    with store.open_store(path) as opened:
        for doc in docs:
            opened.add(doc, kind="run")
    return path


class StoredValuesReachNoProcess(unittest.TestCase):
    def history_recording_processes(self, path):
        started = []
        real = git_module.run_to_end

        def recording(argv, **options):
            started.append(list(argv))
            return real(argv, **options)

        with mock.patch.object(git_module, "run_to_end", recording):
            found = call(["history", "--store", "sqlite:" + path, "--machine", HERE])
        return found, started

    def test_a_stored_commit_that_is_an_option_reaches_no_process_nor_the_suggestion(self):
        folder = tempfile.mkdtemp()
        victim, made = os.path.join(folder, "victim"), os.path.join(folder, "made")
        with open(victim, "w") as f:
            f.write("kept\n")
        for before, after in ((f"--output={victim}", f"--output={made}"),
                              ("-o" + made, "a" * 40), ("a" * 40, "HEAD;touch " + made),
                              ("a" * 40, "b" * 39 + " ")):
            with self.subTest(before=before, after=after):
                commits = [before] * 15 + [after] * 15
                (status, out, err), started = self.history_recording_processes(
                    sqlite_store(stepped(commits)))
                self.assertEqual(status, 0, err)
                self.assertIn("---- change", out)
                with open(victim) as f:
                    self.assertEqual(f.read(), "kept\n")
                self.assertEqual(sorted(os.listdir(folder)), ["victim"])
                for argv in started:
                    self.assertFalse([a for a in argv if made in a or victim in a], argv)
                    self.assertTrue(all(a not in argv for a in (before, after)), argv)
                self.assertNotIn("bisect: compare.py bisect", out)

    def test_git_is_given_stored_commits_after_end_of_options_and_the_suggestion_is_quoted(self):
        key = "qt6-x86_64$(touch x)"
        commits = ["c" * 40] * 15 + ["d" * 40] * 15
        (status, out, err), started = self.history_recording_processes(
            sqlite_store(stepped(commits, build=key + "@HEAD")))
        self.assertEqual(status, 0, err)
        counting = [argv for argv in started if "rev-list" in argv]
        self.assertTrue(counting)
        for argv in counting:
            self.assertEqual(argv[argv.index("--end-of-options") + 1:],
                             ["c" * 40 + ".." + "d" * 40])
        line = next(line for line in out.splitlines() if "bisect: " in line)
        self.assertEqual(shlex.split(line.partition("bisect: ")[2]),
                         ["compare.py", "bisect", "c" * 8, "d" * 8, "--builds", key])


class NoOutputReplacesAnInput(unittest.TestCase):
    def test_no_command_writes_over_its_sqlite_store_or_its_side_files(self):
        folder = tempfile.mkdtemp()
        programs = {key: fake_program(folder, key, WAITING) for key in ("a", "b")}
        run = ["run", "--build-root", os.path.join(folder, "root"), "--reference", "a", "--cpu",
               "none", "--warmup", "0", "--rounds", "2", "--placements", "1", "--no-callgrind"]
        calibrate = ["calibrate", "--build-root", os.path.join(folder, "root"), "--reference",
                     "a", "--cpu", "none", "--warmup", "0", "--rounds", "2", "--placements", "1",
                     "--sessions", "3", "--keep", tempfile.mkdtemp()]
        for argv, through in ((["history", "--html", "{s}"], "--store"),
                              (["history", "--json", "{s}"], "--store"),
                              (["history", "--html", "{s}-wal"], "--store"),
                              (["history", "--html", "{s}"], "variable"),
                              (run + ["--html", "{s}"], "--store"),
                              (run + ["--json", "{s}", "--force"], "--store"),
                              (run + ["--export-csv", "{s}"], "variable"),
                              (calibrate + ["--json", "{s}", "--force"], "--store"),
                              (calibrate + ["--profile", "{s}"], "--store")):
            with self.subTest(" ".join(argv[:1] + argv[-2:]), through=through):
                path = sqlite_store(stepped(["e" * 40] * 4))
                with open(path, "rb") as f:
                    kept = f.read()
                named = [a.format(s=path) for a in argv]
                variable = {store.VARIABLE: path} if through == "variable" else {}
                with mock.patch.dict(os.environ, variable):
                    status, _, err = call(named + (["--store", path] if through == "--store"
                                                   else []), StandIns(programs))
                self.assertNotEqual(status, 0, err)
                # --json refuses a file not of its kind already; --force lets that go.
                if argv[-2:] != ["--json", "{s}"]:
                    self.assertIn("is one of the files read (the store", err)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), kept)


class ImportReadsRegularFilesAlone(unittest.TestCase):
    def test_a_fifo_a_device_or_a_folder_is_refused_without_waiting(self):
        folder = tempfile.mkdtemp()
        fifo = os.path.join(folder, "session.json")
        os.mkfifo(fifo)
        url = "sqlite:" + os.path.join(folder, "results.sqlite")
        for path in (fifo, "/dev/zero", folder):
            with self.subTest(path):
                found = []
                worker = threading.Thread(target=lambda: found.append(
                    call(["store", "import", path, BEFORE, "--store", url])), daemon=True)
                worker.start()
                worker.join(60)
                if worker.is_alive():
                    # Let the stuck reader go before failing.
                    os.close(os.open(fifo, os.O_RDWR | os.O_NONBLOCK))
                    self.fail(f"store import {path} is still waiting")
                status, _, err = found[0]
                self.assertEqual(status, 1, err)
                self.assertIn("not a regular file", err)
                self.assertIn("sessions kept in the store", err)


# A damage, what the refusal says, and the commands that read what it damaged.
# SQLite turns a number into text in a TEXT column: a blob stays itself.
EVERY = ("list", "history", "export")
DAMAGES = (
    ("UPDATE store_version SET version = 'one'", "store_version holds 'one'", EVERY),
    ("UPDATE sessions SET date = x'3230'", "date holds b'20'", EVERY),
    ("UPDATE session_rows SET session = x'07' WHERE session = (SELECT hash FROM sessions "
     "WHERE rowid = 1); UPDATE sessions SET hash = x'07' WHERE rowid = 1",
     "session holds b'\\x07'", EVERY),
    ("UPDATE sessions SET kind = x'6b'", "kind holds b'k'", EVERY),
    ("UPDATE session_rows SET session = '../../x' WHERE session = (SELECT hash FROM sessions "
     "WHERE rowid = 1); UPDATE sessions SET hash = '../../x' WHERE rowid = 1",
     "session holds '../../x', not a content hash", EVERY),
    ("UPDATE session_rows SET ratio = 'fast'", "ratio holds 'fast'", ("history",)),
    ("UPDATE session_rows SET workload = x'00ff'", "workload holds b'\\x00\\xff'",
     ("history",)),
)


class ADamagedStoreIsRefusedInOneLine(unittest.TestCase):
    def damaged(self, statement):
        path = sqlite_store(stepped(["e" * 40] * 4))
        with contextlib.closing(sqlite3.connect(path)) as connection:
            connection.executescript("PRAGMA foreign_keys=OFF; " + statement)
        return path

    def test_store_list_history_and_export_say_the_damage_in_one_line(self):
        commands = {"list": ["store", "list"], "history": ["history", "--machine", HERE],
                    "export": ["store", "export", tempfile.mkdtemp()]}
        for statement, said, reading in DAMAGES:
            for argv in (commands[name] for name in reading):
                with self.subTest(statement, command=argv[:2]):
                    path = self.damaged(statement)
                    status, out, err = call(argv + ["--store", path])
                    self.assertEqual(status, 1, out + err)
                    self.assertNotIn("Traceback", err)
                    lines = [line for line in err.splitlines() if said in line]
                    self.assertEqual(len(lines), 1, err)

    def test_run_saves_and_reports_whatever_the_store_it_keeps_in_holds(self):
        folder = tempfile.mkdtemp()
        programs = {key: fake_program(folder, key, WAITING) for key in ("a", "b")}
        for statement, said, _ in DAMAGES[:1] + (("DROP TABLE sessions", "no such table", ()),):
            with self.subTest(statement):
                saved = os.path.join(tempfile.mkdtemp(), "session.json")
                status, out, err = call(
                    ["run", "--build-root", os.path.join(folder, "root"), "--reference", "a",
                     "--cpu", "none", "--warmup", "0", "--rounds", "2", "--placements", "1",
                     "--no-callgrind", "--json", saved, "--store", self.damaged(statement)],
                    StandIns(programs))
                self.assertEqual(status, 1, err)
                self.assertNotIn("Traceback", err)
                self.assertIn("session not kept in the store", err)
                self.assertIn(said, err)
                self.assertEqual(results.load(saved)["reference"], "a")
                # The report follows all the same.
                self.assertIn("| Workload ", out)


class ListedTextIsNeutralised(unittest.TestCase):
    def test_control_characters_and_escapes_in_stored_text_are_shown_escaped(self):
        path = sqlite_store([results.load(BEFORE), results.load(AFTER)])
        hostile = "\x1b]0;owned\x07\x1b[2J\r\u202eevil\n"
        with contextlib.closing(sqlite3.connect(path)) as connection:
            connection.execute("UPDATE sessions SET kind = ?, machine = ?, reference = ?, "
                               "date = ?", (hostile, hostile, hostile, "2027" + hostile))
            connection.commit()
        status, out, err = call(["store", "list", "--store", path])
        self.assertEqual(status, 0, err)
        self.assertEqual(len(out.splitlines()), 2)
        for char in "\x1b\x07\r\u202e":
            self.assertNotIn(char, out)
        self.assertIn("\\x1b]0;owned", out)


if __name__ == "__main__":
    unittest.main()
