import contextlib
import copy
import io
import json
import os
import tempfile
import unittest

from qlistcompare import cli
from qlistcompare.figures import explanation
from qlistcompare.files import callgrind_out
from qlistcompare.measuring import callgrind, disassembly
from qlistcompare.model import workloads
from qlistcompare.texts import explanation as texts
from qlistcompare.texts import page, report

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")

# Two dumps of one run, as callgrind writes them at the timer read after each
# workload: names defined in the first are referred to by id in the second,
# a recursion level is "name'2", and the cost line after calls= is the call's.
FIRST_DUMP = """\
events: Ir D1mr D1mw DLmr DLmw
desc: Trigger: --dump-before=clock_gettime@@GLIBC_2.17
summary: 1600 10 2
ob=(1) /usr/lib/libQt6Core.so.6
fn=(1) QArrayData::reallocateUnaligned(QArrayData*, long long)
0 200 4
ob=(2) /build/qlistbench
fn=(2) Workloads::forwardCopy(QList<int>&, QList<int>&)
0 1000 6 2
cob=(1)
cfn=(1)
calls=10 0
0 200 4
fn=(3) Workloads::addClear(QList<int>&, QList<int>&)
0 400
cfn=(2)
calls=1 0
0 1200 10 2
"""
SECOND_DUMP = """\
events: Ir D1mr D1mw DLmr DLmw
desc: Trigger: --dump-before=clock_gettime@@GLIBC_2.17
summary: 2500
ob=(2)
fn=(4) std::__introsort_loop<int*>(int*, int*) [clone .isra.0]
0 300
cfn=(5) std::__introsort_loop<int*>(int*, int*) [clone .isra.0]'2
calls=3 0
0 700
fn=(5)
0 700
fn=(2)
0 1000
fn=(6) Workloads::addSort1Clear(QList<int>&, QList<int>&)
0 500
cfn=(4)
calls=1 0
0 1000
cfn=(2)
calls=1 0
0 1000
"""


def read(*texts_):
    names = callgrind_out.Names()
    return [callgrind_out.read_dump(io.StringIO(t), names) for t in texts_]


class CallgrindDumps(unittest.TestCase):
    def test_own_and_inclusive_costs_follow_names_across_dumps(self):
        first, second = read(FIRST_DUMP, SECOND_DUMP)
        grow = first.named("QArrayData::reallocateUnaligned(QArrayData*, long long)")[0]
        self.assertEqual((grow.object, grow.own[:2], grow.inclusive[0]),
                         ("libQt6Core.so.6", [200, 4], 200))
        copy_ = first.named("Workloads::forwardCopy(QList<int>&, QList<int>&)")[0]
        self.assertEqual((copy_.own[0], copy_.inclusive[0]), (1000, 1200))
        self.assertEqual(first.totals(), first.summary)
        # The second dump names forwardCopy by its id alone; the recursion
        # levels are one function, whose calls of itself are not added twice.
        self.assertTrue(second.named("Workloads::forwardCopy(QList<int>&, QList<int>&)"))
        sort = second.named("std::__introsort_loop<int*>(int*, int*) [clone .isra.0]")[0]
        self.assertEqual((sort.own[0], sort.inclusive[0]), (1000, 1000))
        self.assertEqual(second.totals(), second.summary)

    def test_each_dump_is_one_workloads_costs_and_anything_else_gives_none(self):
        # The three workloads' dumps, the second two alike but for their function.
        third = SECOND_DUMP.replace("addSort1Clear", "addSort2Clear").replace("fn=(6)", "fn=(7)")
        # The clock's reads before each workload dump nothing.
        empty = "events: Ir\nsummary: 0\nfn=(8) main\n"
        dumps = read(empty, FIRST_DUMP, empty, SECOND_DUMP, empty, third)
        functions = callgrind.function_counts(dumps)
        self.assertEqual(list(functions), workloads.NAMES)
        counts = callgrind.workload_counts(dumps)
        self.assertEqual(counts["Add-Clear"], {"Ir": 1600, "D1mr": 10, "D1mw": 2, "DLmr": 0,
                                               "DLmw": 0})
        for workload, rows in functions.items():
            self.assertEqual(sum(r["own"]["Ir"] for r in rows), counts[workload]["Ir"])
            self.assertEqual(rows[0]["own"]["Ir"], max(r["own"]["Ir"] for r in rows))
        # One dump holding two workloads (a run not split at the timer).
        merged = read(FIRST_DUMP + SECOND_DUMP.split("summary: 2500\n")[1], third)
        self.assertIsNone(callgrind.function_counts(merged))
        self.assertEqual(callgrind.workload_counts(read(FIRST_DUMP, SECOND_DUMP, third)),
                         counts)

    def test_costs_that_do_not_add_up_to_the_summary_are_refused(self):
        with self.assertRaisesRegex(Exception, "do not add up"):
            callgrind.workload_counts(read(FIRST_DUMP.replace("summary: 1600", "summary: 1700")))


