"""No output replaces what the tool did not write (a file of another kind, an
input, one of its own, a link, a device); a session whose save fails is kept
in a file of its own and the line says where; a closed standard stream costs
its text, never the session, and a report that cannot be printed is status 1."""

import contextlib
import errno
import io
import json
import os
import pwd
import resource
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

from qlistcompare import cli, workspace
from qlistcompare.building import qtsource
from qlistcompare.commands import run
from qlistcompare.files import outputs, profiles, results
from qlistcompare.processes import paths
from qlistcompare.processes.progress import Progress
from qlistcompare.settings import Settings
from tests.helpers import WAITING, StandIns, default_signals, fake_program, profile, saved
from tests.test_accidents import DRIVER, SIGNAL_AT, short_argv
from tests.test_cli import BENCH, HANG, driver, message

NOTES = "the user's own notes\n"
# Under /dev, where a regular file could be made (it is not there).
NO_FOLDER = "/dev/qlistcompare-test-none"


@contextlib.contextmanager
def nothing_under_dev():
    """A guard: should a refusal fail, no rename or new file reaches /dev,
    /proc or /sys (as root, /dev/stdout itself could be replaced)."""
    real_replace, real_mkstemp, real_named = (os.replace, tempfile.mkstemp,
                                              tempfile.NamedTemporaryFile)

    def system(path):
        path = os.path.abspath(os.fspath(path))
        return any(path == top or path.startswith(top + "/") for top in ("/dev", "/proc", "/sys"))

    def guarded_replace(source, target, *args, **kwargs):
        if system(target) or system(os.path.realpath(os.path.dirname(os.path.abspath(target)))):
            raise AssertionError(f"a rename onto {target}")
        return real_replace(source, target, *args, **kwargs)

    def guarded_mkstemp(*args, dir=None, **kwargs):
        if dir is not None and system(os.path.realpath(dir)):
            raise AssertionError(f"a new file in {dir}")
        return real_mkstemp(*args, dir=dir, **kwargs)

    def guarded_named(*args, dir=None, **kwargs):
        if dir is not None and system(os.path.realpath(dir)):
            raise AssertionError(f"a new file in {dir}")
        return real_named(*args, dir=dir, **kwargs)

    with mock.patch("os.replace", guarded_replace), mock.patch(
            "tempfile.mkstemp", guarded_mkstemp), mock.patch(
            "tempfile.NamedTemporaryFile", guarded_named):
        yield


def command(folder, argv):
    """cli.main in this process with two stand-in builds: (status, stdout, stderr)."""
    programs = {key: fake_program(folder, key, WAITING) for key in ("a", "b")}
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            status = cli.main(argv, catalogue=StandIns(programs))
        except SystemExit as end:
            status = end.code
    return status, out.getvalue(), err.getvalue()


