import os
import shutil
import subprocess
import tempfile
import unittest

from qlistcompare.building import buildroot


def touch(path, text="mine\n"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def contents(folder):
    """Every file under `folder` with its text."""
    found = {}
    for where, _, files in os.walk(folder):
        for name in files:
            with open(os.path.join(where, name)) as f:
                found[os.path.relpath(os.path.join(where, name), folder)] = f.read()
    return found


def mounted_tmpfs(test, options):
    """A small tmpfs mounted with `options`, unmounted after the test; skips
    where this process may not mount one."""
    if os.geteuid() != 0 or not shutil.which("mount"):
        test.skipTest("mounting a tmpfs needs root")
    folder = tempfile.mkdtemp()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size=1m,{options}", "tmpfs",
                              folder], capture_output=True, text=True)
    if mounted.returncode != 0:
        os.rmdir(folder)
        test.skipTest(f"cannot mount a tmpfs: {mounted.stderr.strip()}")
    test.addCleanup(os.rmdir, folder)
    test.addCleanup(subprocess.run, ["umount", folder], check=True)
    return folder


class Claiming(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()

    def test_a_new_empty_marked_or_earlier_comparisons_folder_is_taken_and_marked(self):
        def earlier(root):
            # What a comparison made before the marker: its lock, a build, its copies.
            touch(os.path.join(root, ".compare.lock"), "")
            touch(os.path.join(root, "qt6-x86_64", "build.log"), "$ cmake\n")
            touch(os.path.join(root, "run", "000", "qlistbench"), "program\n")

        cases = {
            "new": lambda root: None,
            "new, under a new folder": lambda root: None,
            "empty": os.makedirs,
            "holding the lock alone": lambda root: touch(os.path.join(root, ".compare.lock"), ""),
            "marked, with files": lambda root: (touch(os.path.join(root, buildroot.MARKER)),
                                                touch(os.path.join(root, "anything"))),
            "an earlier comparison's": earlier,
        }
        for name, make in cases.items():
            with self.subTest(name):
                root = os.path.join(self.folder, name)
                if "under" in name:
                    root = os.path.join(root, "root")
                make(root)
                before = contents(root) if os.path.isdir(root) else {}
                buildroot.claim(root)
                after = contents(root)
                self.assertIn(buildroot.MARKER, after)
                after.pop(buildroot.MARKER)
                before.pop(buildroot.MARKER, None)
                self.assertEqual(after, before)

    def test_a_folder_that_cannot_be_the_build_root_is_refused_in_one_line_untouched(self):
        def users(root):
            touch(os.path.join(root, "thesis.tex"))
            touch(os.path.join(root, "run", "data.csv"))

        def with_lock(root):
            users(root)
            touch(os.path.join(root, ".compare.lock"), "")

        cases = {
            "a user's folder": (users, "thesis.tex"),
            "a user's folder with a comparison's lock": (with_lock, "not the comparison's"),
            "a user's build-like folder": (lambda root: touch(os.path.join(root, "src", "x.c")),
                                           "src"),
            "a file": (lambda root: touch(root), "not a folder"),
        }
        for name, (make, said) in cases.items():
            with self.subTest(name):
                root = os.path.join(self.folder, name)
                make(root)
                before = contents(root) if os.path.isdir(root) else None
                with self.assertRaises(buildroot.Refused) as refused:
                    buildroot.claim(root)
                message = str(refused.exception)
                self.assertIn(said, message)
                self.assertIn(root, message)
                self.assertNotIn("\n", message)
                self.assertEqual(contents(root) if os.path.isdir(root) else None, before)

    def test_a_folder_that_cannot_be_written_is_refused(self):
        if os.geteuid() == 0:
            # Permission bits do not stop root: a read-only mount does.
            root = mounted_tmpfs(self, "ro")
        else:
            root = os.path.join(self.folder, "read-only")
            os.makedirs(root)
            os.chmod(root, 0o555)
            self.addCleanup(os.chmod, root, 0o755)
        with self.assertRaises(buildroot.Refused) as refused:
            buildroot.claim(root)
        self.assertIn("cannot write", str(refused.exception))

    def test_a_folder_on_a_noexec_mount_is_refused_saying_why(self):
        root = mounted_tmpfs(self, "noexec")
        with self.assertRaises(buildroot.Refused) as refused:
            buildroot.claim(os.path.join(root, "compare"))
        self.assertIn("noexec", str(refused.exception))


if __name__ == "__main__":
    unittest.main()
