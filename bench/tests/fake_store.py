"""A store in memory with the methods and row keys of files/store.py, for the
tests of what reads a store; and the saved sessions those tests put in one."""

import hashlib
import json

from qlistcompare.files import fingerprints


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
    """A saved session as the store takes it: `rows` of (workload, ratio,
    low, high), `build` at `commit` against `reference`."""
    build_info = {"axes": {"rev": "HEAD", "commit": commit}}
    if qt_commit:
        build_info["qt_source"] = {"commit": qt_commit}
    summary = [{"workload": w, "build": reference, "ratio": 1.0, "ci_low": None,
                "ci_high": None, "verdict": None} for w, *_ in rows]
    summary += [{"workload": w, "build": build, "ratio": ratio, "ci_low": low,
                 "ci_high": high, "verdict": verdict_of(low, high)} for w, ratio, low, high in rows]
    return {"kind": "qlistcompare session", "schema_version": 3, "date": date,
            "commit": "0" * 40, "machine": {"fingerprint": dict(machine)},
            "reference": reference,
            "builds": {build: build_info,
                       reference: {"axes": {"rev": "BASE", "commit": "b" * 40}}},
            "summary": summary}


def verdict_of(low, high):
    if low is None:
        return None
    return "slower" if low > 1 else "faster" if high < 1 else "no significant difference"
