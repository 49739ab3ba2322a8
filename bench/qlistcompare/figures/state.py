"""The machine's state a session ran in, and whether a profile's sessions saw
it. It describes a session; it moves no ratio.

A session's state on a workload is how far its reference's time lay above
this machine's quiet figure for it: 1.00 at the quiet state, 1.30 for a
session that ran 30 % slower. The quiet figure is a low quantile of the
reference's block figures over the profile's sessions.

A ratio of two different programs is reported as the session ran it. A line
of each block's ratio on how far the same blocks ran above the quiet state
carries both builds' block noise on both axes, so its slope is not the
machine's: fitted so, slopes of -1.9 to +0.3 came out of sessions whose
ratios as they ran did not move with the load at all, and a ratio read at
the quiet state on such a line lay 7 to 12 % off every ratio measured. A
profile therefore only widens an interval by how far as-ran ratios moved
between its sessions, and only for a session in the range of states those
sessions saw (`covers`): of a session outside it, the profile knows
nothing, and the session's intervals are its own."""


import numpy as np

from . import intervals

# A build's quiet figure: this quantile of its block figures over the
# calibrating sessions. Their fastest block alone is one block's luck.
QUIET_QUANTILE = 5
# What every ratio is over, as a saved file says.
AS_RAN = "every block, as they ran"
# A session this far beyond the states a profile's sessions ran in still
# counts as in them: the range of a few sessions is narrower than the
# states they come from.
MARGIN = 0.05


def quiet_figure(block_logs):
    """A build's quiet ln figure from its blocks over sessions; None without any."""
    logs = np.concatenate(block_logs) if len(block_logs) else np.array([])
    logs = logs[np.isfinite(logs)]
    return float(np.percentile(logs, QUIET_QUANTILE)) if len(logs) else None


def reference_cell(profile, reference, workload):
    """The profile's cell of the reference on a workload ({} where it has none)."""
    builds = (profile or {}).get("builds") or {}
    return (builds.get(intervals.profiled_as(profile, reference)) or {}).get(workload) or {}


def above_quiet(estimate, quiet):
    """A session's state from its reference's time and the quiet figure (seconds)."""
    return estimate / quiet if estimate and quiet else None


def of_session(rows, reference, profile):
    """{workload: the session's state} from its summary rows (dicts or row
    objects), for each workload the profile has a quiet figure of."""
    out = {}
    for row in rows:
        fields = row if isinstance(row, dict) else vars(row)
        if fields["build"] != reference:
            continue
        quiet = reference_cell(profile, reference, fields["workload"]).get("quiet")
        found = above_quiet(fields.get("estimate"), quiet)
        if found:
            out[fields["workload"]] = found
    return out


def span_of(states):
    """[lowest, highest] of the calibrating sessions' states; None without any."""
    found = [s for s in states if s]
    return [min(found), max(found)] if found else None


def covers(profile, reference, workload, found):
    """Whether a session's state `found` on a workload lies in the range the
    profile's sessions ran in (within MARGIN). A profile that kept no range
    covers nothing: it cannot say its sessions were like this one."""
    span = reference_cell(profile, reference, workload).get("states")
    if not span or not found:
        return False
    return span[0] / (1 + MARGIN) <= found <= span[1] * (1 + MARGIN)


def middle(states):
    """The middle of a session's states over its workloads (of two, the
    higher); None without any."""
    found = sorted(states.values())
    return found[len(found) // 2] if found else None
