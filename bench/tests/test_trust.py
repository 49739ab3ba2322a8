"""What the comparison takes on trust and must not: a build root someone else
may write in, a build record someone forged, text in a saved file that a
terminal would act on, and a key that names two builds."""

import contextlib
import io
import json
import os
import re
import subprocess
import tempfile
import types
import unicodedata
import unittest
from unittest import mock

from qlistcompare import cli
from qlistcompare.building import buildroot, builds, choice, lock
from qlistcompare.model import axes
from qlistcompare.texts import report, safe, wrap
from tests.helpers import StandIns, document, saved, stand_in, still_running

# Another user, as the tests play one (nobody): chown needs root.
OTHER = 65534
HANG = 120


def call(argv, catalogue=None):
    """cli.main in this process: (exit status, standard output, standard error)."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            status = cli.main(argv, catalogue=catalogue)
        except SystemExit as end:
            status = end.code
    return status, out.getvalue(), err.getvalue()


def needs_root(test):
    if os.geteuid() != 0:
        test.skipTest("playing another user needs chown, which needs root")


def tree(folder):
    """Every path under `folder` with its owner and mode, links unfollowed."""
    found = {}
    for where, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(where, name)
            info = os.lstat(path)
            found[os.path.relpath(path, folder)] = (info.st_uid, info.st_mode)
    return found


def marked(root, *folders):
    os.makedirs(root)
    with open(os.path.join(root, buildroot.MARKER), "w") as f:
        f.write(buildroot.MARKER_TEXT)
    for folder in folders:
        os.makedirs(os.path.join(root, folder))


class ForeignBuildRoot(unittest.TestCase):
    """A build root is trusted as ssh trusts a key file: this user's, and
    writable by no one else, inside as well."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        os.chmod(self.folder, 0o755)

    def test_a_root_another_user_may_write_in_or_owns_is_refused_in_one_line_untouched(self):
        commit = "0" * 40
        planted = os.path.join("src", commit)

        def chown(root, *names):
            for name in names:
                os.lchown(os.path.join(root, name), OTHER, OTHER)

        def chmod(mode, name="."):
            return lambda root: os.chmod(os.path.join(root, name), mode)

        def linked(name, target):
            def make(root):
                os.makedirs(os.path.join(self.folder, target), exist_ok=True)
                with contextlib.suppress(FileNotFoundError):
                    os.rmdir(os.path.join(root, name))
                os.symlink(os.path.join(self.folder, target), os.path.join(root, name))
            return make

        # (what is made of a marked root, the path named, what the line says, needs root)
        cases = {
            "world-writable": (chmod(0o777), "", "writable by group or others", False),
            "group-writable": (chmod(0o775), "", "chmod go-w", False),
            "world-writable, sticky, as /tmp": (chmod(0o1777), "", "writable by", False),
            "a world-writable folder of exported trees": (chmod(0o777, "src"), "src",
                                                          "writable by others", False),
            "world-writable slots": (chmod(0o777, "run"), "run", "writable by others", False),
            "a link where the exported trees are kept": (linked("src", "elsewhere"), "src",
                                                         "not a folder", False),
            "a link where an exported tree is expected": (linked(planted, "planted"), planted,
                                                          "not a folder", False),
            "another user's, world-writable": (lambda root: (chown(root, "."),
                                                             chmod(0o777)(root)),
                                               "", "owned by", True),
            "another user's": (lambda root: chown(root, "."), "", "owned by", True),
            "another user's tree planted where a revision is exported": (
                lambda root: (os.makedirs(os.path.join(root, planted)), chown(root, planted)),
                planted, "owned by", True),
            "another user's build folder": (
                lambda root: (os.makedirs(os.path.join(root, "qt6-x86_64")),
                              chown(root, "qt6-x86_64")), "qt6-x86_64", "owned by", True),
            "another user's record": (
                lambda root: (open(os.path.join(root, lock.BUILD_NAME + ".1"), "w").close(),
                              chown(root, lock.BUILD_NAME + ".1")),
                lock.BUILD_NAME + ".1", "owned by", True),
        }
        for name, (make, named, said, root_only) in cases.items():
            with self.subTest(name):
                if root_only:
                    needs_root(self)
                root = os.path.join(self.folder, re.sub(r"\W+", "-", name))
                marked(root, "src", "run")
                make(root)
                before = tree(root)
                with self.assertRaises(buildroot.Refused) as refused:
                    buildroot.claim(root)
                line = str(refused.exception)
                self.assertNotIn("\n", line)
                self.assertIn(said, line)
                self.assertIn(os.path.join(root, named).rstrip("/"), line)
                self.assertEqual(tree(root), before)

    def test_a_link_to_the_root_that_another_user_owns_is_refused(self):
        needs_root(self)
        mine = os.path.join(self.folder, "mine")
        marked(mine)
        link = os.path.join(self.folder, "link")
        os.symlink(mine, link)
        os.lchown(link, OTHER, OTHER)
        with self.assertRaises(buildroot.Refused) as refused:
            buildroot.claim(link)
        self.assertIn("a link owned by", str(refused.exception))

    def test_the_users_own_roots_are_taken_whatever_their_umask_made(self):
        """A root the tool makes is writable by its user alone even under a
        group-writable umask, and folders that umask made inside are taken."""
        cases = {
            "new, under umask 002": 0o002,
            "new, under umask 077": 0o077,
        }
        for name, umask in cases.items():
            with self.subTest(name):
                root = os.path.join(self.folder, re.sub(r"\W+", "-", name))
                before = os.umask(umask)
                try:
                    buildroot.claim(root)
                    # What a session makes in it under that umask.
                    os.makedirs(os.path.join(root, "run", "0000"))
                    os.makedirs(os.path.join(root, "src", "0" * 40))
                    os.makedirs(os.path.join(root, "qt6-x86_64"))
                    buildroot.claim(root)
                finally:
                    os.umask(before)
                self.assertFalse(os.stat(root).st_mode & 0o022)
        with self.subTest("new, under umask 000: the root, though not what that umask makes"):
            root = os.path.join(self.folder, "umask-000")
            before = os.umask(0)
            try:
                buildroot.claim(root)
                os.makedirs(os.path.join(root, "run"))
            finally:
                os.umask(before)
            self.assertEqual(os.stat(root).st_mode & 0o777, 0o755)
            with self.assertRaises(buildroot.Refused):
                buildroot.claim(root)
        with self.subTest("a link of the user's to a root of theirs"):
            mine = os.path.join(self.folder, "target")
            marked(mine, "src")
            os.symlink(mine, os.path.join(self.folder, "mine-link"))
            buildroot.claim(os.path.join(self.folder, "mine-link"))

    def test_a_run_in_another_users_root_stops_with_status_2_building_nothing(self):
        needs_root(self)
        root = os.path.join(self.folder, "theirs")
        marked(root, "src")
        os.chmod(root, 0o777)
        os.chown(root, OTHER, OTHER)
        made = []

        class Recording(StandIns):
            def make(self, chosen, options, say):
                made.extend(chosen)
                return super().make(chosen, options, say)

        status, out, err = call(["run", "--build-root", root, "--reference", "a",
                                 "--cpu", "none", "--no-callgrind"],
                                Recording({"a": "/bin/true"}))
        self.assertEqual(status, 2, err)
        self.assertEqual(err.splitlines(), [f"compare: --build-root {root}: {root} is owned by "
                                            f"{buildroot.user_name(OTHER)}, not by "
                                            f"{buildroot.user_name(0)}; what is built there "
                                            "would run as you: name a folder of your own"])
        self.assertEqual((made, out), ([], ""))


