"""Qt built from source: keys, the cache, patches, and each bad input refused
in one line. A stand-in qtbase (a CMake project of one small library that the
real build script configures, builds and installs in seconds) proves the
path; the full QtCore build is tested only where the cache already holds it."""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

from qlistcompare.building import builds, choice, qtbuild, qtsource, sourcefiles
from qlistcompare.files import provenance
from qlistcompare.model import axes
from qlistcompare.processes.paths import ROOT

GROWTH = os.path.join(ROOT, "docs", "qt-patches", "growth.patch")

STAND_IN = {
    ".cmake.conf": 'set(QT_REPO_MODULE_VERSION "6.9.1")\n',
    "CMakeLists.txt": """cmake_minimum_required(VERSION 3.16)
project(standin LANGUAGES CXX)
add_library(Qt6Core STATIC src/corelib/growth.cpp)
install(TARGETS Qt6Core ARCHIVE DESTINATION lib)
install(FILES src/corelib/growth.cpp DESTINATION share)
file(WRITE ${CMAKE_BINARY_DIR}/Qt6CoreConfig.cmake "")
install(FILES ${CMAKE_BINARY_DIR}/Qt6CoreConfig.cmake DESTINATION lib/cmake/Qt6Core)
""",
    "src/corelib/CMakeLists.txt": "",
    "src/corelib/growth.cpp": "int growth(int bytes)\n{\n    return bytes * 2;\n}\n",
}

PATCH = """--- a/src/corelib/growth.cpp
+++ b/src/corelib/growth.cpp
@@ -1,4 +1,4 @@
 int growth(int bytes)
 {
-    return bytes * 2;
+    return bytes + 256;
 }
"""

BROKEN = PATCH.replace("+    return bytes + 256;", "+    return bytes +;")
STALE = PATCH.replace("bytes * 2", "bytes * 3")


