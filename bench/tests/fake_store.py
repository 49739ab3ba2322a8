"""A store in memory with the methods and row keys of files/store.py, for the
tests of what reads a store; and the saved sessions those tests put in one."""

import copy
import functools
import hashlib
import json

from qlistcompare.files import fingerprints
from tests import helpers


class FakeStore:
    def __init__(self):
        self.docs = {}  # hash: doc
        self.index = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        pass

    def add(self, doc):
        text = json.dumps(doc, sort_keys=True, separators=(",", ":"))
        digest = hashlib.sha256(text.encode()).hexdigest()
        if digest in self.docs:
            return False
        self.docs[digest] = doc
        self.index.extend(index_rows(digest, doc))
        self.index.sort(key=lambda row: (row["date"], row["session"]))
        return True

    def rows(self, machine=None, build=None, reference=None, workload=None):
        wanted = {"machine": machine, "build": build, "reference": reference,
                  "workload": workload}
        return [dict(row) for row in self.index
                if all(value is None or row[key] == value for key, value in wanted.items())]

    def documents(self, hashes=None):
        for digest, doc in self.docs.items():
            if hashes is None or digest in hashes:
                yield digest, doc

    def machines(self):
        return {fingerprints.machine_id(doc["machine"]["fingerprint"]):
                doc["machine"]["fingerprint"] for doc in self.docs.values()}


def index_rows(digest, doc):
    builds, reference = doc["builds"], doc["reference"]
    machine = fingerprints.machine_id(doc["machine"]["fingerprint"])

    def commit_of(key):
        axes = builds.get(key, {}).get("axes") or {}
        return axes.get("commit") or doc.get("commit")

    out = []
    for row in doc["summary"]:
        if row["build"] == reference:
            continue
        qt = builds.get(row["build"], {}).get("qt_source") or {}
        out.append({"session": digest, "date": doc["date"], "machine": machine,
                    "kind": doc["kind"], "build": row["build"],
                    "build_commit": commit_of(row["build"]), "qt_commit": qt.get("commit"),
                    "reference": reference, "reference_commit": commit_of(reference),
                    "workload": row["workload"], "ratio": row.get("ratio"),
                    "ci_low": row.get("ci_low"), "ci_high": row.get("ci_high"),
                    "verdict": row.get("verdict"), "state": None})
    return out


MACHINE = {"cpu_model": "Test CPU", "cores": 4, "kernel": "6.1.0", "c_library": "glibc 2.36"}


def session(date, commit, rows, build="qt6-x86_64@HEAD", reference="qt6-x86_64@BASE",
            machine=MACHINE, qt_commit=None):
    """A saved session as the store takes it (whole, so that a real store
    takes it too): `rows` of (workload, ratio, low, high), `build` at
    `commit` against `reference`."""
    doc = copy.deepcopy(template(build, reference))
    doc.update(date=date, commit="0" * 40, machine={"fingerprint": dict(machine)})
    doc["builds"][build]["axes"] = {"rev": "HEAD", "commit": commit}
    doc["builds"][reference]["axes"] = {"rev": "BASE", "commit": "b" * 40}
    if qt_commit:
        doc["builds"][build]["qt_source"] = {"commit": qt_commit}
    given = {w: (ratio, low, high) for w, ratio, low, high in rows}
    summary = []
    for row in doc["summary"]:
        if row["workload"] not in given:
            continue
        if row["build"] == build:
            ratio, low, high = given[row["workload"]]
            row.update(ratio=ratio, ci_low=low, ci_high=high, verdict=verdict_of(low, high))
        summary.append(row)
    doc["summary"] = summary
    return doc


@functools.lru_cache(maxsize=None)
def template(build, reference):
    """A small session of two stand-in builds, as run saves it."""
    return helpers.document((1.0, 1.0), 1, rounds=20, keys=(reference, build))


def verdict_of(low, high):
    if low is None:
        return None
    return "slower" if low > 1 else "faster" if high < 1 else "no significant difference"