def contents(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


def rescued_path(err):
    """The file a line of standard error says the session was kept in."""
    line = next(line for line in err.splitlines() if "; kept in " in line)
    return line.rsplit("; kept in ", 1)[1]


def three_sessions(folder):
    return [saved(folder, f"s{n}.json", (1.0, 1.5), seed=n) for n in (1, 2, 3)]


def calibrate_from(folder, paths, *more):
    return command(folder, ["calibrate", "--build-root", os.path.join(folder, "root"),
                            "--profile", os.path.join(folder, "profile.json"), "--from",
                            *paths, *more])


class NothingOfAnotherKindIsReplaced(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()

    def test_run_json_replaces_only_a_saved_session_unless_forced(self):
        folder = self.folder
        sessions = three_sessions(folder)
        self.assertEqual(calibrate_from(folder, sessions, "--json",
                                        os.path.join(folder, "figures.json"))[0], 0)
        doc = results.load(sessions[0])
        cases = {
            # name: (what is there, --force, the status, whether it is replaced)
            "a text file of the user's": (lambda p: write(p, NOTES), False, 2, False),
            "the same, forced": (lambda p: write(p, NOTES), True, 0, True),
            "calibration figures": (lambda p: shutil.copy(os.path.join(folder, "figures.json"),
                                                          p), False, 2, False),
            "a calibration profile": (lambda p: profile(folder, doc, name=os.path.basename(p)),
                                      False, 2, False),
            # It has a schema version, builds and a reference, as a session has.
            "a profile as calibrate saves it": (
                lambda p: shutil.copy(os.path.join(folder, "profile.json"), p), False, 2, False),
            "JSON that is no session": (lambda p: write(p, '{"builds": {}}'), False, 2, False),
            "a saved session": (lambda p: shutil.copy(sessions[0], p), False, 0, True),
            "a session of an older schema": (
                lambda p: write(p, json.dumps(dict(doc, schema_version=1))), False, 0, True),
        }
        for number, (name, (make, force, status, replaced)) in enumerate(cases.items()):
            with self.subTest(name):
                path = os.path.join(folder, f"out{number}.json")
                make(path)
                before = contents(path)
                # A folder of its own: what a case builds is its own.
                case = os.path.join(folder, f"case{number}")
                os.makedirs(case)
                argv = short_argv(case, "--json", path, "--seed", "7") + (
                    ["--force"] if force else [])
                got, out, err = command(case, argv)
                self.assertEqual(got, status, err)
                self.assertNotIn("Traceback", err)
                if replaced:
                    self.assertEqual(results.load(path)["settings"]["seed"], 7)
                else:
                    self.assertEqual(contents(path), before)
                    self.assertEqual(len(message(err)), 1, err)
                    self.assertIn(f"--json {path}: a file that is not a session", err)
                    self.assertIn("--force", err)
                    self.assertFalse(os.path.exists(os.path.join(case, "root", "run")))

    def test_calibrate_json_replaces_only_calibration_figures_and_never_an_input(self):
        folder = self.folder
        sessions = three_sessions(folder)
        figures = os.path.join(folder, "figures.json")
        self.assertEqual(calibrate_from(folder, sessions, "--json", figures)[0], 0)
        notes = write(os.path.join(folder, "notes.txt"), NOTES)
        link = os.path.join(folder, "link.json")
        os.symlink(sessions[1], link)
        cases = {
            # name: (--json, more options, status, the refusal)
            "calibration figures": (figures, [], 0, None),
            "a session": (sessions[2] + ".copy", [], 2, "not calibration figures"),
            "a text file": (notes, [], 2, "not calibration figures"),
            "a text file, forced": (notes, ["--force"], 0, None),
            "an input": (sessions[0], [], 2, f"--from {sessions[0]}"),
            "an input, forced": (sessions[0], ["--force"], 2, f"--from {sessions[0]}"),
            "an input through a link": (link, ["--force"], 2, f"--from {sessions[1]}"),
        }
        shutil.copy(sessions[2], sessions[2] + ".copy")
        inputs = {path: contents(path) for path in sessions}
        for name, (path, more, status, refusal) in cases.items():
            with self.subTest(name):
                before = contents(path)
                got, out, err = calibrate_from(folder, sessions, "--json", path, *more)
                self.assertEqual(got, status, err)
                if refusal:
                    self.assertEqual(len(message(err)), 1, err)
                    self.assertIn(refusal, err)
                    self.assertEqual(contents(path), before)
                else:
                    self.assertTrue(results.is_calibration(path), err)
                self.assertEqual({p: contents(p) for p in sessions}, inputs)
        self.assertTrue(os.path.islink(link))

    def test_a_live_calibration_refuses_a_json_that_is_not_figures_before_any_session(self):
        folder = self.folder
        path = saved(folder, "session.json", (1.0, 1.5), seed=1)
        before = contents(path)
        got, out, err = command(folder, ["calibrate", "--build-root",
                                         os.path.join(folder, "root"), "--json", path])
        self.assertEqual(got, 2, err)
        self.assertIn("not calibration figures", err)
        self.assertEqual(contents(path), before)
        self.assertFalse(os.path.exists(os.path.join(folder, "root", "calibration")))

    def test_the_tools_own_files_are_refused_even_with_force(self):
        # Only checked: nothing here can write, whatever the check says.
        own = [os.path.join(BENCH, "qlistcompare", "cli.py"), os.path.join(BENCH, "compare.py"),
               os.path.join(BENCH, "qlistcompare", "new.json")]
        for path in own:
            for command_name in ("run", "calibrate"):
                with self.subTest(path=path, command=command_name):
                    settings = Settings(command_name, json=path, force=True,
                                        build_root=self.folder)
                    with self.assertRaisesRegex(outputs.OutputError, "this tool's own files"):
                        workspace.check_outputs(settings)


class LinksAndDevices(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()

    def test_a_link_is_written_through_and_stays_a_link(self):
        folder = self.folder
        os.makedirs(os.path.join(folder, "elsewhere"))
        old = saved(os.path.join(folder, "elsewhere"), "old.json", (1.0, 1.5), seed=1)
        os.chmod(old, 0o640)
        cases = {
            # name: (the link's target, relative or not)
            "a saved session": old,
            "a relative link to it": os.path.join("elsewhere", "old.json"),
            "a link whose target is not there yet": os.path.join(folder, "elsewhere", "new.json"),
        }
        for number, (name, target) in enumerate(cases.items()):
            with self.subTest(name):
                link = os.path.join(folder, f"link{number}.json")
                os.symlink(target, link)
                chart = os.path.join(folder, f"chart{number}.svg")
                os.symlink(os.path.join(folder, "elsewhere", f"chart{number}.svg"), chart)
                status, out, err = command(folder, short_argv(folder, "--json", link, "--seed",
                                                              str(number), "--chart", chart))
                self.assertEqual(status, 0, err)
                for path in (link, chart):
                    self.assertTrue(os.path.islink(path), path)
                real = os.path.realpath(link)
                self.assertEqual(results.load(real)["settings"]["seed"], number)
                self.assertTrue(contents(os.path.realpath(chart)).rstrip().endswith(b"</svg>"))
                if target == old:
                    self.assertEqual(stat.S_IMODE(os.stat(old).st_mode), 0o640)
        self.assertEqual(sorted(os.listdir(os.path.join(folder, "elsewhere"))),
                         ["chart0.svg", "chart1.svg", "chart2.svg", "new.json", "old.json"])

    def test_devices_pipes_system_folders_and_loops_are_refused_before_any_work(self):
        folder = self.folder
        fifo = os.path.join(folder, "fifo.json")
        os.mkfifo(fifo)

        def link(name, target):
            os.symlink(target, os.path.join(folder, name))
            return os.path.join(folder, name)

        link("loop2.json", os.path.join(folder, "loop.json"))
        # What /dev/stdout is depends on where this runner's output goes: any
        # refusal will do, as long as it names the path.
        cases = [
            ("--json", "/dev/null", "not a regular file"),
            ("--json", "/dev/stdout", ""),
            ("--json", os.path.join(NO_FOLDER, "results.json"),
             "under /dev, where nothing is replaced"),
            ("--json", fifo, "not a regular file"),
            ("--json", link("null.json", "/dev/null"), "not a regular file"),
            ("--json", link("stdout.json", "/dev/stdout"), ""),
            ("--json", link("fd.json", "/proc/self/fd/1"), ""),
            ("--json", link("pipe.json", fifo), "not a regular file"),
            ("--json", link("loop.json", "loop2.json"), "a loop of links"),
            ("--chart", link("null.svg", "/dev/null"), "not a regular file"),
            ("--chart", link("stdout.svg", "/dev/stdout"), ""),
            ("--chart", link("pipe.svg", fifo), "not a regular file"),
            ("--chart", os.path.join(NO_FOLDER, "chart.svg"),
             "under /dev, where nothing is replaced"),
        ]
        for option, path, refusal in cases:
            with self.subTest(option=option, path=path), nothing_under_dev():
                argv = short_argv(folder)[:-2] + [option, path]
                status, out, err = command(folder, argv)
                self.assertEqual(status, 2, err)
                self.assertEqual(len(message(err)), 1, err)
                self.assertIn(f"{option} {path}: {refusal}", err)
                self.assertFalse(os.path.exists(os.path.join(folder, "root", "run")))
                if os.path.dirname(path) == folder:
                    self.assertTrue(os.path.islink(path) or path == fifo)
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))
        self.assertFalse(os.path.lexists(NO_FOLDER))

    def test_dev_stdout_onto_a_regular_file_is_refused_by_the_check_and_the_write(self):
        # As root a rename there would replace the link /dev/stdout itself. The
        # check runs with standard output on a regular file, where /dev/stdout
        # passes for one; the write is tried with every way to touch /dev cut off.
        out = os.path.join(self.folder, "out.txt")
        probe = ("import sys\nsys.path.insert(0, %r)\n"
                 "from unittest import mock\n"
                 "from qlistcompare.files import outputs\n"
                 "import os.path\nprint(os.path.isfile('/dev/stdout'), flush=True)\n"
                 "for check in (lambda: outputs.check_path('/dev/stdout', '--json'),\n"
                 "              lambda: outputs.write_atomically('/dev/stdout', 'x')):\n"
                 "    with mock.patch('tempfile.mkstemp', side_effect=AssertionError),"
                 " mock.patch('tempfile.NamedTemporaryFile', side_effect=AssertionError),"
                 " mock.patch('os.replace', side_effect=AssertionError):\n"
                 "        try:\n"
                 "            check()\n"
                 "        except outputs.OutputError as error:\n"
                 "            print('refused:', error, flush=True)\n") % BENCH
        with open(out, "w") as f:
            done = subprocess.run([sys.executable, "-c", probe], stdout=f,
                                  stderr=subprocess.PIPE, text=True, timeout=HANG)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(out) as f:
            said = f.read().splitlines()
        self.assertEqual(said[0], "True")
        self.assertEqual(said[1:], ["refused: --json /dev/stdout: under /dev, where nothing "
                                    "is replaced", "refused: /dev/stdout: under /dev, where "
                                    "nothing is replaced"])
        self.assertTrue(os.path.islink("/dev/stdout"))


@unittest.skipUnless(os.geteuid() == 0, "another user's link needs chown, so root")
class OthersLinks(unittest.TestCase):
    """A link another user left in a shared folder leads a write wherever
    they chose: no output, rescue or kept session goes through one."""
    NOBODY = 65534

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.victim = os.path.join(self.folder, "victim")
        os.makedirs(self.victim)

    def foreign_link(self, name, target):
        link = os.path.join(self.folder, name)
        os.symlink(target, link)
        os.lchown(link, self.NOBODY, self.NOBODY)
        return link

    def test_no_output_goes_through_another_users_link(self):
        sessions = three_sessions(self.folder)
        through_file = self.foreign_link("page.html", os.path.join(self.victim, "page.html"))
        through_folder = os.path.join(self.foreign_link("shared", self.victim), "out.csv")
        for option, path in (("--html", through_file), ("--export-csv", through_folder),
                             ("--json", through_file)):
            with self.subTest(option=option, path=path):
                status, _, err = command(self.folder, ["diff", *sessions[:2], option, path])
                self.assertEqual(status, 2, err)
                self.assertIn("is a link of another user's, which is not followed", err)
        self.assertEqual(os.listdir(self.victim), [])

    def test_the_rescue_and_kept_sessions_go_through_none_either(self):
        doc = results.load(three_sessions(self.folder)[0])
        state = os.path.join(self.folder, "state")
        os.makedirs(os.path.join(state, "qlistcompare"))
        os.symlink(self.victim, os.path.join(state, "qlistcompare", "rescued"))
        os.lchown(os.path.join(state, "qlistcompare", "rescued"), self.NOBODY, self.NOBODY)
        with mock.patch.dict(os.environ, XDG_STATE_HOME=state):
            with self.assertRaisesRegex(outputs.OutputError, "not a folder of this user's"):
                results.rescue(doc, os.path.join(self.folder, "lost.json"))
        keep = self.foreign_link("kept", self.victim)
        status, _, err = command(self.folder, ["calibrate", "--build-root",
                                               os.path.join(self.folder, "root"), "--keep",
                                               keep, "--cpu", "none", "--builds", "a,b",
                                               "--reference", "a"])
        self.assertEqual(status, 2, err)
        self.assertIn("is a link of another user's, which is not followed", err)
        self.assertEqual(os.listdir(self.victim), [])


class KeptCalibrations(unittest.TestCase):
    def test_a_keep_folder_holding_an_earlier_calibration_is_refused_before_any_session(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        keep = os.path.join(folder, "kept")
        os.makedirs(keep)
        earlier = write(os.path.join(keep, "session-01.json"), "an earlier session\n")
        status, out, err = command(folder, ["calibrate", "--build-root",
                                            os.path.join(folder, "root"), "--keep", keep,
                                            "--cpu", "none", "--builds", "a,b", "--reference",
                                            "a"])
        self.assertEqual(status, 2, err)
        self.assertIn("holds the sessions of an earlier calibration (session-01.json)", err)
        self.assertEqual(contents(earlier), b"an earlier session\n")
        self.assertNotIn("calibration session 1", err)


class AnotherComparisonSavedMeanwhile(unittest.TestCase):
    def test_a_file_written_while_this_one_waited_is_kept_and_the_session_rescued(self):
        folder = tempfile.mkdtemp()
        theirs = saved(folder, "theirs.json", (1.0, 2.0), seed=99)
        cases = {
            # name: (what is there before, --force)
            "nothing": (None, False),
            "an old session of ours": ("old", False),
            "an old session of ours, forced": ("old", True),
        }
        original_place = run.place
        for number, (name, (before, force)) in enumerate(cases.items()):
            with self.subTest(name):
                path = os.path.join(folder, f"shared{number}.json")
                if before:
                    saved(folder, os.path.basename(path), (1.0, 1.5), seed=1)

                def other_comparison_saves(*args, path=path, **kwargs):
                    # As a comparison that held the lock would have, after our preflight.
                    shutil.copy(theirs, path + ".new")
                    os.replace(path + ".new", path)
                    return original_place(*args, **kwargs)

                argv = short_argv(folder, "--json", path, "--seed", "5") + (
                    ["--force"] if force else [])
                with mock.patch.object(run, "place", other_comparison_saves):
                    status, out, err = command(folder, argv)
                self.assertEqual(status, 1, err)
                self.assertEqual(contents(path), contents(theirs))
                self.assertIn(f"results not saved to {path}: written by another program since "
                              "this comparison started; kept in ", err)
                kept = rescued_path(err)
                self.assertEqual(results.load(kept)["settings"]["seed"], 5)
                self.assertIn("| Add-Clear", out)


class TheSessionIsKept(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()

    def test_a_name_at_the_file_systems_limit_saves_and_one_beyond_it_is_refused_first(self):
        folder = self.folder
        limit = os.pathconf(folder, "PC_NAME_MAX")
        cases = {
            # name: (the file name, whether it fits)
            "245 characters": ("r" * 240 + ".json", True),
            "the limit exactly": ("r" * (limit - 5) + ".json", True),
            "the limit in two-byte characters": ("é" * ((limit - 5) // 2) + ".json", True),
            "one byte beyond": ("r" * (limit - 4) + ".json", False),
        }
        for number, (name, (file_name, fits)) in enumerate(cases.items()):
            with self.subTest(name):
                path = os.path.join(folder, file_name)
                case = os.path.join(folder, f"case{number}")
                os.makedirs(case)
                status, out, err = command(case, short_argv(case, "--json", path))
                self.assertNotIn("Traceback", err)
                if fits:
                    self.assertEqual(status, 0, err)
                    self.assertEqual(results.load(path)["settings"]["rounds"], 20)
                    self.assertFalse([n for n in os.listdir(folder) if n.startswith(".")])
                else:
                    self.assertEqual(status, 2, err)
                    self.assertIn("a file name longer than", err)
                    self.assertFalse(os.path.exists(os.path.join(case, "root", "run")))

    def test_the_temporary_name_fits_any_name_the_folder_allows(self):
        folder = self.folder
        limit = os.pathconf(folder, "PC_NAME_MAX")
        for name in ("a.json", "r" * (limit - 20), "r" * limit, "é" * (limit // 2)):
            for suffix in ("", ".svg"):
                with self.subTest(length=len(name), suffix=suffix):
                    path = outputs.temporary_beside(os.path.join(folder, name), suffix)
                    self.addCleanup(outputs.discard, path)
                    self.assertLessEqual(len(os.fsencode(os.path.basename(path))), limit)
                    self.assertTrue(path.endswith(suffix))

    def simulated_full_disk(self, folder):
        """Every write of the tool's into `folder` fails as on a full disk."""
        real_open = open

        def full_open(file, mode="r", *args, **kwargs):
            opened = real_open(file, mode, *args, **kwargs)
            if "w" in mode and os.path.dirname(os.path.abspath(file)) == folder:
                def no_space(*_):
                    raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
                opened.write = no_space
            return opened

        return mock.patch.object(outputs, "open", full_open, create=True)

    def test_a_failed_save_keeps_the_session_in_the_state_folder_and_says_where(self):
        folder = self.folder
        full = os.path.join(folder, "full")
        os.makedirs(full)
        path = os.path.join(full, "results.json")
        state = os.path.join(folder, "state")
        blocked = write(os.path.join(folder, "a-file"), "")
        cases = {
            # name: (XDG_STATE_HOME, whether the rescue is written)
            "a state folder to keep it in": (state, True),
            "the state folder unset": ("", True),
            "a state folder that cannot be made": (os.path.join(blocked, "state"), False),
        }
        home = os.path.join(folder, "home")
        for name, (state_home, kept) in cases.items():
            with self.subTest(name), self.simulated_full_disk(full), mock.patch.dict(
                    os.environ, XDG_STATE_HOME=state_home, HOME=home):
                status, out, err = command(folder, short_argv(folder, "--json", path))
                self.assertEqual(status, 1, err)
                self.assertNotIn("Traceback", err)
                self.assertFalse(os.path.exists(path))
                self.assertEqual(os.listdir(full), [])
                self.assertIn(f"results not saved to {path}: No space left on device", err)
                self.assertIn("| Add-Clear", out)
                if not kept:
                    self.assertIn("not kept anywhere else either", err)
                    continue
                rescued = rescued_path(err)
                top = state_home or os.path.join(home, ".local", "state")
                self.assertEqual(os.path.dirname(rescued),
                                 os.path.join(top, "qlistcompare", "rescued"))
                self.assertEqual(results.load(rescued)["settings"]["rounds"], 20)
                self.assertEqual(stat.S_IMODE(os.stat(rescued).st_mode), 0o600)
                self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(rescued)).st_mode), 0o700)

    def test_rescued_files_never_replace_one_another_and_fit_the_folder(self):
        doc = results.load(saved(self.folder, "s.json", (1.0, 1.5), seed=1))
        with mock.patch.dict(os.environ, XDG_STATE_HOME=self.folder):
            names = [results.rescue(doc, os.path.join("/x", "é" * 200 + ".json"))
                     for _ in range(3)]
        self.assertEqual(len(set(names)), 3)
        for name in names:
            self.assertEqual(results.load(name)["builds"].keys(), doc["builds"].keys())
            self.assertLessEqual(len(os.fsencode(os.path.basename(name))), 255)


class TheOldProfileIsKept(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()

    def test_a_profile_that_cannot_be_written_whole_leaves_the_one_there_whole(self):
        # Files may grow to 2 kB in the calibration's process: its new profile
        # (some 3.5 kB) fails part way, as on a full disk.
        folder = self.folder
        sessions = three_sessions(folder)
        path = profile(folder, results.load(sessions[0]))
        before = contents(path)
        self.assertLess(len(before), 2048)

        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (2048, 2048))

        process = driver({}, ["calibrate", "--build-root", os.path.join(folder, "root"),
                              "--profile", path, "--from", *sessions], preexec_fn=small_files,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        out, err = process.communicate(timeout=HANG)
        self.assertEqual(process.returncode, 1, err)
        self.assertIn(f"calibration profile not saved: {path}: File too large", err)
        self.assertEqual(contents(path), before)
        self.assertEqual(sorted(n for n in os.listdir(folder) if n.startswith(".")), [])
        # Where files may grow, the same calibration replaces it.
        self.assertEqual(calibrate_from(folder, sessions)[0], 0)
        self.assertGreater(len(contents(path)), 2048)


class OnARealFullDisk(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0 or not shutil.which("mount"):
            self.skipTest("mounting a tmpfs needs root")
        self.folder = tempfile.mkdtemp()
        self.disk = os.path.join(self.folder, "disk")
        os.makedirs(self.disk)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", self.disk],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest(f"cannot mount a tmpfs: {mounted.stderr.strip()}")
        self.addCleanup(subprocess.run, ["umount", self.disk], check=True)

    def fill(self):
        with open(os.path.join(self.disk, "filler"), "wb") as f:
            with contextlib.suppress(OSError):
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            with contextlib.suppress(OSError):
                f.close()

    def test_a_session_saved_onto_a_full_disk_is_kept_in_the_state_folder(self):
        path = os.path.join(self.disk, "results.json")
        state = os.path.join(self.folder, "state")
        original_place = run.place

        def fill_then_place(*args, **kwargs):
            self.fill()
            return original_place(*args, **kwargs)

        with mock.patch.object(run, "place", fill_then_place), mock.patch.dict(
                os.environ, XDG_STATE_HOME=state):
            status, out, err = command(self.folder, short_argv(self.folder, "--json", path))
        self.assertEqual(status, 1, err)
        self.assertIn(f"results not saved to {path}: No space left on device; kept in", err)
        self.assertEqual(results.load(rescued_path(err))["settings"]["rounds"], 20)
        self.assertEqual(os.listdir(self.disk), ["filler"])


class ClosedStreams(unittest.TestCase):
    def closed(self, fd, argv, folder):
        def start():
            default_signals()
            os.close(fd)

        programs = {key: fake_program(folder, key, WAITING) for key in ("a", "b")}
        return subprocess.run([sys.executable, "-c", DRIVER, json.dumps(programs), SIGNAL_AT,
                               *argv], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=HANG, preexec_fn=start)

    def test_a_closed_standard_stream_costs_its_text_never_the_session(self):
        folder = tempfile.mkdtemp()
        cases = {
            # name: (the descriptor closed, status, what is on the other stream)
            "standard error closed": (2, 0, "| Add-Clear"),
            "standard output closed": (1, 1, "the report could not be printed: standard "
                                             "output is closed"),
        }
        for name, (fd, status, other) in cases.items():
            with self.subTest(name):
                path = os.path.join(folder, f"closed{fd}.json")
                done = self.closed(fd, short_argv(folder, "--json", path), folder)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(other, done.stdout if fd == 2 else done.stderr)
                self.assertEqual(done.stderr if fd == 2 else done.stdout, "")
                self.assertEqual(results.load(path)["settings"]["rounds"], 20)

    def test_list_and_diff_with_standard_output_closed_end_in_1(self):
        folder = tempfile.mkdtemp()
        path = saved(folder, "s.json", (1.0, 1.5), seed=1)
        for argv in (["list"], ["diff", path, path]):
            with self.subTest(argv[0]):
                done = self.closed(1, argv, folder)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                self.assertIn("could not be printed", done.stderr)

    def test_progress_and_say_go_quiet_on_a_missing_or_broken_stream(self):
        broken = io.StringIO()
        broken.close()
        for name, stream in {"missing": None, "closed": broken}.items():
            with self.subTest(name), mock.patch.object(sys, "stderr", stream):
                progress = Progress(stream)
                progress.show("run 1", force=True)
                progress.note("a run failed")
                progress.done()
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    from qlistcompare.console import say
                    say("a line for standard error")
                self.assertEqual(out.getvalue(), "")


if __name__ == "__main__":
    unittest.main()


class WithoutHome(unittest.TestCase):
    """A session started without HOME (a service, env -i) keeps its files in
    the user's home, not in a folder named "~" under the working one."""

    def test_the_user_folders_are_the_password_files_home_without_home(self):
        home = pwd.getpwuid(os.getuid()).pw_dir
        for value in (None, "", "relative/home"):
            with self.subTest(HOME=value):
                changed = {k: v for k, v in os.environ.items()
                           if k not in ("HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                        "XDG_STATE_HOME")}
                if value is not None:
                    changed["HOME"] = value
                with mock.patch.dict(os.environ, changed, clear=True):
                    self.assertEqual(paths.user_home(), home)
                    for found in (profiles.data_home(), qtsource.cache_root(),
                                  results.state_home()):
                        self.assertTrue(found.startswith(home + os.sep), found)
        with mock.patch.dict(os.environ, {}, clear=True), \
                mock.patch.object(pwd, "getpwuid", side_effect=KeyError(os.getuid())):
            with self.assertRaisesRegex(OSError, "no home folder: set HOME"):
                paths.user_home()
