"""The published JSON Schemas (docs/schema) are what bench/write_schemas.py
makes of the field tables, and every file the tool saved, or saves, passes
its schema; a file of another kind given as a session is refused saying so."""

import contextlib
import glob
import io
import json
import os
import tempfile
import unittest

import jsonschema

import write_schemas
from qlistcompare import cli
from qlistcompare.files import profiles, results, schemas, validation
from tests import measured_sets
from tests.helpers import profile, saved

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GOLDEN = os.path.join(ROOT, "bench", "tests", "golden")


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def validator(name):
    schema = schemas.SCHEMAS[name]()
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


def sessions_saved():
    """Every saved session in the checkout: docs/data's and the golden inputs."""
    found = glob.glob(os.path.join(ROOT, "docs", "data", "*.json")) + glob.glob(
        os.path.join(GOLDEN, "*.json"))
    return [p for p in found if results.is_session(p)]


class Published(unittest.TestCase):
    def test_the_files_in_docs_are_what_the_field_tables_make(self):
        for name, make in schemas.SCHEMAS.items():
            with self.subTest(name):
                with open(os.path.join(write_schemas.FOLDER, name), encoding="utf-8") as f:
                    self.assertEqual(f.read(), write_schemas.text(make),
                                     "run /usr/bin/python3 bench/write_schemas.py")

    def test_every_saved_session_passes_and_a_damaged_one_fails(self):
        check = validator("session.schema.json")
        paths = sessions_saved()
        self.assertGreaterEqual(len(paths), 6)
        with tempfile.TemporaryDirectory() as folder:
            measured_sets.unpack(measured_sets.SETS, folder)
            paths += sorted(glob.glob(os.path.join(folder, "*", "s-*.json")))
            paths.append(saved(folder, "new.json", (1.0, 1.5), seed=1))
            for path in paths:
                with self.subTest(os.path.basename(path)):
                    doc = load(path)
                    check.validate(doc)
            doc = load(paths[-1])
            self.assertEqual(doc["kind"], validation.KIND)
            for damage in ({"summary": [{"workload": "Add-Clear"}]},
                           {"schema_version": 9}, {"builds": {}},
                           {"summary": [dict(doc["summary"][0], estimate="fast")]}):
                with self.subTest(damage=list(damage)):
                    self.assertFalse(check.is_valid(dict(doc, **damage)))

    def test_a_profile_and_a_diff_as_saved_pass_theirs(self):
        with tempfile.TemporaryDirectory() as folder:
            before = saved(folder, "before.json", (1.0, 1.5), seed=1)
            after = saved(folder, "after.json", (1.0, 1.4), seed=2)
            path = profile(folder, results.load(before))
            out = os.path.join(folder, "diff.json")
            with contextlib.redirect_stdout(io.StringIO()), \
                    contextlib.redirect_stderr(io.StringIO()):
                status = cli.main(["diff", before, after, "--profile", path, "--json", out])
            self.assertEqual(status, 0)
            validator("diff.schema.json").validate(load(out))
            validator("profile.schema.json").validate(profiles.load(path))
            validator("profile.schema.json").validate(
                load(os.path.join(GOLDEN, "schema3-profile.json")))

    def test_a_file_of_another_kind_given_as_a_session_is_refused_saying_so(self):
        with tempfile.TemporaryDirectory() as folder:
            session = saved(folder, "s.json", (1.0, 1.5), seed=1)
            others = {"a profile": load(profile(folder, results.load(session))),
                      "a diff": {"kind": "qlistcompare diff", "schema_version": 1},
                      "calibration figures": {"sessions": 3, "z_rms": [], "files": []}}
            for name, doc in others.items():
                with self.subTest(name):
                    with self.assertRaisesRegex(validation.ResultsError,
                                                "not a saved session; name a file that "
                                                "run --json saved"):
                        validation.validate(doc, "f.json")


if __name__ == "__main__":
    unittest.main()