def entry(functions, repetitions=1):
    """A saved instruction entry of {workload: {name: own Ir}}."""
    return {"repetitions": repetitions,
            "counts": {w: {"Ir": sum(f.values())} for w, f in functions.items()},
            "functions": {w: [{"name": n, "object": "qlistbench", "own": {"Ir": ir, "D1mr": 1},
                               "inclusive": {"Ir": ir}} for n, ir in f.items()]
                          for w, f in functions.items()}}


class Explanations(unittest.TestCase):
    def test_functions_are_ranked_by_their_part_of_the_difference(self):
        before = entry({"Add-Clear": {"Workloads::addClear(QList<int>&)": 100,
                                      "grow(int) [clone .isra.0]": 300, "free": 600}})
        after = entry({"Add-Clear": {"Workloads::addClear(QList<int>&)": 100,
                                     "grow(int) [clone .constprop.0]": 900,
                                     "grow(int) [clone .isra.0]": 100,
                                     "free": 600, "only_after()": 300}})
        found = explanation.explain(before, after, "Add-Clear")
        self.assertEqual((found.before, found.after, found.delta), (1000, 2000, 1000))
        # The clones are one function; one the other build lacks stands alone.
        self.assertEqual([(p.name, p.before, p.after, p.share) for p in found.parts],
                         [("grow(int)", 300, 1000, 0.7), ("only_after()", None, 300, 0.3)])
        self.assertAlmostEqual(found.top_share(), 1.0)
        self.assertEqual(found.top_matched(), "grow(int)")

    def test_one_function_on_two_architectures_is_matched_to_itself(self):
        sort = "void std::__introsort_loop<It, {0}, Less>(It, It, {0}, Less) [clone .isra.0]"
        before = entry({"Add-Sort1-Clear": {sort.format("long long"): 500, "h(long long)": 10,
                                            "size(unsigned long)": 5, "free": 100}})
        after = entry({"Add-Sort1-Clear": {sort.format("int"): 400, "h(int)": 20, "h(long)": 30,
                                           "size(unsigned int)": 7, "free": 100}})
        found = explanation.explain(before, after, "Add-Sort1-Clear")
        parts = {p.name: (p.before, p.after) for p in found.parts}
        self.assertEqual(parts[sort.format("long long").replace(" [clone .isra.0]", "")],
                         (500, 400))
        self.assertEqual(parts["size(unsigned long)"], (5, 7))
        # Two functions of the after build read as the before's one: none is it.
        self.assertEqual((parts["h(long long)"], parts["h(int)"], parts["h(long)"]),
                         ((10, None), (None, 20), (None, 30)))
        top = found.top_matched()
        self.assertEqual(found.after_name(top),
                         sort.format("int").replace(" [clone .isra.0]", ""))

    def test_equal_instructions_have_no_shares_and_per_repetition_counts(self):
        before = entry({"Add-Clear": {"f()": 20000, "g()": 20000}}, repetitions=20)
        after = entry({"Add-Clear": {"f()": 20010, "g()": 19990}}, repetitions=20)
        found = explanation.explain(before, after, "Add-Clear")
        self.assertTrue(found.same)
        self.assertEqual((found.before, found.after), (2000, 2000))
        self.assertIsNone(found.top_share())
        self.assertIn("within 0.1 %", texts.headline(found, "A", "B"))

    def test_a_workload_inlined_into_its_own_function_is_told(self):
        lto = entry({"Add-Clear": {"Workloads::addClear(QList<int>&, QList<int>&)": 990,
                                   "free": 10}})
        plain = entry({"Add-Clear": {"Workloads::addClear(QList<int>&, QList<int>&)": 10,
                                     "Workloads::forwardCopy()": 990}})
        found = explanation.explain(plain, lto, "Add-Clear")
        self.assertEqual(found.inlined, (False, True))
        self.assertIn("LTO inlined everything", texts.explanation_text(found, "GCC", "LTO"))

    def test_time_against_instructions(self):
        cases = [  # time ratio, instruction ratio, kind
            (1.05, 1.0005, "layout"), (0.95, 0.9995, "layout"),
            (1.07, 1.06, "follows"), (0.90, 0.93, "follows"),
            (1.50, 1.07, "more"), (1.01, 1.30, "less"), (1.04, 0.96, "against"),
        ]
        for time, instructions, kind in cases:
            with self.subTest(time=time, instructions=instructions):
                self.assertEqual(explanation.against(time, instructions).relation, kind)
        line = texts.against_text(explanation.against(1.05, 1.0, 0.012), "B", "Add-Clear")
        self.assertIn("code layout", line)
        self.assertIn("±1.2 %", line)

    def test_every_table_shows_the_one_instruction_ratio_or_a_dash_without_counts(self):
        with open(os.path.join(GOLDEN, "schema3-after.json")) as f:
            doc = json.load(f)
        order, labels = list(doc["builds"]), {key: key for key in doc["builds"]}
        instructions = doc["instructions"]
        # The golden session's Qt 5 counts 1.0005 times Qt 6's instructions.
        ratio = explanation.instruction_ratio(instructions["qt5-x86_64"],
                                              instructions["qt6-x86_64"], "Add-Clear")
        self.assertAlmostEqual(ratio, 1.0005, places=5)
        count = f"{instructions['qt5-x86_64']['counts']['Add-Clear']['Ir'] / 20:,.1f}"
        for reference_counted in (True, False):
            if not reference_counted:
                instructions["qt6-x86_64"] = {"skipped": "--no-callgrind"}
            shown = f"{ratio:.3f}" if reference_counted else "-"
            with self.subTest(reference_counted=reference_counted):
                table = report.instruction_table(instructions, order, labels, doc["reference"])
                self.assertIn(["Add-Clear", "qt5-x86_64", count, shown, "6.0", "0.2"],
                              cells(table))
                self.assertIn({"workload": "Add-Clear", "build": "qt5-x86_64", "count": count,
                               "ratio": shown},
                              page.instruction_rows(instructions, order, labels,
                                                    doc["reference"]))
                by_build = {row[0]: row[1:] for row in cells(report.build_table(doc, labels))}
                self.assertTrue(by_build["qt5-x86_64"][0].endswith(f"; {shown}"))


