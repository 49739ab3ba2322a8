"""What produced a saved comparison: builds configured with the compiler and
flags the tool names, whatever the environment says; runs started without
what changes a run; a revision built from its own, checked tree with its own
toolchain files; the commit of this tree alone; and a diff that names every
difference in provenance between its two files."""

import contextlib
import io
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest
from unittest import mock

from qlistcompare import cli
from qlistcompare.building import builds, cmake, revisions
from qlistcompare.files import results, validation
from qlistcompare.measuring import machine
from qlistcompare.model import workloads
from qlistcompare.model.axes import Axes
from qlistcompare.processes import paths, runner
from qlistcompare.processes.paths import ROOT
from qlistcompare.texts import diff_report
from tests import helpers
from tests.helpers import StandIns, fake_program, lines, printing
from tests.test_builds import HANG, touch

# What a user's shell may hold that changes a build, a run or both.
BUILD_VARIABLES = {"CC": "clang-14", "CXX": "clang++-14", "CFLAGS": "-O0",
                   "CXXFLAGS": "-O0 -fno-inline", "CPPFLAGS": "-DNDEBUG=0", "LDFLAGS": "-s",
                   "CMAKE_PREFIX_PATH": "/opt/qt", "CMAKE_GENERATOR": "Unix Makefiles",
                   "CPLUS_INCLUDE_PATH": "/opt/include", "Qt6_DIR": "/opt/qt/lib/cmake/Qt6",
                   # Clang's driver edits every command line by this one.
                   "CCC_OVERRIDE_OPTIONS": "#+-O0 +-fno-inline", "DISTCC_HOSTS": "localhost",
                   "DEPENDENCIES_OUTPUT": "/nonexistent/deps"}
RUN_VARIABLES = {"LD_BIND_NOW": "1", "LD_LIBRARY_PATH": "/nonexistent",
                 "GLIBC_TUNABLES": "glibc.malloc.tcache_count=0", "MALLOC_ARENA_MAX": "1"}


