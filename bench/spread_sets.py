#!/usr/bin/env python3
"""Saved sessions as a machine's store would have judged them, in the order
they ran: each session widened by the spread of the sessions before it
(the newest figures/spread.LATEST of them), as `run` widens it once the store
holds six of a pair; then, per set of consecutive sessions, the team's
standard check, measured-check, the median half-widths, `diff` of every
pair of a set judged with the spread of the other sets' sessions, and how
often two consecutive sessions' intervals overlap.

    /usr/bin/python3 bench/spread_sets.py --out FOLDER --sets 7-12,13-24 SESSION...

SESSION... in the order they ran; --sets names sets by their positions (from 1).
"""

import argparse
import itertools
import json
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import diff_pairs  # noqa: E402
import rejudge  # noqa: E402
from qlistcompare.figures import spread  # noqa: E402
from qlistcompare.files import results  # noqa: E402

TOOLS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                     "shared", "tools")


def profile_of(docs):
    reference, fingerprint = docs[-1]["reference"], docs[-1]["machine"]["fingerprint"]
    found = spread.profile(docs, reference, fingerprint, "saved sessions")
    return found if found and spread.known(found) else None


def judged_in_order(paths, docs, out):
    """{position: the path of the session as the store would have judged it}."""
    found = {}
    for number, (path, doc) in enumerate(zip(paths, docs), 1):
        profile = profile_of(docs[max(0, number - 1 - spread.LATEST):number - 1]) \
            if number > 1 else None
        if profile:
            target = os.path.join(out, f"{number:03d}-{os.path.basename(path)}")
            results.save(rejudge.judged(doc, profile, "the store"), target)
            found[number] = target
    return found


def tool(name, paths):
    if not os.path.isdir(TOOLS):
        return f"({name}: ../shared/tools is not beside the checkout)"
    done = subprocess.run([sys.executable, os.path.join(TOOLS, name), *paths],
                          capture_output=True, text=True)
    return done.stdout.strip().splitlines()[-1]


def half_widths(paths):
    widths = {}
    for path in paths:
        doc = results.load(path)
        for row in doc["summary"]:
            if row["build"] != doc["reference"] and row.get("ci_low"):
                kind = "A/A" if row["build"].endswith("-copy") else "cross-build"
                widths.setdefault(f"{row['workload']} {kind}", []).append(
                    max(row["ci_high"] / row["ratio"] - 1, 1 - row["ci_low"] / row["ratio"]))
    return ", ".join(f"{k} ±{statistics.median(v):.2%}" for k, v in sorted(widths.items()))


def overlaps(judged):
    """(rows, of those whose intervals overlap) over consecutive pairs of judged sessions."""
    rows = both = 0
    numbers = sorted(judged)
    for a in numbers[::2]:
        if a + 1 not in judged:
            continue
        first, second = (results.load(judged[n]) for n in (a, a + 1))
        earlier = {(r["workload"], r["build"]): r for r in first["summary"]}
        for row in second["summary"]:
            other = earlier.get((row["workload"], row["build"]))
            if row["build"] != second["reference"] and other and row.get("ci_low"):
                rows += 1
                both += row["ci_low"] <= other["ci_high"] and other["ci_low"] <= row["ci_high"]
    return rows, both


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--sets", required=True)
    parser.add_argument("sessions", nargs="+")
    args = parser.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)
    docs = [results.load(path) for path in args.sessions]
    judged = judged_in_order(args.sessions, docs, args.out)
    sets = [tuple(int(n) for n in part.split("-")) for part in args.sets.split(",")]
    called = cells = 0
    for first, last in sets:
        mine = [judged[n] for n in range(first, last + 1) if n in judged]
        print(f"sessions {first}-{last}: {tool('interval-check.py', mine)}")
        print(f"  {tool('measured-check.py', mine)}")
        print(f"  median half-width: {half_widths(mine)}")
        others = [d for n, d in enumerate(docs, 1) if not first <= n <= last]
        judged_pairs, calls, _, _ = diff_pairs.pairs_figures(docs[first - 1:last],
                                                             profile_of(others))
        called, cells = called + calls, cells + judged_pairs
        pairs = len(list(itertools.combinations(range(first, last + 1), 2)))
        print(f"  diff of its {pairs} pairs with the other sessions' spread: {calls} of "
              f"{judged_pairs} cells called faster or slower")
    rows, both = overlaps(judged)
    print(f"every set: diff calls {called} of {cells} cells ({called / max(cells, 1):.1%}); "
          f"consecutive sessions' intervals overlap in {both} of {rows} rows")
    with open(os.path.join(args.out, "judged.json"), "w") as f:
        json.dump({str(k): v for k, v in judged.items()}, f)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
