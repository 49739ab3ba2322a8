"""The saved file: every run with what was randomised for it, the summary, the
instruction counts and what was compared; its validation, its atomic save and
its load; and the rows of a before/after comparison of two such files."""

import dataclasses
import json
import math
import time
from dataclasses import dataclass, field

from . import machine, outputs, session, stats, workloads

SCHEMA_VERSION = 2
# Files of schema 1 hold no rounds or layouts per run; diff still reads them,
# taking each run as its own round.
READABLE_VERSIONS = (1, 2)


class ResultsError(ValueError):
    """A saved file that cannot be used, naming the first bad field."""


@dataclass
class SummaryRow:
    workload: str
    build: str
    runs: int
    estimate: float  # seconds
    ratio: float
    ci_low: float  # None where no interval could be computed
    ci_high: float
    p_value: float
    verdict: str  # "reference", "faster", "slower", "no significant difference", ...
    blocks: int = 0
    slow_share: float = 0.0  # share of the runs in the machine's slow state
    slow_blocks: int = 0
    # The ratio of each layout variant alone, lowest and highest.
    layout_low: float = None
    layout_high: float = None
    warnings: list = field(default_factory=list)
    note: str = None  # e.g. that the instructions agree, so the difference is likely layout


@dataclass
class DiffRow:
    workload: str
    build: str
    runs: int
    before: float
    estimate: float
    ratio: float
    ci_low: float
    ci_high: float
    p_value: float
    verdict: str
    warnings: list = field(default_factory=list)


def cycle_of(doc, key):
    return len(doc["builds"][key].get("layout_pads") or [0])


def series(doc, key, workload):
    """A build's runs of one workload from a saved file."""
    build = doc["builds"][key]
    runs = build.get("runs") or {}
    return stats.Runs.of(build["means"][workload], runs.get("round"), runs.get("layout"),
                         cycle_of(doc, key))


def summary_rows(outcome, reference_key, cycle):
    """One row per workload and build: estimate, ratio to the reference, interval,
    verdict, what the machine did and warnings."""
    rows = []
    for workload in workloads.NAMES:
        series = {key: outcome.series(key, workload, cycle) for key in outcome.means}
        baseline = series[reference_key]
        rounds = stats.total_rounds(*series.values())
        keep = stats.session_fast_blocks(list(series.values()))
        slow_blocks = int(stats.BLOCKS - keep.sum())
        for key, sample in series.items():
            slow = stats.slow_runs(sample)
            row = SummaryRow(workload, key, len(sample.values),
                             stats.estimate(sample, rounds, keep=keep), 1.0, 1.0, 1.0, None,
                             "reference", slow_share=float(slow.mean()) if len(slow) else 0.0,
                             slow_blocks=slow_blocks, warnings=stats.instability(sample))
            if slow_blocks:
                row.warnings.append(f"states: {slow_blocks} of {stats.BLOCKS} blocks slow")
            if key != reference_key:
                c = stats.paired(sample, baseline, keep=keep)
                row.ratio, row.ci_low, row.ci_high = c.ratio, c.low, c.high
                row.p_value, row.verdict, row.blocks = c.p_value, c.verdict, c.blocks
                per_layout = list(stats.layout_ratios(sample, baseline).values())
                if len(per_layout) > 1:
                    row.layout_low, row.layout_high = min(per_layout), max(per_layout)
                    if row.layout_high / row.layout_low > 1 + stats.LAYOUT_SPREAD:
                        row.warnings.append(f"layouts: {row.layout_low:.3f}–"
                                            f"{row.layout_high:.3f}")
            rows.append(row)
    return rows


# Instruction counts this close count as the same program: a time difference
# between two such builds is then most likely where their code fell.
SAME_INSTRUCTIONS = 0.001
LAYOUT_NOTE = "instructions within 0.1 %: likely layout"


def note_layout(rows, instructions, reference_key):
    """Marks a significant time difference between builds whose instruction
    counts agree."""
    reference = instructions.get(reference_key, {}).get("counts")
    for row in rows:
        counts = instructions.get(row.build, {}).get("counts")
        if not reference or not counts or row.verdict not in ("faster", "slower"):
            continue
        ratio = counts[row.workload]["Ir"] / reference[row.workload]["Ir"]
        if abs(ratio - 1) <= SAME_INSTRUCTIONS:
            row.note = LAYOUT_NOTE