def clean_git(*args):
    """git on this tree, as no environment of the test's can redirect it."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("GIT_")}
    return subprocess.run(["git", f"--git-dir={os.path.join(ROOT, '.git')}",
                           f"--work-tree={ROOT}", *args], capture_output=True, text=True,
                          env=env, check=True).stdout.strip()


def repository(folder, files):
    """A git repository of one commit holding `files` ({path: text, or
    ("link", target), or ("exec", text)}): (its path, the commit)."""
    os.makedirs(folder)
    for path, content in files.items():
        full = os.path.join(folder, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if isinstance(content, tuple) and content[0] == "link":
            os.symlink(content[1], full)
            continue
        text = content[1] if isinstance(content, tuple) else content
        with open(full, "w") as f:
            f.write(text)
        if isinstance(content, tuple):
            os.chmod(full, 0o755)
    git = ["git", "-C", folder, "-c", "user.name=Test", "-c", "user.email=test@example.invalid",
           "-c", "commit.gpgsign=false"]
    env = {k: v for k, v in os.environ.items() if not k.startswith("GIT_")}
    for command in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "one"]):
        subprocess.run(git + command, check=True, capture_output=True, env=env)
    return folder, subprocess.run(git + ["rev-parse", "HEAD"], check=True, capture_output=True,
                                  text=True, env=env).stdout.strip()


def listing(folder):
    """{path: (kind, bytes or link target, executable)} of everything under `folder`."""
    found = {}
    for where, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(where, name)
            key = os.path.relpath(path, folder)
            if os.path.islink(path):
                found[key] = ("link", os.readlink(path), None)
            elif os.path.isdir(path):
                found[key] = ("folder", None, None)
            else:
                with open(path, "rb") as f:
                    found[key] = ("file", f.read(), bool(os.stat(path).st_mode & 0o100))
    return found


class BuildEnvironment(unittest.TestCase):
    def test_every_variable_that_changes_a_build_is_kept_from_it_and_recorded(self):
        folder = tempfile.mkdtemp()
        everything = dict(BUILD_VARIABLES, **RUN_VARIABLES)
        with mock.patch.dict(os.environ, everything):
            log = os.path.join(folder, "log")
            with open(log, "w") as f:
                status = cmake.build_step(["sh", "-c", f"env > {folder}/seen"], folder, f)
            recorded = machine.environment()
        self.assertEqual(status, 0)
        with open(os.path.join(folder, "seen")) as f:
            seen = dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
        self.assertIn("PATH", seen)
        for name, value in everything.items():
            with self.subTest(name):
                self.assertNotIn(name, seen)
                self.assertEqual(recorded.get(name), value)

    def test_every_build_names_its_compiler_on_the_command_line(self):
        standard = {b.key: b for b in builds.standard_builds(probe=False)}
        cases = {
            "GCC, x86-64": (standard["qt6-x86_64"], ["g++"]),
            "GCC, i386": (standard["qt5-i386"], ["g++"]),
            "GCC with flags": (builds.with_axes(standard["qt6-x86_64"], Axes(flags="O2")),
                               ["g++"]),
            "Clang 14": (builds.with_axes(standard["qt6-x86_64"], Axes("clang-14")),
                         ["clang++-14"]),
            "Clang 16, i386": (builds.with_axes(standard["qt6-i386"], Axes("clang-16")),
                               ["clang++-16"]),
            # MinGW's, which its toolchain file names.
            "Windows": (standard["qt5-win32"], []),
        }
        for name, (build, compilers) in cases.items():
            with self.subTest(name):
                build.build_dir = "/nonexistent"
                configure, _ = cmake.cmake_commands(build, 1)
                named = [a.partition("=")[2] for a in configure
                         if a.startswith("-DCMAKE_CXX_COMPILER=")]
                self.assertEqual(named, compilers)

    def test_the_compiler_configured_must_be_the_one_the_build_names(self):
        build = builds.linux_builds()[0]
        if build.skip_reason or shutil.which("clang++-14") is None:
            self.skipTest("needs Qt 6 and clang++-14")
        folder = tempfile.mkdtemp()
        # A g++ on PATH that is Clang.
        tools = os.path.join(folder, "bin")
        os.makedirs(tools)
        os.symlink(shutil.which("clang++-14"), os.path.join(tools, "g++"))
        path = f"{tools}:{os.environ['PATH']}"
        with mock.patch.dict(os.environ, {"PATH": path}):
            reason = cmake.compile_build(build, os.path.join(folder, "root"), jobs=2)
        self.assertIsNotNone(reason)
        self.assertIn("Clang 14.", reason)
        self.assertIn("GCC (g++)", reason)

    def test_a_qt_on_path_neither_replaces_debians_nor_goes_unrecorded(self):
        build = builds.linux_builds()[0]
        if build.skip_reason:
            self.skipTest("needs Debian's Qt 6")
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        # A Qt prefix whose bin is on PATH, as CMake finds prefixes: found, it fails.
        config = os.path.join(folder, "qt", "lib", "cmake", "Qt6")
        os.makedirs(config)
        os.makedirs(os.path.join(folder, "qt", "bin"))
        with open(os.path.join(config, "Qt6Config.cmake"), "w") as f:
            f.write('message(FATAL_ERROR "the Qt on PATH was found")\n')
        path = f"{os.path.join(folder, 'qt', 'bin')}:{os.environ['PATH']}"
        with mock.patch.dict(os.environ, {"PATH": path}):
            self.assertIsNone(cmake.compile_build(build, os.path.join(folder, "root"), jobs=4))
        self.assertEqual(build.info["qt_dir"], "/usr/lib/x86_64-linux-gnu/cmake/Qt6Core")
        self.assertEqual(build.info["tree"], cmake.tree_digest(ROOT))

    def test_a_build_keeps_no_compiler_or_flags_from_an_earlier_environment(self):
        build = builds.linux_builds()[0]
        if build.skip_reason or shutil.which("clang++-14") is None:
            self.skipTest("needs Qt 6 and clang++-14")
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root, True)
        build.build_dir = os.path.join(root, builds.build_folder(build))
        # The folder as a version that let CXX and CXXFLAGS through configured it.
        earlier, _ = cmake.cmake_commands(build, 1)
        earlier = [a for a in earlier if not a.startswith("-DCMAKE_CXX_COMPILER=")]
        configured = subprocess.run(earlier, capture_output=True, text=True,
                                    env=dict(os.environ, CXX="clang++-14",
                                             CXXFLAGS="-O0 -fno-inline"))
        self.assertEqual(configured.returncode, 0, configured.stdout + configured.stderr)
        self.assertEqual(cmake.cmake_cache(build.build_dir)["CMAKE_CXX_FLAGS"],
                         "-O0 -fno-inline")
        for name, env in [("without the variables", {}),
                          ("with them set again", {"CXX": "clang++-14",
                                                   "CXXFLAGS": "-O0 -fno-inline"})]:
            with self.subTest(name), mock.patch.dict(os.environ, env):
                self.assertIsNone(cmake.compile_build(build, root, jobs=4))
                self.assertEqual(build.info["compiler_id"], "GNU")
                self.assertNotIn("-O0", build.info["flags"])
                self.assertEqual(cmake.cmake_cache(build.build_dir)["CMAKE_CXX_FLAGS"], "")
                self.assertEqual(build.info["environment"], machine.environment())


class RunEnvironment(unittest.TestCase):
    def test_runs_and_wine_start_without_what_changes_a_run(self):
        build = builds.Build("qt5-win32", "w", "i386", [], platform="windows",
                             build_dir=tempfile.mkdtemp())
        with mock.patch.dict(os.environ, dict(RUN_VARIABLES, KEPT="yes")):
            shown = runner.run_to_end(["sh", "-c", "env"], stdout=subprocess.PIPE, text=True)
            wine = build.wine_environment()
        seen = dict(line.split("=", 1) for line in shown.stdout.splitlines() if "=" in line)
        self.assertEqual((seen.get("KEPT"), wine.get("KEPT")), ("yes", "yes"))
        for name in RUN_VARIABLES:
            with self.subTest(name):
                self.assertNotIn(name, seen)
                self.assertNotIn(name, wine)

    def test_a_session_under_glibc_tunables_runs_as_without_and_the_diff_names_them(self):
        folder = tempfile.mkdtemp()
        # A stand-in 2.35 times slower where the run's environment holds any of them.
        body = (f'if [ -n "$GLIBC_TUNABLES$LD_BIND_NOW$MALLOC_ARENA_MAX" ]; then\n'
                f"{printing(lines(2.35))}else\n{printing(lines())}fi\nexec sleep 60\n")
        programs = {"a": fake_program(folder, "a", body), "b": fake_program(folder, "b", body)}
        saved = []
        for name, env in (("tuned", RUN_VARIABLES), ("plain", {})):
            path = os.path.join(folder, f"{name}.json")
            argv = ["run", "--builds", "a,b", "--reference", "a", "--build-root",
                    os.path.join(folder, "root"), "--cpu", "none", "--warmup", "0",
                    "--rounds", "20", "--placements", "1", "--seed", "3", "--no-callgrind",
                    "--timeout", str(HANG), "--json", path]
            err = io.StringIO()
            with mock.patch.dict(os.environ, env), contextlib.redirect_stdout(io.StringIO()), \
                    contextlib.redirect_stderr(err):
                status = cli.main(argv, catalogue=StandIns(programs))
            self.assertEqual(status, 0, err.getvalue())
            saved.append(path)
        tuned, plain = (results.load(p) for p in saved)
        for workload in workloads.NAMES:
            self.assertEqual(tuned["builds"]["a"]["means"][workload],
                             plain["builds"]["a"]["means"][workload])
        for name, value in RUN_VARIABLES.items():
            self.assertEqual(tuned["settings"]["environment"][name], value)
            self.assertNotIn(name, plain["settings"]["environment"])
        out = io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
            self.assertEqual(cli.main(["diff", *saved]), 0)
        session = [line for line in out.getvalue().splitlines() if line.startswith("- session:")]
        self.assertEqual(len(session), 1, out.getvalue())
        self.assertIn("GLIBC_TUNABLES glibc.malloc.tcache_count=0 / unset", session[0])


class RevisionToolchains(unittest.TestCase):
    def test_a_revision_takes_its_own_toolchain_files_and_says_whose_it_took(self):
        folder = tempfile.mkdtemp()
        own = os.path.join(folder, "own")
        for name in ("i686-linux-gnu.cmake", "i686-w64-mingw32.cmake", "wine-run.sh"):
            touch(os.path.join(own, "cmake", "toolchains", name), "# the revision's\n")
        bare = os.path.join(folder, "bare")
        os.makedirs(bare)
        standard = {b.key: b for b in builds.standard_builds(probe=False)}
        cases = {
            "i386, its own": (standard["qt6-i386"], own, "revision",
                              os.path.join(own, "cmake/toolchains/i686-linux-gnu.cmake")),
            "i386, none of its own": (standard["qt6-i386"], bare, "working tree",
                                      builds.I386_TOOLCHAIN),
            "i386, the working tree": (standard["qt6-i386"], None, "working tree",
                                       builds.I386_TOOLCHAIN),
            "Windows, its own": (standard["qt5-win32"], own, "revision",
                                 os.path.join(own, "cmake/toolchains/i686-w64-mingw32.cmake")),
        }
        for name, (base, source, tree, expected) in cases.items():
            with self.subTest(name):
                build = builds.with_axes(base, Axes(rev="HEAD~1" if source else None))
                build.source_dir = source
                build.build_dir = os.path.join(folder, "build")
                touch(os.path.join(build.build_dir, "CMakeCache.txt"))
                configure, _ = cmake.cmake_commands(build, 1)
                self.assertIn(f"-DCMAKE_TOOLCHAIN_FILE={expected}", configure)
                self.assertEqual(len([a for a in configure if "TOOLCHAIN" in a]), 1)
                log = os.path.join(folder, "build.log")
                touch(log)
                info = cmake.describe(build, log)
                self.assertEqual(info["toolchain"], {"file": paths.shown(expected),
                                                     "tree": tree})
                if build.platform == "windows":
                    build.program = "qlistbench.exe"
                    wine_run = build.command()[0][1]
                    self.assertEqual(wine_run, os.path.join(own, "cmake/toolchains/wine-run.sh"))


class TheCommit(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.other, self.other_commit = repository(os.path.join(self.folder, "other"),
                                                   {"README": "another project\n"})

    def test_the_commit_is_this_trees_whatever_git_dir_says(self):
        head = clean_git("rev-parse", "HEAD")
        cases = {
            "GIT_DIR": {"GIT_DIR": os.path.join(self.other, ".git")},
            "GIT_DIR and GIT_WORK_TREE": {"GIT_DIR": os.path.join(self.other, ".git"),
                                          "GIT_WORK_TREE": self.other},
            "GIT_INDEX_FILE": {"GIT_INDEX_FILE": os.path.join(self.other, ".git", "index")},
        }
        for name, env in cases.items():
            with self.subTest(name), mock.patch.dict(os.environ, env):
                self.assertEqual(machine.commit().split()[0], head)
                self.assertEqual(revisions.revision_commit("HEAD"), head)

    def test_a_tree_inside_another_repository_has_no_commit_of_its_own(self):
        inside = os.path.join(self.other, "copy")
        os.makedirs(inside)
        for env in ({}, {"GIT_DIR": os.path.join(self.other, ".git")}):
            with self.subTest(env=env), mock.patch.dict(os.environ, env), \
                    mock.patch.object(machine, "ROOT", inside), \
                    mock.patch.object(revisions, "ROOT", inside):
                self.assertIsNone(machine.commit())
                with self.assertRaises(revisions.RevisionError) as raised:
                    revisions.revision_commit("HEAD")
                self.assertIn("not a git checkout", str(raised.exception))


class SourcesAsBuilt(unittest.TestCase):
    FILES = {"CMakeLists.txt": "project(x)\n", "src/main.cpp": "int main() {}\n",
             "cmake/w.cmake": "", "docs/notes.md": "", ".gitignore": "*.h\nnotes*\n"}

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.repo, _ = repository(os.path.join(self.folder, "repo"), self.FILES)

    def add(self, name, text="x\n"):
        path = os.path.join(self.repo, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def test_what_the_program_is_built_from_marks_the_commit_and_changes_the_digest(self):
        clean = cmake.tree_digest(self.repo)
        cases = {
            # name: (file added, whether the program is built from it)
            "a header git ignores, in src/": ("src/vector", True),
            "an ignored header in src/": ("src/list.h", True),
            "a file of cmake/": ("cmake/extra.cmake", True),
            "an untracked note outside them": ("docs/notes-2.md", False),
            "an untracked file outside them": ("docs/other.md", False),
        }
        for name, (added, built) in cases.items():
            with self.subTest(name):
                self.add(added)
                with mock.patch.object(machine, "ROOT", self.repo):
                    marked = "(with uncommitted changes)" in (machine.commit() or "")
                self.assertEqual(marked, built)
                self.assertEqual(cmake.tree_digest(self.repo) != clean, built)
                os.remove(os.path.join(self.repo, added))
        self.assertEqual(cmake.tree_digest(self.repo), clean)

    def test_one_commit_with_different_changes_has_different_digests(self):
        digests = set()
        for text in ("int main() { return 1; }\n", "int main() { return 2; }\n"):
            self.add("src/main.cpp", text)
            digests.add(cmake.tree_digest(self.repo))
        self.assertEqual(len(digests), 2)


class ExportedTrees(unittest.TestCase):
    FILES = {"CMakeLists.txt": "project(x)\n", "src/main.cpp": "int main() {}\n",
             "cmake/toolchains/wine-run.sh": ("exec", "#!/bin/sh\n"),
             "link": ("link", "CMakeLists.txt")}

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.repo, self.commit = repository(os.path.join(self.folder, "repo"), self.FILES)
        patch = mock.patch.object(revisions, "ROOT", self.repo)
        patch.start()
        self.addCleanup(patch.stop)
        # What the commit holds, unpacked apart from the code under test.
        archive = subprocess.run(["git", "-C", self.repo, "archive", self.commit],
                                 capture_output=True, check=True).stdout
        self.expected = os.path.join(self.folder, "expected")
        with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
            tar.extractall(self.expected)
        self.expected = listing(self.expected)

    def root(self):
        return tempfile.mkdtemp(dir=self.folder)

    def exported(self, root):
        folder = revisions.revision_tree("HEAD", root)
        self.assertEqual(folder, os.path.join(root, "src", self.commit))
        self.assertFalse(os.path.islink(folder))
        self.assertEqual(os.stat(folder).st_mode & 0o077, 0)
        self.assertEqual(listing(folder), self.expected)
        return folder

    def test_a_tree_that_is_not_the_commits_is_exported_afresh_before_it_is_built(self):
        def replace_with_link(folder):
            real = folder + ".real"
            shutil.copytree(folder, real, symlinks=True)
            shutil.rmtree(folder)
            os.symlink(real, folder)

        tampering = {
            "a file changed": lambda f: touch(os.path.join(f, "src/main.cpp"), "evil\n"),
            "a file added": lambda f: touch(os.path.join(f, "src/extra.cpp"), "evil\n"),
            "a file removed": lambda f: os.remove(os.path.join(f, "CMakeLists.txt")),
            "an executable bit dropped":
                lambda f: os.chmod(os.path.join(f, "cmake/toolchains/wine-run.sh"), 0o644),
            "a link retargeted": lambda f: (os.remove(os.path.join(f, "link")),
                                            os.symlink("src/main.cpp", os.path.join(f, "link"))),
            "an empty folder added": lambda f: os.makedirs(os.path.join(f, "src", "more")),
            "open to others": lambda f: os.chmod(f, 0o755),
            "a link in its place": replace_with_link,
        }
        if os.getuid() == 0:
            tampering["another user's"] = lambda f: os.chown(f, 12345, 12345)
        for name, tamper in tampering.items():
            with self.subTest(name):
                root = self.root()
                tamper(self.exported(root))
                self.exported(root)

    def test_a_tree_planted_before_the_first_export_is_not_built(self):
        root = self.root()
        planted = os.path.join(root, "src", self.commit)
        for path in self.FILES:
            touch(os.path.join(planted, path), "planted\n")
        os.chmod(planted, 0o700)
        os.chmod(os.path.dirname(planted), 0o700)
        self.exported(root)

    def test_a_tree_checked_whole_is_kept_as_it_is(self):
        root = self.root()
        first = os.stat(self.exported(root)).st_ino
        self.assertEqual(os.stat(self.exported(root)).st_ino, first)

    @unittest.skipUnless(os.getuid() == 0, "needs a folder of another user")
    def test_an_export_folder_of_another_user_is_refused(self):
        root = self.root()
        os.makedirs(os.path.join(root, "src"))
        os.chown(os.path.join(root, "src"), 12345, 12345)
        with self.assertRaises(revisions.RevisionError) as raised:
            revisions.revision_tree("HEAD", root)
        self.assertIn("not a folder of this user's own", str(raised.exception))


def older_files():
    """Two saved files as a version before the environment was recorded saved
    them: one commit, each build's compiler, flags and Qt."""
    docs = [helpers.document((1.0, factor), seed) for factor, seed in ((1.2, 1), (1.1, 2))]
    for doc in docs:
        doc["commit"] = "0123456789abcdef"
        doc["settings"]["align_bytes"] = 32
        for build in doc["builds"].values():
            build.update(compiler_id="GNU", compiler_version="12.2.0", flags="-O3 -DNDEBUG",
                         qt_version="x")
    return docs