def in_own_session(command, **options):
    return subprocess.Popen(command, start_new_session=True, stdin=subprocess.DEVNULL,
                            **options)


class ForgedRecords(unittest.TestCase):
    """A build record is acted on only as this user's own file naming a group
    that holds the build root's very lock file, as the builds the tool starts
    do: one copied from /proc kills nothing."""

    def setUp(self):
        gone = in_own_session(["true"])
        self.dead_owner = lock.identity(gone.pid)
        gone.wait()

    def left_build(self, root, holding):
        """A process in a group of its own holding `holding` open (None: nothing),
        as a build left by a killed comparison."""
        if holding is None:
            return in_own_session(["sleep", "300"])
        with open(holding, "a") as f:
            return in_own_session(["sleep", "300"], pass_fds=(f.fileno(),))

    def test_a_record_is_acted_on_only_when_it_is_the_users_and_names_a_holder_of_the_lock(self):
        def write(path, text, mode=0o644):
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, mode)

        def linked(path, text):
            real = os.path.join(tempfile.mkdtemp(), "record")
            write(real, text)
            os.symlink(real, path)

        def others(path, text):
            write(path, text)
            os.chown(path, OTHER, OTHER)

        # (the file the left process holds: "lock" is the root's, "copy" a file of the
        # same name elsewhere; how the record is written; ended; needs root)
        cases = {
            "a build that inherited the lock": ("lock", write, True, False),
            "a group copied from /proc that holds nothing": (None, write, False, False),
            "a group holding a lock file of another root": ("copy", write, False, False),
            "a record others may write": ("lock", lambda p, t: write(p, t, 0o666), False, False),
            "a record the group may write": ("lock", lambda p, t: write(p, t, 0o664), False,
                                             False),
            "a record that is a link": ("lock", linked, False, False),
            "a record another user owns": ("lock", others, False, True),
        }
        for name, (holding, make, ended, root_only) in cases.items():
            with self.subTest(name):
                if root_only:
                    needs_root(self)
                root, elsewhere = tempfile.mkdtemp(), tempfile.mkdtemp()
                held = {"lock": os.path.join(root, lock.LOCK_NAME),
                        "copy": os.path.join(elsewhere, lock.LOCK_NAME), None: None}[holding]
                process = self.left_build(root, held)
                try:
                    path = os.path.join(root, f"{lock.BUILD_NAME}.{process.pid}")
                    make(path, f"{self.dead_owner}\n{lock.identity(process.pid)}\n")
                    with lock.held(root, wait=False):
                        running = still_running([process.pid], within=HANG if ended else 0)
                    self.assertEqual(running == [], ended)
                finally:
                    process.kill()
                    process.wait()

    def test_a_record_is_written_writable_by_its_user_alone_whatever_the_umask(self):
        root = tempfile.mkdtemp()
        before = os.umask(0)
        try:
            process = in_own_session(["true"])
            with lock.recorded_build(root, process):
                path, = lock.record_paths(root)
                mode = os.stat(path).st_mode & 0o777
            process.wait()
        finally:
            os.umask(before)
        self.assertEqual(mode, 0o644)
        self.assertTrue(lock.own_record(path) or not os.path.exists(path))