def write(folder, files):
    for name, text in files.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def git(folder, *args):
    subprocess.run(["git", "-C", folder, "-c", "user.name=t", "-c", "user.email=t@t", *args],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Keys(unittest.TestCase):
    def test_keys_name_the_source_revision_and_patches(self):
        for given, patch_sets, want in [
            ("debian6", [], ["qt6src-x86_64"]),
            ("/q/qtbase", [("/p/growth.patch",)],
             ["qt6src-qtbase-x86_64", "qt6src-qtbase-x86_64+growth"]),
            ("/q/qtbase@v6.4.2", [("/p/a.diff", "/p/0002-b c.patch"), ("/p/a.patch",)],
             ["qt6src-qtbase:v6.4.2-x86_64", "qt6src-qtbase:v6.4.2-x86_64+a+0002_b_c",
              "qt6src-qtbase:v6.4.2-x86_64+a"]),
        ]:
            self.assertEqual(qtsource.keys(given, patch_sets), want, given)

    def test_a_patch_list_splits_only_at_commas_outside_an_existing_file_s_path(self):
        folder = os.path.join(tempfile.mkdtemp(), "fixes, new")
        write(folder, {"a.patch": PATCH, "b,c.patch": PATCH, "b": PATCH, "d.patch": PATCH})
        a, bc, b, d = (os.path.join(folder, n) for n in ("a.patch", "b,c.patch", "b", "d.patch"))
        for given, want in [(a, (a,)), (f"{a},{d}", (a, d)), (f"{d},{a},{d}", (d, a, d)),
                            # The longest name that is a file wins over a shorter one.
                            (f"{bc},{a}", (bc, a))]:
            with self.subTest(given):
                self.assertEqual(qtsource.split_patches(given), want)
        self.assertEqual(qtsource.split_patches(f"{b},{d}"), (b, d))
        for given, words in [(f"{a},{folder}/none.patch", "new/none.patch: not a file"),
                             (f"{folder}/none,x.patch,{a}", "new/none,x.patch,.*a.patch: not a "
                              "file that can be read, nor does it start with one"),
                             (f"{a},", "an empty file name")]:
            with self.subTest(given), self.assertRaisesRegex(ValueError, words):
                qtsource.split_patches(given)

    def test_unsafe_or_impossible_sources_are_refused_at_once(self):
        for given, words in [("/q/qtbase@-x", "not starting with '-'"),
                             ("/q/qtbase@--output=/tmp/x", "not starting with '-'"),
                             ("/q/qtbase@a;b", "is not a revision"),
                             ("debian6@v6.4.2", "no git checkout"),
                             ("debian5", "only Qt 6's")]:
            with self.assertRaisesRegex(ValueError, words, msg=given):
                qtsource.parse_source(given)

    def test_a_patched_key_reads_along_the_axes_and_is_its_source_s_program(self):
        bases = ["qt6src-x86_64", "qt6src-x86_64+growth", "qt6-x86_64"]
        base, found = axes.split("qt6src-x86_64+growth-clang16-lto@HEAD~1", bases)
        self.assertEqual((base, found.compiler, found.flags, found.rev),
                         ("qt6src-x86_64+growth", "clang-16", "lto", "HEAD~1"))
        self.assertTrue(axes.same_program("qt6src-x86_64+growth", "qt6src-x86_64"))
        self.assertFalse(axes.same_program("qt6src-x86_64+growth-clang16", "qt6src-x86_64"))
        self.assertFalse(axes.same_program("qt6src-x86_64", "qt6-x86_64"))

    def test_the_compile_says_its_time_so_far_and_left_at_its_pace(self):
        cases = {(1, 4, 10, 8): "compile 1/4, 10 s so far, about 24 s left",
                 (237, 474, 200, 150): "compile 237/474, 3 min 20 s so far, about 2 min 30 s left",
                 (474, 474, 400, 350): "compile 474/474, 6 min 40 s so far",
                 (1, 474, 12, 1): "compile 1/474, 12 s so far"}
        for given, said in cases.items():
            self.assertEqual(qtbuild.compile_line(*given), said)

    def test_qt_is_built_with_the_build_s_compiler_and_link_time_optimisation(self):
        plain = qtsource.qt_cmake_args(axes.Axes())
        self.assertEqual(plain, ["-DCMAKE_CXX_COMPILER=g++", "-DCMAKE_C_COMPILER=gcc"])
        self.assertEqual(qtsource.qt_cmake_args(axes.Axes(flags="O2")), plain)
        clang = qtsource.qt_cmake_args(axes.Axes(compiler="clang-16", flags="lto"))
        self.assertEqual(clang[:3], ["-DCMAKE_CXX_COMPILER=clang++-16",
                                     "-DCMAKE_C_COMPILER=clang-16", "-DFEATURE_ltcg=ON"])


@unittest.skipIf(shutil.which("cmake") is None or shutil.which("ninja") is None
                 or shutil.which("patch") is None, "needs cmake, ninja and patch")
class StandInBuilds(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        environment = mock.patch.dict(os.environ, {"XDG_CACHE_HOME":
                                                   os.path.join(self.folder, "cache")})
        environment.start()
        self.addCleanup(environment.stop)
        self.source = os.path.join(self.folder, "qtbase")
        write(self.source, STAND_IN)
        self.stages = []

    def patch_file(self, text, name="growth.patch"):
        path = os.path.join(self.folder, name)
        with open(path, "w") as f:
            f.write(text)
        return qtsource.read_patch(path)

    def ensure(self, qt, flags="default"):
        return qtbuild.ensure(qt, axes.Axes(flags=flags), 2, self.stages.append)

    def test_built_once_per_content_patched_on_a_copy(self):
        source = qtsource.resolve_source(self.source)
        plain = qtsource.QtFromSource(source)
        patched = qtsource.QtFromSource(source, (self.patch_file(PATCH),))
        prefix, built = self.ensure(plain)
        self.assertTrue(built)
        self.assertIn("compile", self.stages)
        self.assertTrue(any(re.fullmatch(r"compile \d+/\d+, \d+ s so far(, about .* left)?", s)
                            for s in self.stages), self.stages)
        self.assertEqual(self.ensure(plain), (prefix, False))
        # Another flag of the benchmark's alone is the same QtCore.
        self.assertEqual(self.ensure(plain, "O2"), (prefix, False))
        patched_prefix, built = self.ensure(patched)
        self.assertTrue(built)
        self.assertNotEqual(patched_prefix, prefix)
        with open(os.path.join(patched_prefix, "share", "growth.cpp")) as f:
            self.assertIn("bytes + 256", f.read())
        with open(os.path.join(self.source, "src", "corelib", "growth.cpp")) as f:
            self.assertIn("bytes * 2", f.read())
        # No build tree or copy is left, and `list` names the cache and how to clear it.
        self.assertEqual(sorted(os.listdir(os.path.dirname(prefix))),
                         ["build.log", "prefix", qtbuild.STAMP])
        from qlistcompare.commands import listing
        text = listing.qt_cache_lines()
        self.assertIn("QtCore built from source: 2 in $XDG_CACHE_HOME/qlistbench/qt-host", text)
        self.assertIn("growth.patch", text)
        # A changed source is another QtCore.
        write(self.source, {"src/corelib/extra.h": "\n"})
        again = qtsource.QtFromSource(qtsource.resolve_source(self.source))
        self.assertTrue(self.ensure(again)[1])

    def test_a_revision_is_exported_and_keyed_by_its_tree(self):
        git(self.source, "init", "-q")
        git(self.source, "add", "-A")
        git(self.source, "commit", "-q", "-m", "one")
        git(self.source, "tag", "v1")
        write(self.source, {"src/corelib/growth.cpp": "not C++, uncommitted\n"})
        source = qtsource.resolve_source(self.source + "@v1")
        self.assertTrue(source.tree.startswith("git-tree:"))
        self.assertEqual(source.version, "6.9.1")
        prefix, _ = self.ensure(qtsource.QtFromSource(source))
        with open(os.path.join(prefix, "share", "growth.cpp")) as f:
            self.assertIn("bytes * 2", f.read())
        with self.assertRaisesRegex(qtsource.QtSourceError, "'nosuch' is not a commit of"):
            qtsource.resolve_source(self.source + "@nosuch")
        # git would archive the subfolder alone, and the build fail late.
        inside = os.path.join(self.source, "src", "corelib")
        with self.assertRaisesRegex(qtsource.QtSourceError, "is a folder inside the checkout "
                                    f"{re.escape(self.source)}: name {re.escape(self.source)}@v1"):
            qtsource.resolve_source(inside + "@v1")

    def test_each_failure_is_one_line_naming_what_failed(self):
        source = qtsource.resolve_source(self.source)
        for patch, words in [(STALE, r"growth.patch does not apply: Hunk #1 FAILED at 1 of "
                                     r"src/corelib/growth.cpp"),
                             (BROKEN, r"QtCore's compile failed .*growth.cpp:3:\d+: error: "
                                      r"expected primary-expression")]:
            with self.assertRaisesRegex(qtsource.QtSourceError, words) as caught:
                self.ensure(qtsource.QtFromSource(source, (self.patch_file(patch),)))
            self.assertNotIn("\n", str(caught.exception))
        # Nothing half-built stays in the cache; the failed build's log does.
        names = os.listdir(qtsource.cache_root())
        self.assertFalse([n for n in names if not n.endswith((".lock", ".failed.log"))])
        self.assertTrue([n for n in names if n.endswith(".failed.log")])
        for folder, words in [(os.path.join(self.folder, "empty"), "is not a qtbase source tree"),
                              (os.path.join(self.folder, "nowhere"), "no such folder")]:
            os.makedirs(os.path.join(self.folder, "empty"), exist_ok=True)
            with self.assertRaisesRegex(qtsource.QtSourceError, words):
                qtsource.resolve_source(folder)
        write(self.folder, {"qt5/.qmake.conf": "MODULE_VERSION = 5.15.8\n"})
        with self.assertRaisesRegex(qtsource.QtSourceError, "Qt 5.15.8's qtbase"):
            qtsource.resolve_source(os.path.join(self.folder, "qt5"))

    def test_a_tree_holding_what_would_hang_or_exhaust_a_read_is_refused_in_one_line(self):
        """A FIFO would block the hash (and the build) for ever, a device feed
        it without end: each is refused at once, in the tree or behind a link,
        whichever file it stands for; a name that is not UTF-8 is hashed."""
        outside = os.path.join(self.folder, "outside")
        write(outside, {"kept.h": "int kept;\n"})

        def fifo(path):
            os.mkfifo(path)

        def link(target):
            return lambda path: os.symlink(target, path)

        def bound(path):
            with socket.socket(socket.AF_UNIX) as listening:
                listening.bind(path)

        # (where in the tree, what is made there, what the refusal says; None: taken)
        cases = {
            "a FIFO": ("src/corelib/queue", fifo, "a FIFO"),
            "a FIFO as .cmake.conf": (".cmake.conf", fifo, "a FIFO"),
            "a link to /dev/zero": ("src/corelib/zero.h", link("/dev/zero"),
                                    "a character device"),
            "a link to /dev/zero as .cmake.conf": (".cmake.conf", link("/dev/zero"),
                                                   "a character device"),
            "a link to a FIFO outside": ("src/corelib/far", lambda path: (
                fifo(os.path.join(outside, "pipe")),
                os.symlink(os.path.join(outside, "pipe"), path)), "a FIFO"),
            "a link to a folder outside": ("src/outside", link(outside), "a folder outside"),
            "a socket": ("src/corelib/socket", bound, "a socket"),
            "a link to a file outside": ("src/corelib/kept.h",
                                         link(os.path.join(outside, "kept.h")), None),
            "a name that is not UTF-8": (os.fsdecode(b"src/corelib/\xff.h"),
                                         lambda path: write(os.path.dirname(path),
                                                            {os.path.basename(path): ""}), None),
        }
        for name, (where, make, said) in cases.items():
            with self.subTest(name):
                tree = os.path.join(self.folder, "trees", name.replace(" ", "-"))
                write(tree, STAND_IN)
                path = os.path.join(tree, where)
                if os.path.lexists(path):
                    os.remove(path)
                make(path)
                # A hang ends the test run rather than stalling it.
                signal.alarm(60)
                try:
                    if said is None:
                        self.assertTrue(qtsource.resolve_source(tree).tree.startswith("sha256:"))
                        continue
                    with self.assertRaises(qtsource.QtSourceError) as refused:
                        qtsource.resolve_source(tree)
                finally:
                    signal.alarm(0)
                self.assertIn(said, str(refused.exception))
                self.assertNotIn("\n", str(refused.exception))
        with self.subTest("what a file outside holds is in the hash"):
            tree = os.path.join(self.folder, "trees", "a-link-to-a-file-outside")
            before = qtsource.resolve_source(tree).tree
            write(outside, {"kept.h": "int changed;\n"})
            self.assertNotEqual(qtsource.resolve_source(tree).tree, before)
        with self.subTest("a patch that is a FIFO"):
            os.mkfifo(os.path.join(self.folder, "patch.fifo"))
            with self.assertRaisesRegex(qtsource.QtSourceError, "a FIFO"):
                qtsource.read_patch(os.path.join(self.folder, "patch.fifo"))

    def test_what_is_applied_and_hashed_is_what_was_read_once(self):
        """A cache entry is keyed by its patch's bytes: a patch file changed
        between reading it and applying it is applied as read; a link in the
        tree is hashed by what it leads to, in .git as out of the tree."""
        patch = self.patch_file(PATCH)
        with open(patch.path, "w") as f:
            f.write(PATCH.replace("bytes + 256", "bytes + 1"))
        copy = os.path.join(self.folder, "copy")
        write(copy, STAND_IN)
        qtbuild.apply_patch(patch, copy)
        with open(os.path.join(copy, "src", "corelib", "growth.cpp")) as f:
            self.assertIn("bytes + 256;", f.read())
        # A link whose target is left out of the hash (.git) or in it.
        write(self.source, {".git/kept.h": "int one;\n", "src/inside.h": "int two;\n"})
        for name, target in (("git.h", "../.git/kept.h"), ("in.h", "inside.h")):
            os.symlink(target, os.path.join(self.source, "src", name))
        hashes = [sourcefiles.tree_hash(self.source)]
        for changed in (".git/kept.h", "src/inside.h"):
            with open(os.path.join(self.source, changed), "a") as f:
                f.write("int more;\n")
            hashes.append(sourcefiles.tree_hash(self.source))
        self.assertEqual(len(set(hashes)), 3)

    def test_a_cache_others_may_write_in_is_refused(self):
        qt = qtsource.QtFromSource(qtsource.resolve_source(self.source))
        os.makedirs(qtsource.cache_root())
        os.chmod(qtsource.cache_root(), 0o777)
        with self.assertRaisesRegex(qtsource.QtSourceError, "no one else may write in"):
            self.ensure(qt)
        os.chmod(qtsource.cache_root(), 0o700)
        prefix, _ = self.ensure(qt)
        # An entry that others may write in is not taken: it is built again.
        os.chmod(os.path.dirname(prefix), 0o777)
        self.assertEqual(self.ensure(qt), (prefix, True))

    def test_a_patch_that_is_none_or_does_not_apply_is_found_before_anything_is_built(self):
        write(self.folder, {"garbage.patch": "no hunk in here\n", "stale.patch": STALE,
                            "good.patch": PATCH})
        with self.assertRaisesRegex(qtsource.QtSourceError, "garbage.patch: not a patch"):
            qtsource.read_patch(os.path.join(self.folder, "garbage.patch"))
        made = builds.qt_source_builds(
            [self.source], [(os.path.join(self.folder, "stale.patch"),),
                            (os.path.join(self.folder, "good.patch"),)])
        self.assertEqual([b.skip_reason for b in made],
                         [None, "patch stale.patch does not apply: Hunk #1 FAILED at 1 of "
                          "src/corelib/growth.cpp", None])
        # The dry run changed nothing of the source.
        with open(os.path.join(self.source, "src", "corelib", "growth.cpp")) as f:
            self.assertEqual(f.read(), STAND_IN["src/corelib/growth.cpp"])
        self.assertFalse(os.path.exists(qtsource.cache_root()))

    def test_the_choice_skips_a_build_whose_patch_fails_and_keeps_the_rest(self):
        good = os.path.join(self.folder, "good.patch")
        stale = os.path.join(self.folder, "stale.patch")
        write(self.folder, {"good.patch": PATCH, "stale.patch": STALE})
        made = builds.qt_source_builds([self.source, os.path.join(self.folder, "nowhere")],
                                       [(good,), (stale,)])
        self.assertEqual([b.key for b in made],
                         ["qt6src-qtbase-x86_64", "qt6src-qtbase-x86_64+good",
                          "qt6src-qtbase-x86_64+stale", "qt6src-nowhere-x86_64",
                          "qt6src-nowhere-x86_64+good", "qt6src-nowhere-x86_64+stale"])
        self.assertIn("no such folder", made[3].skip_reason)
        said = []
        choice.qt_from_source(made[:3], 4, said.append)
        self.assertIsNone(made[0].skip_reason)
        self.assertIn("-DQLISTBENCH_QT_MAJOR=6", made[1].cmake_args)
        self.assertIn("stale.patch does not apply: Hunk #1 FAILED", made[2].skip_reason)
        self.assertTrue(any("remove that folder to build it again" in line for line in said))


class Provenance(unittest.TestCase):
    def test_a_diff_names_another_qt_source(self):
        def doc(tree):
            qt = {"source": "debian6", "version": "6.4.2", "tree": tree, "revision": None,
                  "patches": [{"name": "growth.patch", "sha256": "ab" * 32}]}
            return {"commit": "c", "settings": {}, "builds": {"k": {"qt_source": qt}}}

        found = provenance.differences(doc("sha256:1"), doc("sha256:2"))
        self.assertEqual([(k, f) for k, f, *_ in found], [("k", "qt_source")])
        self.assertIn("growth.patch", found[0][4])


class FullBuild(unittest.TestCase):
    """The benchmark against QtCore built from Debian's Qt 6 source: run where
    an earlier comparison left that QtCore in this user's cache, since
    building it takes minutes."""

    def test_the_benchmark_builds_and_runs_against_the_cached_qtcore(self):
        try:
            source = qtsource.resolve_source(qtsource.DEBIAN)
        except qtsource.QtSourceError as error:
            self.skipTest(f"no Debian Qt 6 source here: {error}")
        found = qtsource.inputs(qtsource.QtFromSource(source), axes.Axes())
        entry = qtbuild.entry_of(qtsource.cache_key(found))
        if not qtbuild.complete(entry, found):
            self.skipTest(f"QtCore from Debian's source is not cached in "
                          f"{qtsource.shown_cache(entry)}; build it with: python3 "
                          "bench/compare.py --qt-source debian6")
        with tempfile.TemporaryDirectory() as folder:
            saved = os.path.join(folder, "session.json")
            result = subprocess.run(
                [sys.executable, os.path.join(ROOT, "bench", "compare.py"), "--qt-source",
                 "debian6", "--rounds", "4", "--layouts", "1", "--warmup", "0",
                 "--no-callgrind", "--build-root", os.path.join(folder, "root"), "--json",
                 saved, "--chart", os.path.join(folder, "c.svg")],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                env=dict(os.environ, XDG_DATA_HOME=folder, XDG_STATE_HOME=folder))
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("QtCore of Qt 6.4.2 from Debian's source x86-64 (static): cached",
                          result.stderr)
            import json
            with open(saved) as f:
                build = json.load(f)["builds"]["qt6src-x86_64"]
            self.assertEqual(build["qt_source"]["tree"], source.tree)
            self.assertEqual(build["qt_version"], source.version)


if __name__ == "__main__":
    unittest.main()
