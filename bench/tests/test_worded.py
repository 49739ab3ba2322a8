"""A session saves its rows' warnings and its calibration as data, and the
reports word them when they print them: every report of a session saved
now is the one of the same session as older versions saved it, with the
texts in the file."""

import copy
import json
import os
import tempfile
import unittest

import jsonschema

from qlistcompare.commands import run
from qlistcompare.figures import changes, warning_table
from qlistcompare.files import results, schemas, validation
from qlistcompare.texts import exports, page, report
from tests.helpers import document, profile

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")
# Figures that set off every warning of the table.
FACTS = warning_table.Facts(slow_share=0.25, spread=1.4234, slow_blocks=3, blocks=20,
                            state_gap=1.0523)


def as_older_versions_saved(doc):
    """The session with the texts in place of the data: each warning's, and
    the calibration line with nothing to word it from."""
    older = copy.deepcopy(doc)
    for row in older["summary"]:
        row["warnings"] = list(map(warning_table.text_of, row["warnings"]))
    older["calibration"] = dict(older["calibration"], summary=None, coverage=None,
                                text=report.calibration_text(doc["calibration"]))
    return older


def reports(doc):
    labels = {key: build["label"] for key, build in doc["builds"].items()}
    order = list(doc["builds"])
    return {"report": report.session_report(doc, labels, order),
            "verbose": report.session_report(doc, labels, order, verbose=True),
            "markdown": exports.session_markdown(doc, labels),
            "page": page.session_page(doc, labels),
            "diff rows": changes.diff_rows(doc, doc)}


class SavedAsData(unittest.TestCase):
    def test_a_session_saved_now_reports_as_its_older_form_with_the_texts(self):
        folder = tempfile.mkdtemp()
        plain = document((1.0, 1.5), seed=1)
        profiles = {"no profile": os.path.join(folder, "none.json"),
                    "another machine's": os.path.join(GOLDEN, "schema3-profile.json"),
                    "one saved before summaries": profile(folder, plain)}
        for case, path in profiles.items():
            with self.subTest(profile=case):
                doc = copy.deepcopy(plain)
                for row in doc["summary"][:3]:
                    row["warnings"] = warning_table.marks(FACTS)
                noted = run.note_calibration(doc, path)
                self.assertEqual(noted["text"] is not None, case == "one saved before summaries")
                saved_to = os.path.join(folder, "session.json")
                results.save(doc, saved_to)
                now = results.load(saved_to)
                with open(saved_to) as f:
                    jsonschema.validate(json.load(f), schemas.session_schema())
                self.assertEqual(now["summary"][0]["warnings"][1], {"name": "wide",
                                                                    "spread": 1.4234})
                found, older = reports(now), reports(as_older_versions_saved(now))
                for name in found:
                    self.assertEqual(found[name], older[name], name)
                self.assertIn("states: 3 of 20 blocks slow", found["verbose"])

    def test_a_calibration_record_with_nothing_to_say_is_refused(self):
        doc = document((1.0, 1.5), seed=1)
        run.note_calibration(doc, os.path.join(tempfile.mkdtemp(), "none.json"))
        doc["calibration"]["coverage"] = None
        with self.assertRaisesRegex(validation.ResultsError,
                                    "calibration: no summary, coverage, text or store"):
            validation.validate(results.clean(doc), "f.json")


if __name__ == "__main__":
    unittest.main()