def cells(table):
    """The cells of a Markdown table's rows, stripped."""
    return [[cell.strip() for cell in line.strip("|").split("|")]
            for line in table.split("\n")[2:] if line.startswith("|")]


class Names(unittest.TestCase):
    def test_short_names_drop_return_type_templates_and_parameters(self):
        cases = [
            ("void std::__introsort_loop<QList<int>::iterator, long long>(QList<int>::iterator, "
             "long long) [clone .isra.0]", "std::__introsort_loop"),
            ("QArrayDataPointer<int>::reallocateAndGrow(QArrayData::GrowthPosition, long long)",
             "QArrayDataPointer::reallocateAndGrow"),
            ("(below main)", "(below main)"), ("0x000000000001aba0", "0x000000000001aba0"),
        ]
        for name, short in cases:
            self.assertEqual(texts.short_name(name), short)
        parts = [explanation.Part(n, 1, 2, 1, None, {}) for n in ("f(int)", "f()", "g(int)")]
        self.assertEqual(texts.shown_names(parts), {"f(int)": "f(int)", "f()": "f()",
                                                    "g(int)": "g"})


class Disassembly(unittest.TestCase):
    def test_addresses_go_so_that_two_builds_compare_line_by_line(self):
        name = "Workloads::forwardCopy(QList<int>&, QList<int>&)"
        lines = [
            "00000000000025c0 <Workloads::forwardCopy(QList<int>&, QList<int>&)>:",
            "    25c0:\tpush   %r15",
            f"    25da:\tje     25e3 <{name}+0x23>",
            "    25ec:\tcall   29e0 <QArrayDataPointer<int>::reallocateAndGrow(long long)>",
            "    25f0:\tlea    0x2a0c(%rip),%rdi        # 5000 <vtable for X>",
        ]
        self.assertEqual(disassembly.normalised(lines, name), [
            "push   %r15", "je     <+0x23>",
            "call   <QArrayDataPointer<int>::reallocateAndGrow(long long)>",
            "lea    (%rip),%rdi        # <vtable for X>"])

    def test_the_code_diff_says_when_a_side_has_none_or_nothing_differs(self):
        a = {"code": {"f() [clone .isra.0]": ["push %rbx", "ret"]}}
        b = {"code": {"f()": ["push %rbx", "nop", "ret"]}}
        diff = texts.code_diff(a, b, "f()", "A", "B")
        self.assertIn("+nop", diff.splitlines())
        self.assertIn("the same in both", texts.code_diff(a, a, "f()", "A", "B"))
        self.assertIn("no code of f saved for B", texts.code_diff(a, {}, "f()", "A", "B"))


