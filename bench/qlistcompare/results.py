"""Saved results: every run's figures, the summary, the instruction counts and
what was compared, as one JSON file; and the comparison of two such files."""

import json
import os
import platform
import subprocess
import time

from . import WORKLOADS, stats
from .builds import ROOT

SCHEMA_VERSION = 1


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def machine():
    return {"cpu_model": cpu_model(), "cores": os.cpu_count(), "system": platform.platform(),
            "load_average": list(os.getloadavg())}


def commit():
    """The source tree's commit, marked when the tree has uncommitted changes."""
    def git(*args):
        result = subprocess.run(["git", "-C", ROOT, *args], capture_output=True, text=True)
        return result.stdout.strip() if result.returncode == 0 else None

    head = git("rev-parse", "HEAD")
    if head and git("status", "--porcelain", "--untracked-files=no"):
        head += " (with uncommitted changes)"
    return head


def summary_rows(means, reference_key, percentile):
    """One row per workload and build: estimate, ratio to the reference, interval,
    verdict and warnings."""
    rows = []
    for workload in WORKLOADS:
        baseline = means[reference_key][workload]
        for key, per_workload in means.items():
            sample = per_workload[workload]
            row = {"workload": workload, "build": key, "runs": len(sample),
                   "estimate": stats.estimate(sample, percentile),
                   "warnings": stats.instability(sample, percentile)}
            if key != reference_key:
                c = stats.compare(sample, baseline, percentile)
                row.update(ratio=c.ratio, ci_low=c.low, ci_high=c.high, p_value=c.p_value,
                           verdict=c.verdict)
            else:
                row.update(ratio=1.0, ci_low=1.0, ci_high=1.0, p_value=None,
                           verdict="reference")
            rows.append(row)
    return rows


def document(builds, outcome, reference_key, percentile, instructions, skipped, settings):
    measured = [b for b in builds if b.key in outcome.means]
    return {
        "schema_version": SCHEMA_VERSION,
        "date": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
        "commit": commit(),
        "machine": machine(),
        "settings": dict(settings, percentile=percentile, rounds=outcome.rounds,
                         stopped_because=outcome.stopped_because,
                         failed_runs=outcome.failed_runs,
                         seconds=round(outcome.seconds, 1)),
        "reference": reference_key,
        "builds": {b.key: dict(b.info, means=outcome.means[b.key]) for b in measured},
        "summary": summary_rows(outcome.means, reference_key, percentile),
        "instructions": instructions,
        "skipped": skipped,
    }


def save(doc, path):
    with open(path, "w") as f:
        json.dump(doc, f, indent=1)
        f.write("\n")


def load(path):
    with open(path) as f:
        doc = json.load(f)
    version = doc.get("schema_version")
    if version != SCHEMA_VERSION:
        raise ValueError(f"{path}: schema version {version!r}, this script reads "
                         f"{SCHEMA_VERSION}")
    return doc


def diff_rows(before, after, percentile):
    """Per workload and build present in both: AFTER / BEFORE with interval and verdict."""
    rows = []
    common = [k for k in after["builds"] if k in before["builds"]]
    for workload in WORKLOADS:
        for key in common:
            old = before["builds"][key]["means"][workload]
            new = after["builds"][key]["means"][workload]
            c = stats.compare(new, old, percentile)
            rows.append({"workload": workload, "build": key, "runs": len(new),
                         "estimate": stats.estimate(new, percentile),
                         "before": stats.estimate(old, percentile), "ratio": c.ratio,
                         "ci_low": c.low, "ci_high": c.high, "p_value": c.p_value,
                         "verdict": c.verdict,
                         "warnings": stats.instability(new, percentile)})
    return rows


def instruction_ratios(numerator, denominator):
    """Per workload: ratio of the instruction counts, where both have them."""
    ratios = {}
    for workload in WORKLOADS:
        a = numerator.get(workload, {}).get("Ir")
        b = denominator.get(workload, {}).get("Ir")
        if a and b:
            ratios[workload] = a / b
    return ratios


def unmatched(before, after):
    """Build keys found in only one of the two files."""
    return (sorted(set(before["builds"]) - set(after["builds"])),
            sorted(set(after["builds"]) - set(before["builds"])))
