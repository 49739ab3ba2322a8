"""The history of one build against one reference: from the store's rows,
each workload's series of in-session ratios on one machine, ordered by
the instant each session's date names, and its change points. Pure: rows
in (dicts, keyed as the store's rows are), series out.

A ratio measured within a session, against a pinned reference build timed
in the same rounds, leaves the machine's drift behind; the ratios of two
machines are two series, never one."""

import dataclasses
import math
from collections import Counter
from dataclasses import dataclass, field

from ..model import dates
from . import changepoints


@dataclass(frozen=True)
class Point:
    session: str  # the session's content hash
    date: str
    commit: str  # the code the build is of: its Qt's commit for Qt from a git checkout
    ratio: float
    low: float  # None where the session gave no interval
    high: float
    verdict: str
    # What the session ran: the build's commit (its Qt's too) and the reference's.
    program: tuple = ()


@dataclass
class Series:
    machine: str  # the fingerprint's short hash
    workload: str
    build: str
    reference: str
    points: list = field(default_factory=list)
    changes: list = field(default_factory=list)  # changepoints.ChangePoint, in order
    qt_source: bool = False  # the commits are a Qt checkout's, not this tree's
    pending: int = 0  # sessions still needed before it can tell (changepoints.pending)
    floor_var: float = None  # the store's between-session variance of this pair

    def newest_change(self):
        """The change point the newest session made appear, or None: one the
        series without it does not show (at its place or one beside). A change
        shows only once MIN_SIZE sessions stand after it."""
        if not self.changes:
            return None
        earlier = changepoints.change_points(log_ratios(self.points[:-1]),
                                             floor_var=self.floor_var)
        known = {c.index for c in earlier}
        for change in self.changes:
            if not known & {change.index - 1, change.index, change.index + 1}:
                return change
        return None


def machine_moved(one, change):
    """Whether both sides of a change ran the same programs: then what moved
    is the machine, not the code."""
    edges = [0] + [c.index for c in one.changes] + [len(one.points)]
    at = edges.index(change.index)
    sides = (one.points[edges[at - 1]:change.index], one.points[change.index:edges[at + 1]])
    before, after = ({p.program for p in side} for side in sides)
    return all(before) and before == after and len(before) == 1


def log_ratios(points):
    return [math.log(p.ratio) for p in points]


def usable(row):
    ratio = row.get("ratio")
    return isinstance(ratio, (int, float)) and math.isfinite(ratio) and ratio > 0


def sessions_of_pairs(rows):
    """{(build, reference): sessions} of the rows."""
    found = {(row["build"], row["reference"], row["session"]) for row in rows if usable(row)}
    return Counter((build, reference) for build, reference, _ in found)


def busiest_pair(counts):
    """The (build, reference) of the most sessions in `counts`
    (sessions_of_pairs), the first in order of a tie; None where there is none."""
    if not counts:
        return None
    return min(counts, key=lambda pair: (-counts[pair], pair))


def point_of(row):
    commit = row.get("qt_commit") or row.get("build_commit")
    program = (row.get("build_commit"), row.get("qt_commit"), row.get("reference_commit"))
    return Point(row["session"], row["date"], commit, float(row["ratio"]), row.get("ci_low"),
                 row.get("ci_high"), row.get("verdict"),
                 program if row.get("build_commit") and row.get("reference_commit") else None)


def series(rows, build, reference, machine=None, workload=None, changes=True, spread=None):
    """[Series] of `build` against `reference`: one per machine (or only
    `machine`'s) and workload (or only `workload`), sorted by machine and
    workload, each in the order its sessions ran (whatever their UTC
    offsets), with its change points; `spread` {(machine, workload):
    between-session variance} what the store knows of them."""
    grouped = {}
    for row in rows:
        if (row.get("build") != build or row.get("reference") != reference or not usable(row)
                or (machine is not None and row.get("machine") != machine)
                or (workload is not None and row.get("workload") != workload)):
            continue
        key = (row.get("machine"), row["workload"])
        grouped.setdefault(key, {})[row["session"]] = row
    out = []
    for (machine_hash, name), by_session in sorted(grouped.items(), key=lambda kv: (
            str(kv[0][0]), kv[0][1])):
        ordered = sorted(by_session.values(), key=lambda r: dates.order(r["date"], r["session"]))
        found = Series(machine_hash, name, build, reference, [point_of(r) for r in ordered],
                       qt_source=any(r.get("qt_commit") for r in ordered))
        found.floor_var = (spread or {}).get((machine_hash, name))
        if changes:
            x = log_ratios(found.points)
            found.changes = changepoints.change_points(x, floor_var=found.floor_var)
            found.changes = [dataclasses.replace(c, machine_moved=machine_moved(found, c))
                             for c in found.changes]
            found.pending = changepoints.pending(x, found.changes, floor_var=found.floor_var)
        out.append(found)
    return out


def side_by_side(all_series):
    """{workload: (machines, [(machine, Point)])} of the series of every
    machine, each workload's sessions ordered by date: nothing pooled, each
    session in its own machine's column."""
    out = {}
    for one in all_series:
        machines, lines = out.setdefault(one.workload, ([], []))
        machines.append(one.machine)
        lines.extend((one.machine, p) for p in one.points)
    for _, lines in out.values():
        lines.sort(key=lambda line: dates.order(line[1].date, line[1].session))
    return out


def change_record(one, change):
    """A change point as data: where, how large, and the commits either side."""
    before, after = one.points[change.index - 1], one.points[change.index]
    return {"index": change.index, "session": after.session, "date": after.date,
            "size": change.size, "ci_low": change.low, "ci_high": change.high,
            "p_value": change.p_value, "sessions_before": change.before,
            "sessions_after": change.after, "commit_before": before.commit,
            "commit_after": after.commit, "smallest": change.smallest,
            "machine_moved": machine_moved(one, change)}


def document(all_series, build, reference):
    """The series and their change points as data (history --json)."""
    return {"kind": "qlistcompare history", "schema_version": 1, "build": build,
            "reference": reference,
            "series": [{"machine": one.machine, "workload": one.workload,
                        "commits": "qt" if one.qt_source else "tree",
                        "points": [point_record(p) for p in one.points],
                        "change_points": [change_record(one, c) for c in one.changes],
                        "status": "cannot tell yet" if one.pending else "told",
                        "sessions_needed": one.pending}
                       for one in all_series]}


def point_record(point):
    found = vars(point).copy()
    found.pop("program")
    return found
