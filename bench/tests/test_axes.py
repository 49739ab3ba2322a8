"""Builds along named axes: keys and axis values, good and bad; what a
variant is configured with; a Clang build; a build from a revision."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

from qlistcompare.building import builds, choice, cmake, revisions
from qlistcompare.measuring import callgrind
from qlistcompare.model import axes, defaults
from qlistcompare.model.axes import Axes
from qlistcompare.processes.paths import ROOT
from tests.test_cli import call, message

BASES = ["qt6-x86_64", "qt5-x86_64", "qt6-i386", "qt5-i386", "qt5-win32", "qt6-win32",
         "qt6-opt-Qt-6-8-0-gcc_64"]


class Keys(unittest.TestCase):
    def test_a_key_names_its_base_then_compiler_flags_and_revision_in_that_order(self):
        cases = {
            "qt6-x86_64": ("qt6-x86_64", Axes()),
            "qt6-x86_64-clang16": ("qt6-x86_64", Axes("clang-16")),
            "qt5-i386-gcc-O2": ("qt5-i386", Axes("gcc", "O2")),
            "qt5-i386-O2": ("qt5-i386", Axes("gcc", "O2")),
            "qt6-x86_64-clang14-O3native": ("qt6-x86_64", Axes("clang-14", "O3-native")),
            "qt6-x86_64-gcc-lto@HEAD~1": ("qt6-x86_64", Axes("gcc", "lto", "HEAD~1")),
            "qt6-x86_64@v1.0": ("qt6-x86_64", Axes(rev="v1.0")),
            "qt6-opt-Qt-6-8-0-gcc_64-clang15": ("qt6-opt-Qt-6-8-0-gcc_64", Axes("clang-15")),
        }
        for key, expected in cases.items():
            with self.subTest(key):
                self.assertEqual(axes.split(key, BASES), expected)
                base, found = expected
                # The key written back: the compiler is named whenever the flags are.
                canonical = axes.key_of(base, found)
                self.assertEqual(axes.split(canonical, BASES), expected)
        self.assertEqual(axes.key_of("qt5-i386", Axes(flags="O2")), "qt5-i386-gcc-O2")

    def test_a_key_that_names_no_build_along_known_axes_is_refused(self):
        for key in ("qt7-x86_64", "qt6-x86_64-clang99", "qt6-x86_64-O2-clang16",
                    "qt6-x86_64-clang16-clang15", "qt6-x86_64-O2-O3native", "qt6-x86_64@",
                    "qt6-x86_64-", "qt6"):
            with self.subTest(key), self.assertRaises(KeyError):
                axes.split(key, BASES)

    def test_axis_options_vary_each_build_and_bad_values_are_refused_in_one_line(self):
        candidates = builds.standard_builds(probe=False)
        chosen, asked = choice.choose(candidates, set(), ["qt5-x86_64"], "qt6-x86_64",
                                      {"compiler": ["gcc", "clang-16"], "flags": ["O2"]})
        self.assertEqual([b.key for b in chosen],
                         ["qt6-x86_64", "qt5-x86_64-gcc-O2", "qt5-x86_64-clang16-O2"])
        self.assertEqual(asked, {b.key for b in chosen})
        # Without --builds the reference alone is varied.
        chosen, _ = choice.choose(candidates, set(), None, "qt6-x86_64",
                                  {"compiler": ["clang-14"], "rev": [None, "HEAD~1"]})
        self.assertEqual([b.key for b in chosen], ["qt6-x86_64", "qt6-x86_64-clang14",
                                                   "qt6-x86_64-clang14@HEAD~1"])
        for argv, named in [(["--compilers", "icc"], "--compilers"),
                            (["--flags", "O9"], "--flags"),
                            (["--revs", "--all"], "--revs"),
                            (["--reference", "qt6-x86_64-clang99"], "--reference")]:
            with self.subTest(argv[0]):
                status, _, err = call(["run", "--build-root", tempfile.mkdtemp()] + argv)
                self.assertEqual(status, 2, err)
                self.assertIn(named, message(err)[0])


class Variants(unittest.TestCase):
    def test_a_variant_is_configured_with_its_compiler_and_flags_or_says_what_to_install(self):
        base = builds.standard_builds(probe=False)[0]
        clang = builds.with_axes(base, Axes("clang-16", "O3-native"))
        self.assertEqual(clang.label, "Qt 6 x86-64 Clang 16 -O3 -march=native")
        self.assertIn("-DCMAKE_CXX_COMPILER=clang++-16", clang.cmake_args)
        self.assertIn("-DCMAKE_CXX_FLAGS_RELEASE=-O3 -march=native -DNDEBUG", clang.cmake_args)
        self.assertEqual(base.cmake_args, builds.standard_builds(probe=False)[0].cmake_args)
        clang_0 = axes.Compiler("clang-0", "Clang 0", "clang++-0", "0")
        self.assertIn("bash scripts/packages.sh compiler clang-0",
                      builds.compiler_missing(base, clang_0))
        # Link-time optimisation needs that LLVM's archiver too.
        self.assertIn("llvm-ar-0", builds.compiler_missing(base, clang_0, "lto"))
        windows = builds.with_axes(builds.standard_builds(probe=False)[5], Axes("clang-14"))
        self.assertIn("not offered", windows.skip_reason)


def counted(build, root):
    problem = cmake.compile_build(build, root, jobs=defaults.JOBS)
    if problem:
        raise AssertionError(problem)
    return callgrind.count(build.program, build.build_dir, cache_sim=False)


def loud_skip(test, why):
    """Skips, saying so on standard error even without -v: setup installs
    what these tests need, so a skip is a gap in what was tested, not a dot."""
    print(f"\nnot tested: {test.id()}: {why}", file=sys.stderr, flush=True)
    test.skipTest(why)


def changed_repository(folder):
    """A repository of its own under `folder`, away from this tree's: one
    commit of this tree's HEAD with the workloads over twice as many
    elements; (its path, that commit)."""
    repo = os.path.join(folder, "repo")
    os.makedirs(repo)
    tree = subprocess.run(["git", "-C", ROOT, "archive", "HEAD"], capture_output=True,
                          check=True).stdout
    subprocess.run(["tar", "-x", "-C", repo], input=tree, check=True)
    header = os.path.join(repo, "src", "workloads.h")
    with open(header) as f:
        text, found = re.subn(r"elementCount = (\d+);",
                              lambda m: f"elementCount = {2 * int(m.group(1))};", f.read())
    if found != 1:
        raise AssertionError(f"no elementCount to change in {header}")
    with open(header, "w") as f:
        f.write(text)
    git = ["git", "-C", repo, "-c", "user.name=Test", "-c", "user.email=test@example.invalid",
           "-c", "commit.gpgsign=false"]
    for command in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "twice the elements"]):
        subprocess.run(git + command, check=True, capture_output=True)
    head = subprocess.run(git + ["rev-parse", "HEAD"], check=True, capture_output=True, text=True)
    return repo, head.stdout.strip()


def tree_is_head():
    """Whether what the program is built from has no uncommitted changes."""
    status = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--", "src",
                             "cmake", "CMakeLists.txt"], capture_output=True, text=True)
    return status.returncode == 0 and not status.stdout.strip()


class RevisionFolders(unittest.TestCase):
    def test_a_revision_that_moves_to_another_commit_gets_a_folder_of_its_own(self):
        base = builds.Build("qt6-x86_64", "Qt 6", "x86-64", [])
        folders = set()
        for commit in ("1d6dc3c0a1b2c3d4e5f6", "68964a3ab23bf8cdf352"):
            rev = builds.with_axes(base, Axes(rev="HEAD~1"))
            rev.source_dir = os.path.join("root", "src", commit)
            folders.add(builds.build_folder(rev))
        self.assertEqual(len(folders), 2)
        self.assertEqual(builds.build_folder(base), "qt6-x86_64")


class RealBuilds(unittest.TestCase):
    def setUp(self):
        if shutil.which("valgrind") is None:
            loud_skip(self, "valgrind not found")
        base = builds.linux_builds()[0]
        if base.skip_reason:
            loud_skip(self, base.skip_reason)
        self.base = base
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root, True)

    @unittest.skipUnless(tree_is_head(), "the program's sources have uncommitted changes")
    def test_a_build_of_the_revision_the_tree_is_at_counts_the_same_instructions(self):
        plain = counted(self.base, self.root)
        head = counted(builds.with_axes(self.base, Axes(rev="HEAD")), self.root)
        self.assertEqual(head.counts, plain.counts)
        self.assertEqual(head.functions, plain.functions)

    def test_a_build_of_a_revision_is_made_from_that_revisions_code(self):
        repo, commit = changed_repository(self.root)
        plain = counted(self.base, self.root)
        at = builds.with_axes(self.base, Axes(rev="HEAD"))
        with mock.patch.object(revisions, "ROOT", repo):
            changed = counted(at, self.root)
        self.assertEqual(at.source_dir, os.path.join(self.root, "src", commit))
        self.assertEqual(at.info["axes"]["commit"], commit)
        # Twice the elements: every workload counts about twice the working tree's.
        for workload, counts in changed.counts.items():
            with self.subTest(workload):
                self.assertGreater(counts["Ir"], 1.5 * plain.counts[workload]["Ir"])

    def test_a_clang_build_is_made_with_clang_and_counts_other_instructions(self):
        clang = builds.with_axes(self.base, Axes("clang-14"))
        if clang.skip_reason:
            loud_skip(self, f"Clang 14 is not installed: {clang.skip_reason}")
        counts = counted(clang, self.root)
        self.assertEqual(clang.info["compiler_id"], "Clang")
        self.assertEqual(clang.info["axes"]["compiler"], "clang-14")
        self.assertNotEqual(counts.counts, counted(self.base, self.root).counts)


if __name__ == "__main__":
    unittest.main()


class Ranking(unittest.TestCase):
    def test_the_compilers_are_ranked_per_group_and_a_flipped_order_is_named(self):
        from qlistcompare.figures import ranking, stats
        from qlistcompare.model.fields import SummaryRow
        from qlistcompare.texts import report

        # Add-Clear: Clang 16 faster on Qt 6 only; the A/A copy is no compiler of its own.
        times = {"qt6-x86_64": 20, "qt6-x86_64-clang16": 18, "qt5-x86_64": 30,
                 "qt5-x86_64-clang16": 33, "qt6-x86_64-copy": 10}
        doc_builds = {}
        for key in times:
            base, found = axes.split(key.replace("-copy", ""), BASES)
            doc_builds[key] = {"axes": {"qt": base[:3], "arch": "x86-64", "flags": found.flags,
                                        "rev": None, "compiler": found.compiler}}
        doc_builds["qt6-x86_64-copy"]["copy_of"] = "qt6-x86_64"
        # Ratios to Qt 6 GCC, each ±1 %: every order here is decided.
        rows = [SummaryRow("Add-Clear", key, 10, t * 1e-6, t / 20, t / 20 * 0.99,
                           t / 20 * 1.01, None, stats.verdict(t / 20 * 0.99, t / 20 * 1.01)
                           if key != "qt6-x86_64" else "reference")
                for key, t in times.items()]
        # Qt 5 with Clang 14 too, within Clang 16's interval: ranked, but not apart.
        rows.append(SummaryRow("Add-Clear", "qt5-x86_64-clang14", 10, 33.1e-6,
                               33.1 / 20, 33.1 / 20 * 0.99, 33.1 / 20 * 1.01, None, "slower"))
        # Qt 6 with Clang 14, the fastest of all by its estimate, but withheld
        # by its table: no place in any order.
        rows.append(SummaryRow("Add-Clear", "qt6-x86_64-clang14", 10, 5e-6, 0.25, 0.2, 0.3,
                               None, stats.NOT_ENOUGH))
        for qt in ("qt5", "qt6"):
            doc_builds[f"{qt}-x86_64-clang14"] = dict(doc_builds[f"{qt}-x86_64-clang16"])
            doc_builds[f"{qt}-x86_64-clang14"]["axes"] = dict(
                doc_builds[f"{qt}-x86_64-clang16"]["axes"], compiler="clang-14")
        found = ranking.ranking(rows, doc_builds)
        # The A/A copy, quickest by its estimate, is the reference's program.
        self.assertEqual(found[0]["fastest"], "qt6-x86_64-clang16")
        self.assertEqual([c["order"] for c in found[0]["compilers"]],
                         [["clang-16", "gcc"], ["gcc", "clang-16", "clang-14"]])
        text = report.ranking_lines(found, {}, report.axis_label(axes.COMPILERS),
                                    report.axis_label(axes.FLAGS))
        self.assertIn("- Add-Clear, Qt 6 x86-64, default flags: Clang 16 < GCC", text)
        self.assertIn("- Add-Clear, Qt 5 x86-64, default flags: GCC < Clang 16 ≈ Clang 14", text)
        self.assertIn("- Add-Clear: Clang 16 faster than GCC on Qt 6 x86-64, default flags only",
                      text)

    def test_a_build_is_named_fastest_only_where_the_intervals_say_so(self):
        from qlistcompare.figures import ranking
        from qlistcompare.model.fields import SummaryRow
        from qlistcompare.texts import report

        def row(key, ratio, half=0.01):
            if key == "qt6-x86_64":
                return SummaryRow("Add-Clear", key, 10, 20e-6, 1.0, 1.0, 1.0, None, "reference")
            return SummaryRow("Add-Clear", key, 10, 20e-6 * ratio, ratio, ratio * (1 - half),
                              ratio * (1 + half), None, "no significant difference")

        builds = {"qt6-x86_64": {}, "qt5-x86_64": {}, "qt6-x86_64@HEAD~1": {},
                  "qt6-x86_64-copy": {"copy_of": "qt6-x86_64"}}
        cases = {  # (ratios of the others to the reference, the one named or None)
            "apart from every other": ({"qt5-x86_64": 1.5, "qt6-x86_64@HEAD~1": 1.1}, "Qt 6"),
            "within another's interval": ({"qt5-x86_64": 1.5, "qt6-x86_64@HEAD~1": 1.005},
                                          None),
            "equal times": ({"qt5-x86_64": 1.5, "qt6-x86_64@HEAD~1": 1.0}, None),
            "the A/A copy quickest": ({"qt5-x86_64": 1.5, "qt6-x86_64-copy": 0.95}, "Qt 6"),
            "a build apart below the reference": ({"qt5-x86_64": 0.9}, "Qt 5"),
        }
        labels = {"qt6-x86_64": "Qt 6", "qt5-x86_64": "Qt 5", "qt6-x86_64@HEAD~1": "Qt 6 @1"}
        for name, (ratios, named) in cases.items():
            with self.subTest(name):
                rows = [row("qt6-x86_64", 1.0)] + [row(k, r) for k, r in ratios.items()]
                found = ranking.ranking(rows, {k: builds[k] for k in
                                               ["qt6-x86_64", *ratios]})
                text = "\n".join(report.ranking_lines(found, labels, str, str))
                if named is None:
                    self.assertNotIn("Fastest", text)
                else:
                    self.assertIn(f"Fastest, where the intervals say so: Add-Clear {named} (",
                                  text)