class ExplainCommand(unittest.TestCase):
    """explain over a saved session whose two builds carry their functions."""

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(GOLDEN, "schema3-after.json")) as f:
            doc = json.load(f)
        plain = {"Workloads::forwardCopy(QList<int>&, QList<int>&)": 3_000_000,
                 "QArrayData::reallocateUnaligned(QArrayData*)": 900_000}
        for key, extra in (("qt6-x86_64", 0), ("qt5-x86_64", 400_000),
                           ("qt6-x86_64-copy", 0)):
            # Qt 5 appends in a function of its own, and its copy loop is shorter.
            found = {w: dict(plain, **{"QListData::append(int)": extra,
                                       "Workloads::forwardCopy(QList<int>&, QList<int>&)":
                                       2_900_000} if extra else {})
                     for w in workloads.NAMES}
            doc["instructions"][key] = dict(entry(found, 20), code={
                "Workloads::forwardCopy(QList<int>&, QList<int>&)": ["push %rbx"] + (
                    ["nop"] * bool(extra)) + ["ret"]})
        cls.folder = tempfile.TemporaryDirectory()
        cls.path = os.path.join(cls.folder.name, "session.json")
        with open(cls.path, "w") as f:
            json.dump(doc, f)
        cls.doc = doc

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def explain(self, *argv):
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = cli.main(["explain", *argv])
        return status, out.getvalue(), err.getvalue()

    def test_every_build_of_a_session_against_its_reference(self):
        status, out, _ = self.explain(self.path)
        self.assertEqual(status, 0)
        self.assertIn("Add-Clear: Qt 5 x86-64 runs 15,000 more instructions per repetition "
                      "than Qt 6 x86-64", out)
        self.assertIn("QListData::append [only Qt 5 x86-64]", out)
        # The copy runs the reference's program: nothing to explain.
        self.assertIn("runs the instructions of Qt 6 x86-64 within 0.1 %", out)

    def test_two_builds_of_a_file_one_workload_with_the_code(self):
        status, out, _ = self.explain("qt6-x86_64", "qt5-x86_64", "--from", self.path,
                                      "--workload", "Add-Sort2-Clear", "-v")
        self.assertEqual(status, 0)
        self.assertNotIn("Add-Clear:", out)
        self.assertIn("Code of Workloads::forwardCopy, Qt 6 x86-64 against Qt 5 x86-64", out)
        self.assertIn("+nop", out.splitlines())

    def test_the_report_and_its_page_say_where_a_verdicts_instructions_differ(self):
        from qlistcompare.texts import page, report

        labels = {key: b["label"] for key, b in self.doc["builds"].items()}
        text = report.session_report(self.doc, labels, list(self.doc["builds"]))
        line = next(line for line in text.splitlines() if line.startswith("- Add-Clear, Qt 5"))
        self.assertIn("most in QListData::append +20,000, Workloads::forwardCopy -5,000", line)
        html = page.session_page(self.doc, labels)
        self.assertIn("QListData::append", html)
        self.assertIn("<pre>--- before\n+++ after", html)

    def test_what_cannot_be_explained_is_one_line_and_status_1(self):
        old = copy.deepcopy(self.doc)
        del old["instructions"]["qt5-x86_64"]["functions"]
        older = os.path.join(self.folder.name, "older.json")
        with open(older, "w") as f:
            json.dump(old, f)
        cases = [
            (["qt6-x86_64", "qt9-x86_64", "--from", self.path], "no build qt9-x86_64"),
            (["missing.json", self.path], "no file missing.json"),
        ]
        for argv, said in cases:
            with self.subTest(argv=argv):
                status, _, err = self.explain(*argv)
                self.assertEqual(status, 1)
                self.assertIn(said, err)
        status, out, _ = self.explain(older, self.path, "--build", "qt5-x86_64")
        self.assertEqual(status, 0)
        self.assertIn("no counts by function", out)


if __name__ == "__main__":
    unittest.main()
