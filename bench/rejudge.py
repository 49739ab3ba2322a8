#!/usr/bin/env python3
"""Saved sessions as this version would have reported them: each session's
rows made again from its runs (as it ran), widened by a machine's profile
where one is given, the table's verdicts judged together, and saved under
the same name in OUT. The timing is the session's; only the figures are
this version's. It is how the figures of docs/measuring.md were made from
sessions saved by an earlier version, and how a changed method is tried
on sessions already timed.

    /usr/bin/python3 bench/rejudge.py --out FOLDER [--profile PROFILE] SESSION...

The calibration record of each session (what the report says of the
machine's state and profile) is made as a session with that profile makes
it. OUT must not be a folder that holds any SESSION.
"""

import argparse
import dataclasses
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from qlistcompare.commands import run  # noqa: E402
from qlistcompare.figures import analysis, intervals, multiplicity  # noqa: E402
from qlistcompare.files import profiles, results  # noqa: E402


def judged(doc, profile, profile_path):
    """The session `doc` as this version reports it, with `profile` (or none)."""
    rows = analysis.remade(doc)
    controls = intervals.control_keys(doc)
    if profile:
        analysis.across_sessions(rows, profile, doc["reference"], controls)
    multiplicity.control(rows, controls=controls)
    method = analysis.method()
    out = dict(doc, summary=[dataclasses.asdict(row) for row in rows])
    out["state"] = dict(doc.get("state") or {}, other_programs=method["other_programs"],
                        slow_blocks=results.left_out(rows, doc["reference"]))
    coverage = (profiles.Coverage(profile_path, profile=profile) if profile
                else profiles.Coverage(profile_path, why=profiles.NO_PROFILE))
    run.note_calibration(out, coverage=coverage)
    return out


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--profile")
    parser.add_argument("sessions", nargs="+")
    args = parser.parse_args(argv)
    out = os.path.abspath(args.out)
    if any(os.path.dirname(os.path.abspath(p)) == out for p in args.sessions):
        print(f"{args.out}: holds sessions given; name another folder")
        return 2
    profile = profiles.load(args.profile) if args.profile else None
    os.makedirs(out, exist_ok=True)
    for path in args.sessions:
        doc = results.load(path)
        results.save(judged(doc, profile, args.profile), os.path.join(out, os.path.basename(path)))
    print(f"{len(args.sessions)} sessions written to {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
