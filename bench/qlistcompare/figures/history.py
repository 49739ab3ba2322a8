"""The history of one build against one reference: from the store's rows,
each workload's series of in-session ratios on one machine, ordered by
the instant each session's date names, and its change points. Pure: rows
in (dicts, keyed as the store's rows are), series out.

A ratio measured within a session, against a pinned reference build timed
in the same rounds, leaves the machine's drift behind; the ratios of two
machines are two series, never one."""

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


@dataclass
class Series:
    machine: str  # the fingerprint's short hash
    workload: str
    build: str
    reference: str
    points: list = field(default_factory=list)
    changes: list = field(default_factory=list)  # changepoints.ChangePoint, in order
    qt_source: bool = False  # the commits are a Qt checkout's, not this tree's

    def newest_change(self):
        """The change point the newest session made appear, or None: one the
        series without it does not show (at its place or one beside). A change
        shows only once MIN_SIZE sessions stand after it."""
        if not self.changes:
            return None
        earlier = changepoints.change_points(log_ratios(self.points[:-1]))
        known = {c.index for c in earlier}
        for change in self.changes:
            if not known & {change.index - 1, change.index, change.index + 1}:
                return change
        return None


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
    return Point(row["session"], row["date"], commit, float(row["ratio"]), row.get("ci_low"),
                 row.get("ci_high"), row.get("verdict"))


def series(rows, build, reference, machine=None, workload=None, changes=True):
    """[Series] of `build` against `reference`: one per machine (or only
    `machine`'s) and workload (or only `workload`), sorted by machine and
    workload, each in the order its sessions ran (whatever their UTC
    offsets), with its change points."""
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
        if changes:
            found.changes = changepoints.change_points(log_ratios(found.points))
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
            "commit_after": after.commit}


def document(all_series, build, reference):
    """The series and their change points as data (history --json)."""
    return {"kind": "qlistcompare history", "schema_version": 1, "build": build,
            "reference": reference,
            "series": [{"machine": one.machine, "workload": one.workload,
                        "commits": "qt" if one.qt_source else "tree",
                        "points": [vars(p) for p in one.points],
                        "change_points": [change_record(one, c) for c in one.changes]}
                       for one in all_series]}
