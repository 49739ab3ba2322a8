"""How far this machine's in-session ratios move between its sessions, learnt
from the sessions it has kept: a profile of the same shape as calibrate's,
made from whatever sessions are there, so that a session's intervals can
carry that spread without anyone running calibrate.

A ratio is compared only with itself: the A/A control with the control,
and a build with the same build at the same commits (its own and the
reference's), since the same key at another commit may be another program.
Its between-session variance is the spread of those sessions' log ratios
about their own group's mean, less what their own intervals explain, and
never less than a share of what they explain, with the degrees of freedom
of that difference (calibration.between_ratios): a spread learnt from few
sessions widens more.
Pure: the sessions come in as data."""

import math

import numpy as np

from . import calibration, intervals

# Sessions of a pair, at the same commits, before their spread is used: below,
# an interval would carry a t quantile of 3 or more degrees of freedom fewer
# than a profile's, wider than most sessions' own; at six, a sort workload's
# half-width stays under 1 % on this machine.
LEAST_SESSIONS = 6
# The newest sessions read, which bounds the cost of a run's reading.
LATEST = 40


def commit(doc, key):
    """The commit a build's code is of, as the session saved it."""
    found = ((doc["builds"].get(key) or {}).get("axes") or {}).get("commit")
    if isinstance(found, str) and found:
        return found
    return doc["commit"].split(" ", 1)[0] if isinstance(doc.get("commit"), str) else None


def program(doc, key):
    """What names a build's program in a saved session: its commit, label,
    Qt and compiler (a package update changes the program, not the commit)."""
    build = doc["builds"].get(key) or {}
    return (commit(doc, key),) + tuple(str(build.get(name)) for name in
                                       ("label", "qt_version", "compiler_version"))


def group_of(doc, key, controls):
    """(the cell kind, the group within it) of a build's rows: sessions of one
    group timed the same programs."""
    reference = program(doc, doc["reference"])
    if key in controls:
        return intervals.CONTROL, reference
    return key, program(doc, key) + reference


def observations(docs):
    """{(kind, workload): {group: [row as its session ran it]}}."""
    found = {}
    for doc in docs:
        controls = intervals.control_keys(doc)
        for row in doc["summary"]:
            own = intervals.within(row)
            if row["build"] == doc["reference"] or not intervals.usable(own):
                continue
            kind, group = group_of(doc, row["build"], controls)
            found.setdefault((kind, row["workload"]), {}).setdefault(group, []).append(own)
    return found


def cell(groups):
    """A profile cell (ratio_tau2, ratio_df, block_var, sessions) of one kind
    and workload from its groups' rows (calibration.between_ratios); sessions
    counts those in groups of two or more, the only ones that show a spread."""
    groups = [found for found in groups.values() if len(found) > 1]
    rows = [r for found in groups for r in found]
    if not rows:
        return {"ratio_tau2": None, "ratio_df": None, "block_var": None, "sessions": 0}
    block_var = calibration.block_variance(rows)
    tau2, df = calibration.between_ratios(
        [[math.log(r["ratio"]) for r in found] for found in groups],
        [intervals.own_error(r, block_var) ** 2 for r in rows],
        float(np.mean([intervals.degrees_of_freedom(r) for r in rows])))
    return {"ratio_tau2": tau2, "ratio_df": df, "block_var": block_var, "sessions": len(rows)}


def against(docs, reference):
    """The newest LATEST of `docs` (oldest first) that take `reference` as theirs."""
    mine = [doc for doc in docs if doc.get("reference") == reference and doc.get("summary")]
    return mine[-LATEST:]


def profile(docs, reference, fingerprint, where):
    """A profile of the sessions `docs` of one machine (its `fingerprint`),
    read from the store `where`, for sessions against `reference`; None
    without any of them. Its ratio cells are this module's; the reference's
    (its states and times) are calibrate's."""
    docs = against(docs, reference)
    if not docs:
        return None
    variances = calibration.machine_variances(docs)
    builds = {kind: {w: dict(c) for w, c in cells.items()} for kind, cells in variances.items()}
    for (kind, workload), groups in observations(calibration.as_ran_docs(docs)).items():
        made = cell(groups)
        target = builds.setdefault(kind, {}).setdefault(workload, {})
        if made["sessions"] < LEAST_SESSIONS:
            made = dict(made, ratio_tau2=None, ratio_df=None)
        target.update(made)
    dates = sorted(d["date"] for d in docs if isinstance(d.get("date"), str))
    return {"kind": "store spread", "source": "store", "store": where,
            "sessions": len(docs), "date": dates[-1][:10] if dates else None,
            "first_date": dates[0][:10] if dates else None, "calibrated": None,
            "summary": None, "reference": reference,
            # What versions before the store's spread print of a session it widened.
            "text": f"each interval also carries how far its ratio moved between the "
                    f"{len(docs)} sessions of this machine in the store",
            "fingerprint": {"machine": fingerprint}, "builds": builds}


def known(profile):
    """Whether the profile holds a spread of any pair: intervals.cell_variance
    stands the largest of its workload in for a build it lacks."""
    return any(c.get("ratio_tau2") is not None for cells in profile["builds"].values()
               for c in cells.values())


def sessions_needed(profile, kinds):
    """How many more sessions of these kinds the store needs before a spread
    is known: LEAST_SESSIONS less the most any of their cells holds."""
    most = max([c.get("sessions") or 0 for kind in kinds
                for c in ((profile or {}).get("builds", {}).get(kind) or {}).values()] or [0])
    return max(LEAST_SESSIONS - most, 1)
