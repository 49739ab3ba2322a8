#!/usr/bin/env python3
"""`diff` of every pair of saved sessions of the same code, as compare.py
diff judges them with a machine's profile: how many of their cells it calls
faster or slower (none is a real change), how many get no verdict because
the two sessions ran at machine states the profile did not both see, and
the median half-width of each workload's cross-build interval.

    /usr/bin/python3 bench/diff_pairs.py --profile PROFILE SESSION...
"""

import argparse
import itertools
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from qlistcompare.figures import changes, intervals, stats  # noqa: E402
from qlistcompare.files import profiles, results  # noqa: E402
from qlistcompare.model import workloads  # noqa: E402


def pairs_figures(docs, profile):
    """(cells with a verdict, of those called, cells without one for the
    sessions' states, {workload: cross-build half-widths})."""
    judged = called = other_states = 0
    widths = {w: [] for w in workloads.NAMES}
    for before, after in itertools.combinations(docs, 2):
        controls = intervals.control_keys(after)
        for row in changes.diff_rows(before, after, profile):
            if row.compared != "ratio":
                continue
            if row.verdict in stats.VERDICTS:
                judged += 1
                called += row.verdict in ("faster", "slower")
            other_states += row.why_none == changes.OTHER_STATES
            if row.build not in controls and row.ci_low:
                widths[row.workload].append(stats.half_width(row.ratio, row.ci_low,
                                                             row.ci_high))
    return judged, called, other_states, widths


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--profile", required=True)
    parser.add_argument("sessions", nargs="+")
    args = parser.parse_args(argv)
    docs = [results.load(path) for path in args.sessions]
    judged, called, other_states, widths = pairs_figures(docs, profiles.load(args.profile))
    pairs = len(docs) * (len(docs) - 1) // 2
    print(f"{pairs} pairs: {called} of {judged} cells with a verdict called faster or slower "
          f"({called / max(judged, 1):.1%}); {other_states} without one, the sessions at "
          "different machine states")
    for workload, found in widths.items():
        if found:
            print(f"{workload}: cross-build median half-width ±{statistics.median(found):.2%}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
