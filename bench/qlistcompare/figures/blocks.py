"""A saved session block by block, for the report page: each build's ratio
to the reference in every block of rounds, and how fast the machine ran in
each (the reference's time over its fastest block)."""

import numpy as np

from ..model import workloads
from . import samples
from .analysis import saved_series


def finite_or_none(values):
    return [float(v) if np.isfinite(v) else None for v in values]


def block_ratios(doc, workload):
    """{key: [ratio to the reference per block, None where a block lacks one]}
    of every build but the reference."""
    reference = doc["reference"]
    baseline = saved_series(doc, reference, workload)
    out = {}
    for key in doc["builds"]:
        if key == reference:
            continue
        sample = saved_series(doc, key, workload)
        if not len(sample.values) or not len(baseline.values):
            continue
        with np.errstate(invalid="ignore"):
            out[key] = finite_or_none(np.exp(samples.block_ratios(sample, baseline)))
    return out


def machine_speed(doc):
    """{workload: [the reference's time per block over its fastest block]}:
    1 where the machine ran as fast as it did at best, more where it was busy."""
    reference = doc["reference"]
    out = {}
    for workload in workloads.NAMES:
        runs = saved_series(doc, reference, workload)
        if not len(runs.values):
            continue
        logs = samples.block_logs(runs, samples.total_rounds(runs))
        if not np.isfinite(logs).any():
            continue
        out[workload] = finite_or_none(np.exp(logs - np.nanmin(logs)))
    return out
