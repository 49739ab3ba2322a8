"""What the store keeps of a session: its canonical text, the hash that
names it, its machine and the index's rows."""

import hashlib
import json

from .. import fingerprints, results

ROW_COLUMNS = ("build", "build_commit", "qt_commit", "reference", "reference_commit",
               "workload", "ratio", "ci_low", "ci_high", "verdict", "state")


def canonical(doc):
    """The document's canonical JSON text (sorted keys, ASCII, no spaces), as
    its saved file reads back: the same session hashes alike from memory and
    from its file."""
    found = json.loads(results.text_of(doc))
    return json.dumps(found, sort_keys=True, separators=(",", ":"), allow_nan=False)


def content_hash(text):
    return hashlib.sha256(text.encode("ascii")).hexdigest()


def build_commit(doc, key):
    """The full commit of the code a build is of: its revision's where it was
    built at one, else the session's own (the mark of uncommitted changes left
    in the document); None when neither is known."""
    axes = (doc["builds"].get(key) or {}).get("axes") or {}
    found = axes.get("commit") if isinstance(axes.get("commit"), str) else None
    if not found and isinstance(doc.get("commit"), str):
        found = doc["commit"].split(" ", 1)[0]
    return found or None


def qt_commit(doc, key):
    """For a build against Qt from a git checkout, that revision's commit."""
    source = (doc["builds"].get(key) or {}).get("qt_source")
    found = source.get("commit") if isinstance(source, dict) else None
    return found if isinstance(found, str) and found else None


def number(value):
    return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) \
        else None


def index_rows(doc):
    """The index's rows of a session: one per summary row but the
    reference's own, in the document's order."""
    reference = doc["reference"]
    states = (doc.get("calibration") or {}).get("states") or {}
    found = []
    for position, row in enumerate(doc.get("summary") or []):
        if row["build"] == reference:
            continue
        state = number(row.get("above_quiet"))
        if state is None and isinstance(states, dict):
            state = number(states.get(row["workload"]))
        found.append({"build": row["build"], "build_commit": build_commit(doc, row["build"]),
                      "qt_commit": qt_commit(doc, row["build"]), "reference": reference,
                      "reference_commit": build_commit(doc, reference),
                      "workload": row["workload"], "ratio": number(row.get("ratio")),
                      "ci_low": number(row.get("ci_low")), "ci_high": number(row.get("ci_high")),
                      "verdict": row.get("verdict"), "state": state, "position": position})
    return found


def machine_of(doc):
    """(the machine's short hash, its fingerprint), or (None, None)."""
    part = (doc.get("machine") or {}).get("fingerprint")
    return (fingerprints.machine_id(part), part) if isinstance(part, dict) else (None, None)
