"""Saved files made hostile one field at a time: whatever a session or a
profile holds in place of a field's value, every command that reads it ends
in a line and a status, never a traceback; and what a saved text becomes in
the formats the tool writes."""

import csv
import io
import json
import os
import tempfile
import unittest

from qlistcompare.files import jsonfile
from qlistcompare.texts import exports, safe
from tests.helpers import StandIns, profile, saved
from tests.test_trust import call

# What a damaged or forged file may hold where a value should be: each type
# JSON has, the ends of the numbers Python reads from it, and a lone surrogate.
HOSTILE = {
    "null": None, "true": True, "a list": [1], "an object": {"a": 1}, "a text": "x",
    "a lone surrogate": "\ud800", "minus one": -1, "zero": 0, "1e308": 1e308, "-1e308": -1e308,
    "10**30": 10 ** 30, "5e-324": 5e-324, "Infinity": float("inf"), "NaN": float("nan"),
}


def leaves(value, at=()):
    """The path to every value of a document, of a list its first item's only
    (of the summary, a reference's row and another's)."""
    yield at
    if isinstance(value, dict):
        for key, found in value.items():
            yield from leaves(found, at + (key,))
    elif isinstance(value, list) and value:
        for index in sorted({0, len(value) - 1} if at == ("summary",) else {0}):
            yield from leaves(value[index], at + (index,))


def replaced(doc, at, value):
    doc = json.loads(json.dumps(doc))
    where = doc
    for key in at[:-1]:
        where = where[key]
    where[at[-1]] = value
    return doc


