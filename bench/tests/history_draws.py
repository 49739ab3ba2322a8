"""Synthetic histories drawn from the A/A rows of real saved sessions of one
machine (data/aa_rows.json): each session of a history one saved session's
rows drawn with replacement, a step planted from one session on; written into
a store, whichever store is handed in."""

import json
import os

from tests.fake_store import session

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "aa_rows.json")
BUILD, REFERENCE = "qt6-x86_64@HEAD", "qt6-x86_64@BASE"


def aa_sessions():
    with open(FIXTURE) as f:
        return json.load(f)["sessions"]


def commit_of(i):
    return f"{i:08x}" + "c" * 32


def draw(rng, sessions, count, step_at=None, step=1.03):
    """`count` saved sessions, each one of `sessions` drawn at random, their
    ratios and intervals times `step` from the session `step_at` on."""
    out = []
    for i in range(count):
        rows = sessions[int(rng.integers(len(sessions)))]
        factor = step if step_at is not None and i >= step_at else 1.0
        out.append(session(f"2027-{1 + i // 28:02d}-{1 + i % 28:02d}T03:00:00+0000",
                           commit_of(i),
                           [(r["workload"], r["ratio"] * factor, r["ci_low"] * factor,
                             r["ci_high"] * factor) for r in rows],
                           build=BUILD, reference=REFERENCE))
    return out


def fill(store, docs):
    for doc in docs:
        store.add(doc)
    return store
