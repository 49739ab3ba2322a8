import os
import tempfile
import unittest

from qlistcompare import builds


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


class Placing(unittest.TestCase):
    def test_the_placed_copies_are_the_built_programs_and_the_controls_the_references(self):
        folder = tempfile.mkdtemp()
        made = []
        for key in ("qt6-x86_64", "qt5-x86_64"):
            programs = []
            for pad in builds.layout_pads(2):
                path = os.path.join(folder, key, "src", builds.target_name(pad))
                touch(path, f"{key} {pad}\n")
                programs.append(path)
            made.append(builds.Build(key, key, "x86-64", [], program=programs[0],
                                     variants=[{"pad": pad, "program": p} for pad, p in
                                               zip(builds.layout_pads(2), programs)]))
        made.append(builds.control_copy(made[0]))
        builds.place_programs(made, os.path.join(folder, "root"))

        def text(path):
            with open(path) as f:
                return f.read()

        for build in made:
            for pad, variant in zip(builds.layout_pads(2), build.variants):
                source = "qt5-x86_64" if build is made[1] else "qt6-x86_64"
                self.assertEqual(text(variant["program"]), f"{source} {pad}\n")
        # The A/A control's copies are its own, not the reference's files.
        self.assertFalse({v["program"] for v in made[2].variants}
                         & {v["program"] for v in made[0].variants})

    def test_layout_pads_are_the_same_distinct_multiples_of_64_on_every_call(self):
        pads = builds.layout_pads(8)
        self.assertEqual(pads, builds.layout_pads(8))
        self.assertEqual(pads[0], 0)
        self.assertEqual(len(set(pads)), 8)
        self.assertTrue(all(p % 64 == 0 and p < 4096 for p in pads))
        self.assertEqual(builds.layout_pads(1), [0])


if __name__ == "__main__":
    unittest.main()
