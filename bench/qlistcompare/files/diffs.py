"""The file `diff --json` saves: the two files compared and each row of the
diff, with its interval and verdict."""

from . import jsonfile, results

KIND = "qlistcompare diff"
SCHEMA_VERSION = 1


def document(paths, before, after, rows, labels, only_before, only_after, covered):
    return {"kind": KIND, "schema_version": SCHEMA_VERSION,
            "before": {"path": paths[0], "date": before.get("date"),
                       "commit": before.get("commit"), "reference": before["reference"]},
            "after": {"path": paths[1], "date": after.get("date"),
                      "commit": after.get("commit"), "reference": after["reference"]},
            "calibrated": covered, "labels": labels, "rows": rows,
            "only_before": list(only_before), "only_after": list(only_after)}


def is_diff(path):
    """Whether the file at `path` is one diff --json saved: what it may replace."""
    return jsonfile.of_kind(path, KIND, "a saved diff")


def text_of(doc):
    return results.text_of(doc)
