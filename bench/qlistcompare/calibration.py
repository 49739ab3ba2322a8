"""How calibrated a machine's intervals are, from several sessions of the same
builds with the A/A control: the spread of the ratios between sessions against
what their intervals claim, and how often the control was called different."""

import itertools
import math
from dataclasses import dataclass, field

import numpy as np
from scipy import stats as scipy_stats

from . import stats

CONTROL = "A/A"
# What exact 95 % intervals give: z RMS 1, the median held 95 % of the time.
Z_FACTOR = scipy_stats.norm.ppf(0.975)


def cells(doc):
    """(workload, build or "A/A") -> summary row, for every non-reference row."""
    reference = doc["reference"]
    out = {}
    for row in doc["summary"]:
        if row["build"] == reference or row.get("ci_low") is None:
            continue
        kind = CONTROL if row["build"].startswith(reference) else row["build"]
        out[(row["workload"], kind)] = row
    return out


def standard_error(row):
    """The interval's width as the standard error of a normal one."""
    return max((row["ci_high"] - row["ci_low"]) / (2 * Z_FACTOR), 1e-12)


@dataclass
class Figures:
    sessions: int
    z_rms: dict = field(default_factory=dict)  # (workload, build) -> RMS of z
    holds_median: float = 0.0
    control_calm: float = None  # share of control cells with no significant difference
    control_bias: dict = field(default_factory=dict)  # workload -> median ratio - 1
    pairwise: float = 0.0
    half_width: dict = field(default_factory=dict)  # (workload, build) -> median half-width

    @property
    def worst(self):
        return max(self.z_rms, key=self.z_rms.get)


def of_sessions(docs):
    """The calibration figures over saved sessions (at least 3, the same builds)."""
    if len(docs) < 3:
        raise ValueError(f"{len(docs)} sessions; the figures need at least 3")
    sessions = [cells(doc) for doc in docs]
    keys = sorted(set.intersection(*[set(s) for s in sessions]))
    if not keys:
        raise ValueError("no workload and build with an interval is common to all sessions")
    out = Figures(len(docs))
    held = cases = inside = pairs = 0
    for key in keys:
        rows = [s[key] for s in sessions]
        median = float(np.median([r["ratio"] for r in rows]))
        held += sum(r["ci_low"] <= median <= r["ci_high"] for r in rows)
        cases += len(rows)
        for a, b in itertools.permutations(rows, 2):
            inside += a["ci_low"] <= b["ratio"] <= a["ci_high"]
            pairs += 1
        z = [(a["ratio"] - b["ratio"]) / math.hypot(standard_error(a), standard_error(b))
             for a, b in itertools.combinations(rows, 2)]
        out.z_rms[key] = float(np.sqrt(np.mean(np.square(z))))
        out.half_width[key] = float(np.median(
            [stats.half_width(r["ratio"], r["ci_low"], r["ci_high"]) for r in rows]))
    out.holds_median = held / cases
    out.pairwise = inside / pairs
    control = [k for k in keys if k[1] == CONTROL]
    if control:
        calm = [s[k]["verdict"] not in ("faster", "slower") for s in sessions for k in control]
        out.control_calm = float(np.mean(calm))
        for key in control:
            out.control_bias[key[0]] = float(np.median([s[key]["ratio"] for s in sessions]) - 1)
    return out


def as_json(found, paths):
    return {
        "sessions": found.sessions,
        "files": paths,
        "z_rms": [{"workload": w, "build": b, "z_rms": v, "median_half_width":
                   found.half_width[(w, b)]} for (w, b), v in found.z_rms.items()],
        "z_rms_worst": found.z_rms[found.worst],
        "holds_median": found.holds_median,
        "control_no_difference": found.control_calm,
        "control_median_ratio_minus_1": found.control_bias,
        "pairwise_share": found.pairwise,
    }
