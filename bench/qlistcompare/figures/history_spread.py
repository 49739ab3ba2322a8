"""The between-session variance the store's sessions show of each series of
a history: figures/spread.py's ratio cells, from the newest sessions of the
machine that timed the same programs more than once, the build's own cell
where it has one, else the A/A control's. A floor under the variance a
series shows itself: a short series says little of its own spread."""

from . import intervals, spread


def wanted(rows, reference):
    """{machine: [session hash, oldest first]}: the newest spread.LATEST of
    each machine's sessions against `reference`, from the store's rows, which
    come in the order the sessions ran (by the instant of their dates)."""
    found = {}
    for row in rows:
        if row.get("reference") == reference:
            found.setdefault(row.get("machine"), {}).setdefault(row["session"], None)
    return {machine: list(hashes)[-spread.LATEST:] for machine, hashes in found.items()}


def variance(profile, build, workload):
    """The between-session variance of `build`'s ratio in `workload`, or None."""
    cells = (profile or {}).get("builds") or {}
    for kind in (build, intervals.CONTROL):
        tau2 = (cells.get(kind) or {}).get(workload, {}).get("ratio_tau2")
        if tau2 is not None:
            return tau2
    return None


def floors(documents, rows, build, reference, where=None):
    """{(machine, workload): variance} of the store's sessions; `documents`
    a store's documents(hashes)."""
    out = {}
    workloads = {row["workload"] for row in rows}
    for machine, hashes in wanted(rows, reference).items():
        docs = [doc for _, doc in documents(hashes)]
        found = spread.profile(docs, reference, None, where)
        for workload in workloads:
            tau2 = variance(found, build, workload)
            if tau2 is not None:
                out[(machine, workload)] = tau2
    return out