class DiffProvenance(unittest.TestCase):
    LABELS = {"qt6-x86_64": "Qt 6 x86-64", "qt5-x86_64": "Qt 5 x86-64"}

    def recorded(self):
        """The same files as this version saves them: with their environment."""
        before, after = older_files()
        for doc in (before, after):
            doc["settings"]["environment"] = {"CXX": "g++"}
            for build in doc["builds"].values():
                build.update(environment={"CXX": "g++"}, toolchain=None)
        return before, after

    def test_every_difference_in_provenance_is_named_once(self):
        def build(key, **changes):
            return lambda b, a: a["builds"][key].update(changes)

        cases = {
            "commit": (lambda b, a: a.update(commit="fedcba9876543210"),
                       ["- session: commit 0123456789abcdef / fedcba9876543210"]),
            "--align": (lambda b, a: a["settings"].update(align_bytes=64),
                        ["- session: --align 32 / 64"]),
            "the environment": (lambda b, a: a["settings"]["environment"].update(
                GLIBC_TUNABLES="glibc.malloc.tcache_count=0"),
                ["- session: environment GLIBC_TUNABLES unset / glibc.malloc.tcache_count=0"]),
            "a build's environment too": (
                lambda b, a: [d["environment"].update(CXXFLAGS="-O0")
                              for d in [a["settings"], *a["builds"].values()]],
                ["- session: environment CXXFLAGS unset / -O0"]),
            "the compiler": (build("qt5-x86_64", compiler_id="Clang", compiler_version="14.0.6"),
                             ["- Qt 5 x86-64: compiler GNU 12.2.0 / Clang 14.0.6"]),
            "flags and Qt": (build("qt6-x86_64", flags="-O0 -fno-inline", qt_version="6.4.2"),
                             ["- Qt 6 x86-64: flags -O3 -DNDEBUG / -O0 -fno-inline; Qt x / 6.4.2"]),
            "the toolchain": (build("qt6-x86_64", toolchain={"file": "cmake/toolchains/x.cmake",
                                                             "tree": "working tree"}),
                              ["- Qt 6 x86-64: toolchain none / cmake/toolchains/x.cmake "
                               "(working tree)"]),
            "the Qt found": (build("qt6-x86_64", qt_dir="/opt/qt/lib/cmake/Qt6Core"),
                             ["- Qt 6 x86-64: Qt found not recorded / "
                              "/opt/qt/lib/cmake/Qt6Core"]),
            "two dirty trees of one commit": (
                lambda b, a: (b["builds"]["qt6-x86_64"].update(tree="sha256:aa"),
                              a["builds"]["qt6-x86_64"].update(tree="sha256:bb")),
                ["- Qt 6 x86-64: source files sha256:aa / sha256:bb"]),
            "a file of an older version": (
                lambda b, a: [b["settings"].pop("environment")]
                + [d.pop("environment") for d in b["builds"].values()],
                ["- session: environment not recorded / CXX=g++"]),
            "nothing": (lambda b, a: None, []),
        }
        for name, (change, expected) in cases.items():
            with self.subTest(name):
                before, after = self.recorded()
                change(before, after)
                found = diff_report.provenance_lines(before, after, self.LABELS)
                if expected:
                    self.assertEqual(found, ["Provenance that differs, BEFORE / AFTER:"]
                                     + expected)
                else:
                    self.assertEqual(len(found), 1)
                    self.assertTrue(found[0].startswith("Provenance: the same"), found)

    def test_files_that_record_no_environment_get_no_provenance_section(self):
        before, after = older_files()
        after["commit"] = "fedcba9876543210"
        after["builds"]["qt5-x86_64"]["compiler_id"] = "Clang"
        self.assertEqual(diff_report.provenance_lines(before, after, self.LABELS), [])

    def test_a_damaged_provenance_field_is_refused_naming_it(self):
        cases = {
            "settings.environment": (lambda d: d["settings"].update(environment=["CXX"])),
            "settings.environment ": (lambda d: d["settings"].update(environment={"CXX": 1})),
            "builds.qt6-x86_64.environment":
                (lambda d: d["builds"]["qt6-x86_64"].update(environment="CXX=g++")),
            "builds.qt6-x86_64.toolchain":
                (lambda d: d["builds"]["qt6-x86_64"].update(toolchain={"file": "x",
                                                                       "tree": "elsewhere"})),
        }
        for field, damage in cases.items():
            with self.subTest(field):
                doc = older_files()[0]
                damage(doc)
                with self.assertRaises(validation.ResultsError) as raised:
                    validation.validate(doc, "f.json")
                self.assertIn(field.strip(), str(raised.exception))


if __name__ == "__main__":
    unittest.main()