# What a hostile saved file holds in its texts: a window title, a screen
# clear, a forged table row and a right-to-left override.
HOSTILE = "\x1b]0;pwned\x07\x1b[2J\n| forged | row |\u202e\x9b"
PLAIN = "plain"


def unprintable(text):
    """The characters a terminal would act on, but the report's own newlines."""
    return [c for c in text if c != "\n" and unicodedata.category(c) in safe.UNPRINTABLE]


class PrintableSavedText(unittest.TestCase):
    def test_printable_escapes_what_a_terminal_acts_on_and_keeps_the_rest(self):
        cases = {
            "an ordinary label": ("Qt 6.4.2 x86-64 (/opt/qt) µs – ≈ ±", None),
            "escape and bell": ("\x1b]0;t\x07", "\\x1b]0;t\\x07"),
            "newline and carriage return": ("a\nb\rc", "a\\x0ab\\x0dc"),
            "delete and C1": ("\x7f\x9b", "\\x7f\\x9b"),
            "line and paragraph separators": ("\u2028\u2029", "\\u2028\\u2029"),
            "bidi override and isolate": ("\u202ecba\u2066", "\\u202ecba\\u2066"),
            "a lone surrogate": ("\ud800", "\\ud800"),
            "a non-breaking space": ("a\u00a0b", None),
        }
        for name, (text, shown) in cases.items():
            with self.subTest(name):
                self.assertEqual(safe.printable(text), text if shown is None else shown)

    def hostile_pair(self, word):
        """BEFORE and AFTER, their second build's key, label, commit and date
        holding `word`."""
        folder = tempfile.mkdtemp()
        paths = []
        for name, seed in (("before.json", 1), ("after.json", 2)):
            path = saved(folder, name, (1.0, 1.2), seed=seed)
            with open(path) as f:
                text = f.read()
            key = json.dumps("qt5-x86_64" + word)[1:-1]
            text = text.replace('"qt5-x86_64"', f'"{key}"')
            doc = json.loads(text)
            doc["builds"]["qt5-x86_64" + word]["label"] = "Qt 5 " + word
            doc["commit"], doc["date"] = "abc" + word, "2026-12-19" + word
            with open(path, "w") as f:
                json.dump(doc, f)
            paths.append(path)
        return folder, paths

    def test_a_diff_of_files_holding_escapes_prints_them_visibly_in_the_same_lines(self):
        _, plain = self.hostile_pair(PLAIN)
        _, hostile = self.hostile_pair(HOSTILE)
        # Unwrapped, a line of each is a line of the other.
        unwrapped = mock.patch.object(wrap, "WIDTH", 10 ** 6)
        unwrapped.start()
        self.addCleanup(unwrapped.stop)
        status, clean, err = call(["diff", *plain])
        self.assertEqual(status, 0, err)
        status, out, err = call(["diff", *hostile])
        self.assertEqual(status, 0, err)
        self.assertEqual(unprintable(out), [])
        self.assertIn("\\x1b]0;pwned\\x07\\x1b[2J\\x0a| forged | row |\\u202e\\x9b", out)
        self.assertFalse([line for line in out.splitlines() if line.startswith("| forged")])
        self.assertEqual(len(out.splitlines()), len(clean.splitlines()))

    def test_a_calibration_and_a_session_report_of_such_files_print_them_visibly(self):
        folder = tempfile.mkdtemp()
        paths = []
        for number in range(3):
            path = saved(folder, f"session-{number}.json", (1.0, 1.2), seed=number,
                         keys=("qt6-x86_64", "qt5-x86_64" + HOSTILE))
            paths.append(path)
        status, out, err = call(["calibrate", "--from", *paths, "--profile",
                                 os.path.join(folder, "profile.json"), "--build-root",
                                 os.path.join(folder, "root")])
        self.assertEqual(status, 0, err)
        self.assertIn("qt5-x86_64\\x1b]0;pwned", out)
        self.assertEqual(unprintable(out), [])
        doc = document((1.0, 1.2), seed=4, keys=("qt6-x86_64", "qt5-x86_64" + HOSTILE))
        doc["skipped"] = {"qt6-win32" + HOSTILE: "configure failed (see log):\n" + HOSTILE}
        doc["commit"] = HOSTILE
        text = report.session_report(doc, {k: b["label"] for k, b in doc["builds"].items()},
                                     list(doc["builds"]))
        self.assertEqual(unprintable(text), [])
        self.assertFalse([line for line in text.splitlines() if line.startswith("| forged")])
        # A skipped build's reason is still its first line.
        self.assertIn("- not compared: qt6-win32\\x1b]0;pwned\\x07\\x1b[2J\\x0a| forged | row "
                      "|\\u202e\\x9b: configure failed (see log):", text)


