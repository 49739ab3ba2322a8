import os
import random
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from unittest import mock

from qlistcompare.building import builds, cmake, placements, slots
from qlistcompare.processes import paths, runner

# Far longer than a small project takes to build.
HANG = 120


def touch(path, text=""):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


class WindowsBuilds(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.script = os.path.join(self.folder, "build-qt-windows.sh")

    def fake_script(self):
        # Prints the prefix of the major it is asked for, as the real script does.
        touch(self.script, f'[ "$1" = --prefix ] && echo "{self.folder}/qt$2"\n')

    def test_without_the_script_both_are_skipped_saying_what_to_run(self):
        for build in builds.windows_builds(self.script):
            self.assertEqual(build.skip_reason, builds.WINDOWS_QT_MISSING)

    def test_a_prefix_without_qt_core_is_not_built(self):
        self.fake_script()
        for build in builds.windows_builds(self.script):
            self.assertEqual(build.skip_reason, builds.WINDOWS_QT_MISSING)

    def test_a_built_prefix_is_configured_with_the_mingw_toolchain(self):
        self.fake_script()
        touch(f"{self.folder}/qt5/lib/cmake/Qt5Core/Qt5CoreConfig.cmake")
        qt5, qt6 = builds.windows_builds(self.script)
        self.assertEqual(qt6.skip_reason, builds.WINDOWS_QT_MISSING)
        if qt5.skip_reason:  # only when wine is missing
            self.assertIn("wine", qt5.skip_reason)
        self.assertEqual((qt5.key, qt5.platform), ("qt5-win32", "windows"))
        self.assertIn(f"-DCMAKE_TOOLCHAIN_FILE={builds.MINGW_TOOLCHAIN}", qt5.cmake_args)
        self.assertIn("-DQLISTBENCH_QT_MAJOR=5", qt5.cmake_args)
        self.assertIn(f"-DQLISTBENCH_WINDOWS_QT_PREFIX={self.folder}/qt5", qt5.cmake_args)


class QtOthersMayChange(unittest.TestCase):
    """A Qt whose CMake files run as this user and whose library is linked
    into their programs is used only where no other user may have changed it."""

    def prefix(self, folder):
        touch(f"{folder}/qt6/lib/cmake/Qt6Core/Qt6CoreConfig.cmake")
        return os.path.join(folder, "qt6")

    def test_a_qt_others_may_write_or_own_is_skipped_saying_why(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        prefix = self.prefix(folder)
        self.assertIsNone(builds.qt_prefix_build(prefix).skip_reason)
        script = os.path.join(folder, "build-qt-windows.sh")
        touch(script, f'[ "$1" = --prefix ] && echo "{folder}/qt$2"\n')
        cases = {"a folder of its CMake files": (f"{prefix}/lib/cmake/Qt6Core", 0o777),
                 "the prefix": (prefix, 0o775), "a folder above it": (folder, 0o777)}
        for name, (path, mode) in cases.items():
            with self.subTest(name):
                before = os.stat(path).st_mode & 0o777
                os.chmod(path, mode)
                try:
                    told = builds.qt_prefix_build(prefix).skip_reason
                    self.assertIn(f"{path} may be written by other users", told)
                    self.assertIn("may be written by other users",
                                  builds.windows_qt_prefix(6, script)[1])
                finally:
                    os.chmod(path, before)
        # A sticky folder above it (as /tmp) is no way in.
        os.chmod(folder, 0o1777)
        self.assertIsNone(builds.qt_prefix_build(prefix).skip_reason)
        if os.geteuid() == 0:
            os.chown(f"{prefix}/lib/cmake/Qt6Core/Qt6CoreConfig.cmake", 65534, 65534)
            self.assertIn("belongs to another user", builds.qt_prefix_build(prefix).skip_reason)


class QtPrefix(unittest.TestCase):
    def test_the_prefix_layouts_give_major_and_version(self):
        folder = tempfile.mkdtemp()
        installer = os.path.join(folder, "6.8.0", "gcc_64")
        touch(f"{installer}/lib/cmake/Qt6Core/Qt6CoreConfig.cmake")
        touch(f"{installer}/lib/cmake/Qt6Core/Qt6CoreConfigVersionImpl.cmake",
              'set(PACKAGE_VERSION "6.8.0")\n')
        debian = os.path.join(folder, "usr")
        touch(f"{debian}/lib/x86_64-linux-gnu/cmake/Qt5Core/Qt5CoreConfig.cmake")
        touch(f"{debian}/lib/x86_64-linux-gnu/cmake/Qt5Core/Qt5CoreConfigVersion.cmake",
              'set(PACKAGE_VERSION 5.15.8)\n')
        for prefix, major, version in [(installer, 6, "6.8.0"), (debian, 5, "5.15.8"),
                                       ("/usr", 6, "6.")]:
            with self.subTest(prefix=prefix):
                if prefix == "/usr" and builds.debian_qt_missing(6, builds.HOST_MULTIARCH):
                    continue
                build = builds.qt_prefix_build(prefix)
                self.assertIsNone(build.skip_reason)
                self.assertIn(f"-DQLISTBENCH_QT_MAJOR={major}", build.cmake_args)
                self.assertIn(f"-DCMAKE_PREFIX_PATH={prefix}", build.cmake_args)
                self.assertTrue(build.label.startswith(f"Qt {version}"), build.label)

    def test_a_build_that_cmake_gave_the_system_qt_is_refused(self):
        folder = tempfile.mkdtemp()
        prefix = os.path.join(folder, "qt")
        build = builds.Build("qt6-qt", "Qt 6", "x86-64", [], build_dir=folder, qt_prefix=prefix)
        for found, refused in [("/usr/lib/x86_64-linux-gnu/cmake/Qt6Core", True),
                               (f"{prefix}/lib/cmake/Qt6Core", False),
                               (f"{prefix}-other/lib/cmake/Qt6Core", True)]:
            with self.subTest(found=found):
                touch(os.path.join(folder, "CMakeCache.txt"), f"Qt6Core_DIR:PATH={found}\n")
                self.assertEqual(builds.foreign_qt(build) is not None, refused)

    def test_a_folder_without_qt_is_skipped_with_its_reason(self):
        build = builds.qt_prefix_build(tempfile.mkdtemp())
        self.assertIn("no Qt6Core or Qt5Core", build.skip_reason)


# The module's path in a bracket argument: CMake takes it whole, spaces,
# semicolons, quotes and dollars alike, wherever the checkout lives.
TINY_PROJECT = """cmake_minimum_required(VERSION 3.16)
project(tiny LANGUAGES CXX)
include([==[{module}]==])
add_executable(tiny main.cpp)
"""

# The first link writes an empty program where it was told to, as a linker cut
# short leaves one, and hangs there until it is killed; later links link.
CUT_LINKER = """#!/bin/sh
if [ ! -e {cut} ]; then
  previous=
  for argument; do [ "$previous" = -o ] && output=$argument; previous=$argument; done
  : > "$output"
  touch {cut}
  exec sleep 300
fi
exec "$@"
"""


def compiles(compiler, *flags):
    if shutil.which(compiler) is None:
        return False
    output = os.path.join(tempfile.mkdtemp(), "probe")
    return subprocess.run([compiler, *flags, "-x", "c++", "-", "-o", output],
                          input=b"int main() { return 0; }\n",
                          capture_output=True).returncode == 0


def wait_for_file(path, process):
    deadline = time.monotonic() + HANG
    while not os.path.exists(path):
        if process.poll() is not None or time.monotonic() > deadline:
            raise AssertionError(f"no {path}; the build ended with {process.returncode}")
        time.sleep(0.02)


class CutLinks(unittest.TestCase):
    def test_a_link_killed_midway_is_redone_by_the_next_build(self):
        cases = {
            "x86-64": ([], "tiny", compiles("g++")),
            "i386": ([f"-DCMAKE_TOOLCHAIN_FILE={builds.I386_TOOLCHAIN}"], "tiny",
                     compiles("g++", "-m32")),
            "MinGW": ([f"-DCMAKE_TOOLCHAIN_FILE={builds.MINGW_TOOLCHAIN}"], "tiny.exe",
                      compiles("i686-w64-mingw32-g++-posix")),
        }
        for name, (options, program, available) in cases.items():
            with self.subTest(name):
                if not available:
                    self.skipTest(f"no {name} compiler here")
                # Spaces and a comma in every path it names, as in a checkout's.
                folder = tempfile.mkdtemp(prefix="cut links, ")
                source, build = os.path.join(folder, "source"), os.path.join(folder, "build")
                module = os.path.join(folder, "QlistbenchAtomicLink.cmake")
                shutil.copy(os.path.join(paths.ROOT, "cmake", "QlistbenchAtomicLink.cmake"), module)
                touch(os.path.join(source, "CMakeLists.txt"), TINY_PROJECT.format(module=module))
                touch(os.path.join(source, "main.cpp"), "int main() { return 0; }\n")
                cut = os.path.join(folder, "cut")
                linker = os.path.join(folder, "linker.sh")
                touch(linker, CUT_LINKER.format(cut=shlex.quote(cut)))
                os.chmod(linker, 0o755)
                configure = runner.run_to_end(
                    ["cmake", "-S", source, "-B", build, f"-DCMAKE_CXX_LINKER_LAUNCHER={linker}",
                     *options], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                self.assertEqual(configure.returncode, 0, configure.stdout)
                process = runner.start(["cmake", "--build", build], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
                try:
                    wait_for_file(cut, process)
                    runner.kill_group(process.pid, signal.SIGKILL)
                finally:
                    runner.stop(process)
                again = runner.run_to_end(["cmake", "--build", build], stdout=subprocess.PIPE,
                                          stderr=subprocess.STDOUT, text=True)
                self.assertEqual(again.returncode, 0, again.stdout)
                self.assertTrue(cmake.whole_program(os.path.join(build, program)), again.stdout)

    @unittest.skipIf(builds.debian_qt_missing(6, builds.HOST_MULTIARCH), "no Qt 6 here")
    def test_the_program_links_through_a_temporary_name(self):
        folder = tempfile.mkdtemp()
        configure = runner.run_to_end(
            ["cmake", "-S", paths.ROOT, "-B", folder, "-DQLISTBENCH_QT_MAJOR=6",
             "-DBUILD_TESTING=OFF", "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(configure.returncode, 0, configure.stdout)
        with open(os.path.join(folder, "src", "CMakeFiles", "qlistbench.dir", "link.txt")) as f:
            rule = f.read()
        self.assertIn("-o qlistbench.part ", rule)
        self.assertIn("-E rename qlistbench.part qlistbench\n", rule)


class Compiling(unittest.TestCase):
    def test_without_cmake_a_build_is_skipped_saying_to_install_it(self):
        folder = tempfile.mkdtemp()
        build = builds.Build("qt6-x86_64", "Qt 6 x86-64", "x86-64", [])
        with mock.patch.dict(os.environ, {"PATH": folder}):
            reason = cmake.compile_build(build, folder, jobs=1)
        self.assertEqual(reason, cmake.CMAKE_MISSING)
        self.assertIn("Debian: apt-get install cmake", reason)

    def test_a_log_naming_a_path_that_is_no_utf8_holds_its_bytes(self):
        # A --qt prefix as the file system gives it: the build fails, saying so.
        prefix = os.fsdecode(os.fsencode(tempfile.mkdtemp()) + b"/qt\xff")
        folder = tempfile.mkdtemp()
        build = builds.Build("qt6-qt", "Qt 6", "x86-64", [f"-DCMAKE_PREFIX_PATH={prefix}"])
        with mock.patch.object(cmake, "build_step", return_value=1):
            reason = cmake.compile_build(build, folder, jobs=1)
        self.assertIn("configure failed", reason)
        with open(os.path.join(folder, builds.build_folder(build), "build.log"), "rb") as f:
            self.assertIn(os.fsencode(prefix), f.read())

    def test_a_program_cut_short_before_is_removed_so_that_it_is_linked_again(self):
        folder = tempfile.mkdtemp()
        cases = {"empty": (b"", False), "an ELF program": (b"\x7fELF\x02", True),
                 "a Windows program": (b"MZ\x90\x00", True)}
        for name, (content, kept) in cases.items():
            with self.subTest(name):
                path = os.path.join(folder, "qt6-x86_64", "src", "qlistbench")
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(content)
                build = builds.Build("qt6-x86_64", "Qt 6 x86-64", "x86-64", [])
                with mock.patch.object(cmake, "build_step", return_value=1):
                    cmake.compile_build(build, folder, jobs=1)
                self.assertEqual(os.path.exists(path), kept)


class Placing(unittest.TestCase):
    def test_the_placed_copies_are_the_built_programs_and_the_controls_the_references(self):
        folder = tempfile.mkdtemp()
        made = []
        for key in ("qt6-x86_64", "qt5-x86_64"):
            programs = []
            for pad in (0, 64):
                path = os.path.join(folder, key, "src", cmake.target_name(pad))
                touch(path, f"{key} {pad}\n")
                programs.append(path)
            made.append(builds.Build(key, key, "x86-64", [], program=programs[0],
                                     placements=[{"pad": pad, "program": p} for pad, p in
                                                 zip((0, 64), programs)]))
        made.append(builds.control_copy(made[0]))
        slots.place_programs(made, os.path.join(folder, "root"))

        def text(path):
            with open(path) as f:
                return f.read()

        for build in made:
            for pad, variant in zip((0, 64), build.placements):
                source = "qt5-x86_64" if build is made[1] else "qt6-x86_64"
                self.assertEqual(text(variant["program"]), f"{source} {pad}\n")
        # The A/A control's copies are its own, not the reference's files.
        self.assertFalse({v["program"] for v in made[2].placements}
                         & {v["program"] for v in made[0].placements})

    def test_placing_again_removes_only_the_earlier_copies_and_never_a_users_file(self):
        folder = tempfile.mkdtemp()
        root = os.path.join(folder, "root")
        built = os.path.join(folder, "built")
        touch(built, "program\n")
        kept = [os.path.join(root, "run", "notes.txt"), os.path.join(root, "run", "0000", "mine"),
                os.path.join(root, "run", "x", "qlistbench")]
        for path in kept:
            touch(path, "user's\n")
        touch(os.path.join(root, "run", "0001", "qlistbench"), "an earlier copy\n")
        touch(os.path.join(root, "run", "0002", "qlistbench.exe"), "an earlier copy\n")
        touch(os.path.join(root, "run", "003", "qlistbench"), "an older version's copy\n")
        made = builds.Build("a", "a", "x86-64", [], program=built,
                            placements=[{"pad": 0, "program": built},
                                        {"pad": 64, "program": built}])
        slots.place_programs([made], root)
        self.assertEqual([v["program"] for v in made.placements],
                         [os.path.join(root, "run", n, "qlistbench") for n in ("0001", "0002")])
        for path in kept:
            with open(path) as f:
                self.assertEqual(f.read(), "user's\n")
        self.assertEqual(os.listdir(os.path.join(root, "run", "0002")), ["qlistbench"])
        self.assertFalse(os.path.exists(os.path.join(root, "run", "003")))

    def test_placements_are_drawn_per_seed_and_build_as_distinct_aligned_pads(self):
        pads = placements.draw("qt6-x86_64", 40, 5, 32)
        self.assertEqual(pads, placements.draw("qt6-x86_64", 40, 5, 32))
        self.assertEqual(len(set(pads)), 40)
        self.assertTrue(all(p % 32 == 0 and 0 <= p < 4096 for p in pads))
        others = [placements.draw("qt6-x86_64", 40, 6, 32),
                  placements.draw("qt6-x86_64-copy", 40, 5, 32)]
        self.assertTrue(all(set(o) != set(pads) for o in others))
        # More than a page holds: each pad twice before any a third time.
        pads = placements.draw("a", 40, 1, 128)
        self.assertEqual((len(pads), max(pads.count(p) for p in pads)), (40, 2))

    def test_each_session_places_the_copies_in_folders_drawn_afresh(self):
        folder = tempfile.mkdtemp()
        built = os.path.join(folder, "built")
        touch(built, "program\n")
        placed = []
        for seed in (1, 2):
            made = builds.Build("a", "a", "x86-64", [], program=built,
                                placements=[{"pad": p, "program": built} for p in (0, 32, 64)])
            slots.place_programs([made], os.path.join(folder, "root"), random.Random(seed))
            placed.append([v["program"] for v in made.placements])
        self.assertNotEqual(placed[0], placed[1])
        self.assertEqual(len({len(p) for p in placed[0] + placed[1]}), 1)


if __name__ == "__main__":
    unittest.main()