def document(builds, outcome, reference_key, instructions, skipped, settings):
    measured = [b for b in builds if b.key in outcome.means]
    rows = summary_rows(outcome, reference_key, session.cycle_of(measured))
    note_layout(rows, instructions, reference_key)
    slow = [r.slow_share for r in rows]
    return {
        "schema_version": SCHEMA_VERSION,
        "date": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
        "commit": machine.commit(),
        "machine": machine.facts(),
        "settings": dict(settings, rounds=outcome.rounds, blocks=stats.BLOCKS,
                         estimator=stats.ESTIMATOR, stopped_because=outcome.stopped_because,
                         interrupted=outcome.interrupted, failed_runs=outcome.failed_runs,
                         checks=outcome.checks, seconds=round(outcome.seconds, 1)),
        "state": {"slow_factor": stats.SLOW_FACTOR, "fast_state_factor": stats.FAST_STATE,
                  "slow_share": sum(slow) / len(slow) if slow else 0.0,
                  "slow_blocks": max((r.slow_blocks for r in rows), default=0)},
        "reference": reference_key,
        "builds": {b.key: dict(b.info, layout_pads=[v["pad"] for v in b.variants] or [0],
                               means=outcome.means[b.key], runs=outcome.runs[b.key])
                   for b in measured},
        "summary": [dataclasses.asdict(row) for row in rows],
        "instructions": instructions,
        "skipped": skipped,
    }


def _finite(value):
    return None if isinstance(value, float) and not math.isfinite(value) else value


def clean(value):
    """NaN and infinities as null: JSON has no such numbers."""
    if isinstance(value, dict):
        return {k: clean(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [clean(v) for v in value]
    return _finite(value)


def save(doc, path):
    """Writes the document atomically: a failed save keeps the old file whole."""
    text = json.dumps(clean(doc), indent=1, allow_nan=False) + "\n"
    outputs.write_atomically(path, text)


def _need(condition, where, problem):
    if not condition:
        raise ResultsError(f"{where}: {problem}")


def _positive_number(value):
    return (isinstance(value, (int, float)) and not isinstance(value, bool)
            and math.isfinite(value) and value > 0)


def validate(doc, path="file"):
    """Raises ResultsError naming the first field that a comparison cannot use."""
    _need(isinstance(doc, dict), path, f"holds a JSON {type(doc).__name__}, not an object")
    version = doc.get("schema_version")
    _need(version in READABLE_VERSIONS, f"{path}: schema_version",
          f"{version!r}; this reads {' and '.join(map(str, READABLE_VERSIONS))}")
    builds = doc.get("builds")
    _need(isinstance(builds, dict) and builds, f"{path}: builds", "missing or empty")
    for key, build in builds.items():
        where = f"{path}: builds.{key}"
        _need(isinstance(build, dict), where, "not an object")
        means = build.get("means")
        _need(isinstance(means, dict), f"{where}.means", "missing or not an object")
        for workload in workloads.NAMES:
            values = means.get(workload)
            _need(isinstance(values, list), f"{where}.means.{workload}", "missing")
            _need(len(values) >= 2, f"{where}.means.{workload}",
                  f"{len(values)} runs; at least 2 are needed")
            _need(all(_positive_number(v) for v in values), f"{where}.means.{workload}",
                  "holds a time that is not a finite positive number")
        runs = build.get("runs")
        if runs is not None:
            _need(isinstance(runs, dict), f"{where}.runs", "not an object")
            for name in ("round", "layout"):
                column = runs.get(name)
                _need(isinstance(column, list) and len(column) == len(means[workloads.NAMES[0]])
                      and all(isinstance(v, int) and v >= 0 for v in column),
                      f"{where}.runs.{name}", "not one whole number of 0 or more per run")
    reference = doc.get("reference")
    _need(reference in builds, f"{path}: reference", f"{reference!r} is not among the builds")
    _need(isinstance(doc.get("summary", []), list), f"{path}: summary", "not a list")
    _need(isinstance(doc.get("instructions", {}), dict), f"{path}: instructions",
          "not an object")
    return doc


def load(path):
    """The saved document at `path`, validated; OSError or ResultsError otherwise."""
    with open(path) as f:
        try:
            doc = json.load(f)
        except json.JSONDecodeError as error:
            raise ResultsError(f"{path}: not JSON ({error})") from None
    return validate(doc, path)


def diff_rows(before, after):
    """Per workload and build present in both: AFTER / BEFORE with interval and verdict."""
    rows = []
    common = [k for k in after["builds"] if k in before["builds"]]
    for workload in workloads.NAMES:
        # Each side's figures over the blocks its own session spent in the fast state.
        keep = {side: stats.session_fast_blocks([series(doc, k, workload) for k in doc["builds"]])
                for side, doc in (("before", before), ("after", after))}
        for key in common:
            old, new = series(before, key, workload), series(after, key, workload)
            c = stats.unpaired(new, old, keep_after=keep["after"], keep_before=keep["before"])
            rows.append(DiffRow(workload, key, len(new.values),
                                stats.estimate(old, keep=keep["before"]),
                                stats.estimate(new, keep=keep["after"]), c.ratio, c.low, c.high,
                                c.p_value, c.verdict, stats.instability(new)))
    return rows


def unmatched(before, after):
    """Build keys found in only one of the two files."""
    return (sorted(set(before["builds"]) - set(after["builds"])),
            sorted(set(after["builds"]) - set(before["builds"])))