def candidates(*keys):
    return [stand_in(key, "/bin/true") for key in keys]


class UnambiguousKeys(unittest.TestCase):
    """A key names one build: none ends as the A/A control's does, none also
    reads as another build along other axes, two builds never share one, nor
    two keys one build folder."""

    def test_a_revision_ending_as_the_controls_key_is_refused_at_the_command_line(self):
        for argv in (["--revs", "main-copy"], ["--revs", "HEAD,main-copy"],
                     ["--reference", "qt6-x86_64@main", "--control", "--revs", "main,main-copy"]):
            with self.subTest(" ".join(argv)):
                root = tempfile.mkdtemp()
                status, out, err = call(["run", *argv, "--build-root", root])
                self.assertEqual(status, 2, err)
                lines = [line for line in err.splitlines()
                         if line.strip() and not line.startswith(("usage:", " "))]
                self.assertEqual(len(lines), 1, err)
                self.assertIn("'main-copy' ends as the A/A control's key does (-copy)", lines[0])
                self.assertEqual(out, "")
        self.assertEqual(axes.revisions("main-copy2,copy"), ["main-copy2", "copy"])

    def test_keys_that_mean_two_things_are_refused_before_anything_is_built(self):
        def patched(path):
            build = stand_in("qt6src-x86_64+growth", "/bin/true")
            build.qt_source = types.SimpleNamespace(patches=(path,))
            return build

        same_label = stand_in("qt6-opt-qt", "/bin/true")
        # (candidates, --builds, reference, --along, what the refusal says)
        cases = {
            "a key at a revision ending as the control's": (
                candidates("qt6-x86_64"), ["qt6-x86_64", "qt6-x86_64@main-copy"], "qt6-x86_64",
                None, "ends as the A/A control's key does"),
            "a Qt prefix's key ending as the control's": (
                candidates("qt6-x86_64", "qt6-x86_64-copy"), None, "qt6-x86_64", None,
                "'qt6-x86_64-copy' ends as the A/A control's"),
            "a Qt prefix's key that reads as a build along a compiler": (
                candidates("qt6-x86_64", "qt6-x86_64-clang16"), None, "qt6-x86_64",
                {"compiler": ("gcc", "clang-16")}, "names two builds"),
            "two builds of one key": (
                [stand_in("qt6-opt-qt", "/bin/true"), stand_in("qt6-opt-qt", "/bin/false")],
                None, "qt6-opt-qt", None,
                "(Stand-in qt6-opt-qt; Stand-in qt6-opt-qt): name the Qt prefix by another path"),
            "two patches of one file name": (
                [patched("/a/growth.patch"), patched("/b/growth.patch")], None,
                "qt6src-x86_64+growth", None, "give the patches files of different names"),
            "two revisions of one build folder": (
                candidates("qt6-x86_64"), ["qt6-x86_64@a/b", "qt6-x86_64@a_b"], "qt6-x86_64",
                None, "would share the build folder qt6-x86_64@a_b"),
        }
        for name, (found, wanted, reference, along, said) in cases.items():
            with self.subTest(name):
                with self.assertRaises(choice.ChoiceError) as refused:
                    choice.choose(found, set(), wanted, reference, along)
                self.assertIn(said, str(refused.exception))
                self.assertNotIn("\n", str(refused.exception))
        with self.subTest("one Qt prefix named twice is one build"):
            chosen, _ = choice.choose([same_label, stand_in("qt6-opt-qt", "/bin/true")], set(),
                                      None, "qt6-opt-qt")
            self.assertEqual([b.key for b in chosen], ["qt6-opt-qt"])
        with self.subTest("a build and its revisions"):
            chosen, _ = choice.choose(candidates("qt6-x86_64", "qt5-x86_64"), set(), None,
                                      "qt6-x86_64", {"rev": ("HEAD~1", None)})
            self.assertEqual([b.key for b in chosen], ["qt6-x86_64@HEAD~1", "qt6-x86_64"])

    def test_the_control_is_the_only_build_its_key_names(self):
        reference = stand_in("qt6-x86_64@main", "/bin/true")
        reference.axes = axes.Axes(rev="main")
        copy = builds.control_copy(reference)
        self.assertEqual((copy.key, copy.copy_of), ("qt6-x86_64@main-copy", "qt6-x86_64@main"))
        with self.assertRaises(ValueError):
            axes.revisions("main-copy")


if __name__ == "__main__":
    unittest.main()