class OneFieldAtATime(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.paths = [saved(self.folder, f"s{seed}.json", (1.0, 1.2), seed=seed)
                      for seed in (1, 2, 3)]
        with open(self.paths[0]) as f:
            self.session = json.load(f)
        # Fields a session of real builds records, which stand-ins do not.
        for build in self.session["builds"].values():
            build.update(axes={"compiler": "gcc", "rev": None}, flags="-O3", qt_version="6.4.2")
        self.session["settings"]["estimator"] = "an estimator's sentence"
        # A warning as a row saves it, its name and figures, and as older files did.
        self.session["summary"][-1]["warnings"] = [{"name": "states", "slow_blocks": 3,
                                                    "blocks": 20}, "wide: p90/p10 1.42"]

    def ends_in_a_line(self, argv):
        """Checks that the command printed no traceback, and that a refusal is one line."""
        status, out, err = call(argv)
        self.assertIn(status, (0, 1), err)
        if status == 1:
            self.assertEqual(len([line for line in err.splitlines() if line.strip()]), 1, err)

    def test_a_session_with_any_field_made_hostile_is_read_or_refused_in_one_line(self):
        path = os.path.join(self.folder, "hostile.json")
        other, third = self.paths[1:]
        commands = [["diff", other, path], ["explain", path],
                    ["calibrate", "--from", path, other, third, "--profile",
                     os.path.join(self.folder, "profile.json")]]
        for at in list(leaves(self.session))[1:]:
            for name, value in HOSTILE.items():
                with self.subTest(field=".".join(map(str, at)), value=name):
                    with open(path, "w") as f:
                        json.dump(replaced(self.session, at, value), f)
                    for argv in commands:
                        self.ends_in_a_line(argv)

    def test_a_profile_with_any_field_made_hostile_is_read_or_refused_in_one_line(self):
        covering = profile(self.folder, self.session, ratio_tau2=1e-4, log_tau2=1e-4,
                           block_var=1e-4)
        with open(covering) as f:
            found = json.load(f)
        path = os.path.join(self.folder, "hostile-profile.json")
        before, after = self.paths[:2]
        for at in list(leaves(found))[1:]:
            for name, value in HOSTILE.items():
                with self.subTest(field=".".join(map(str, at)), value=name):
                    with open(path, "w") as f:
                        json.dump(replaced(found, at, value), f)
                    self.ends_in_a_line(["diff", before, after, "--profile", path])

    def test_the_faults_found_so_far_are_refused_naming_the_field(self):
        build = ("builds", "qt5-x86_64")
        # (the field, its value, what the refusal names)
        cases = {
            "an estimator id that is a list": (("settings", "estimator_id"), ["fast-3"],
                                               "settings.estimator_id"),
            "axes that are true": (build + ("axes",), True, "axes"),
            "a ratio of 1e308": (("summary", 5, "ratio"), 1e308, "summary[5].ratio"),
            "blocks of 10**30": (("summary", 5, "blocks"), 10 ** 30, "summary[5].blocks"),
            "repetitions of Infinity": (("instructions", "qt6-x86_64", "repetitions"),
                                        float("inf"), "repetitions"),
            "a time of 1e308": (("summary", 0, "estimate"), 1e308, "summary[0].estimate"),
            "a round beyond numpy's integers": (build + ("runs", "round", 0), 10 ** 30,
                                                "runs.round"),
            "a standard error of 1e308": (("summary", 5, "log_se"), 1e308, "log_se"),
        }
        path = os.path.join(self.folder, "damaged.json")
        for name, (at, value, named) in cases.items():
            with self.subTest(name):
                with open(path, "w") as f:
                    json.dump(replaced(self.session, at, value), f)
                for argv in (["diff", path, self.paths[1]], ["explain", path],
                             ["calibrate", "--from", path, *self.paths[1:]]):
                    status, out, err = call(argv)
                    self.assertEqual(status, 1, err)
                    self.assertIn(named, err)
                    self.assertEqual(len(err.strip().splitlines()), 1, err)

    def test_nesting_deep_enough_to_exhaust_what_reads_it_is_refused(self):
        path = os.path.join(self.folder, "deep.json")
        for depth in (jsonfile.MAX_DEPTH + 1, 500, 980, 100000):
            with self.subTest(depth=depth):
                with open(path, "w") as f:
                    json.dump(dict(self.session, skipped={}), f)
                with open(path) as f:
                    text = f.read()
                with open(path, "w") as f:
                    f.write(text.rstrip()[:-1] + ', "extra": ' + "[" * depth + "]" * depth + "}\n")
                for argv in (["diff", path, self.paths[1]], ["explain", path]):
                    status, out, err = call(argv)
                    self.assertEqual(status, 1, err)
                    self.assertIn("nested too deeply", err)

    def test_a_damaged_profile_named_to_run_ends_in_status_1(self):
        path = os.path.join(self.folder, "damaged-profile.json")
        covering = profile(self.folder, self.session, log_tau2=1e308)
        os.replace(covering, path)
        status, out, err = call(["run", "--profile", path, "--reference", "a", "--cpu", "none",
                                 "--no-callgrind", "--build-root",
                                 os.path.join(self.folder, "root")],
                                StandIns({"a": "/bin/true"}))
        self.assertEqual(status, 1, err)
        self.assertEqual(len(err.strip().splitlines()), 1, err)
        self.assertIn("log_tau2", err)


class TextInItsFormat(unittest.TestCase):
    def test_a_csv_cell_never_starts_a_formula_and_a_number_stays_a_number(self):
        # (the value, the cell)
        cases = {
            "a formula": ("=HYPERLINK(\"x\")", "'=HYPERLINK(\"x\")"),
            "a plus": ("+1+cmd", "'+1+cmd"),
            "a minus": ("-2+3", "'-2+3"),
            "an at": ("@SUM(A1)", "'@SUM(A1)"),
            "a tab, which shows as its escape": ("\tx", "\\x09x"),
            "a carriage return": ("\rx", "\\x0dx"),
            "a newline inside": ("a\nb", "a\\x0ab"),
            "a negative number as text": ("-1.5e-3", "-1.5e-3"),
            "a negative number": (-0.25, "-0.25"),
            "an ordinary label": ("Qt 6 x86-64", "Qt 6 x86-64"),
            "nothing": (None, ""),
        }
        text = exports.csv_text(["cell"], [[value] for value, _ in cases.values()])
        cells = [row[0] for row in csv.reader(io.StringIO(text, newline=""))][1:]
        self.assertEqual(cells, [cell for _, cell in cases.values()])

    def test_a_label_never_breaks_the_markdown_table(self):
        labels = {"qt6-x86_64": "Qt | 6 <script>x</script> & \\ more", "qt5-x86_64": "Qt 5"}
        folder = tempfile.mkdtemp()
        path = saved(folder, "s.json", (1.0, 1.2), seed=1)
        with open(path) as f:
            doc = json.load(f)
        text = exports.session_markdown(doc, labels)
        table = [line for line in text.splitlines() if line.startswith("|")]
        columns = {line.replace("\\|", "").count("|") for line in table}
        self.assertEqual(len(columns), 1, text)
        self.assertNotIn("<script>", text)
        self.assertIn("Qt \\| 6 &lt;script&gt;x&lt;/script&gt; &amp; \\\\ more", text)

    def test_two_different_keys_never_print_alike(self):
        keys = ["qt5-x86_64\x1b", "qt5-x86_64\\x1b", "qt5-x86_64\\\x1b", "qt5-x86_64\\\\x1b",
                "a\\", "a\\\\", "\u202e", "\\u202e"]
        shown = [safe.unambiguous(key) for key in keys]
        self.assertEqual(len(set(shown)), len(keys), shown)
        merged = safe.printable_all({key: key for key in keys})
        self.assertEqual(len(merged), len(keys))


if __name__ == "__main__":
    unittest.main()
