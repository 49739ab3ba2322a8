#!/usr/bin/env python3
"""What judging a table's verdicts together (Holm, figures/multiplicity.py)
buys and costs, by simulation with the comparison's own functions: of tables
of builds that all run the same code, the share with any false "faster" or
"slower", judged row by row and together; and how often a real change on one
row is still found, by its size.

Rows share the reference's noise, as a session's rows do. The noise is that
of the saved compiler matrix (docs/data/compilers.json): a row's standard
error of ln(ratio) of about 1.0 % over 10 quiet blocks.

    /usr/bin/python3 bench/table_error_rate.py [--tables N]

With saved sessions that ran the A/A control (`--planted SIZE SESSION...`),
the noise is theirs instead: each session's A/A rows stand for a revision
of the reference's code, SIZE slower on one workload (its ratio and
interval moved by that factor) and the same on the others, and the
revision's rows are judged together as a session of the two builds judges
them; how often the change is found, and how often the others stay "no
significant difference".

With `--gate THRESHOLD SESSION...`, how often `--fail-on slower
--threshold THRESHOLD` fails a job on such revisions: the same code, a
revision slower by half the threshold on one workload, and by twice it; and
the same without --threshold.
"""

import argparse
import json
import math
import os
import sys

import numpy as np
from scipy import stats as scipy_stats

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from qlistcompare.figures import gate, intervals, multiplicity, stats  # noqa: E402

BLOCKS = 10
# A block's sd of ln(time) such that a ratio's standard error is about 1 %.
BLOCK_SD = 0.01 * math.sqrt(BLOCKS) / math.sqrt(2)


def table(rng, count, change=0.0):
    """A table's rows: `count` builds against the reference, the first of them
    `change` slower (as ln ratio), the rest the same code."""
    reference = rng.normal(0, BLOCK_SD, BLOCKS)
    logs = rng.normal(0, BLOCK_SD, (count, BLOCKS)) - reference
    logs[0] += change
    t = scipy_stats.t.ppf(0.5 + stats.CONFIDENCE / 2, BLOCKS - 1)
    means = logs.mean(axis=1)
    halves = t * logs.std(axis=1, ddof=1) / math.sqrt(BLOCKS)
    return [{"ratio": math.exp(m), "ci_low": math.exp(m - h), "ci_high": math.exp(m + h),
             "blocks": BLOCKS, "verdict": stats.verdict(math.exp(m - h), math.exp(m + h))}
            for m, h in zip(means, halves)]


def calls(rows, first_only=False):
    found = [r["verdict"] in multiplicity.CALLS for r in rows]
    return found[0] if first_only else any(found)


def control_rows(path):
    """A saved session's A/A rows that have an interval."""
    with open(path) as f:
        doc = json.load(f)
    controls = intervals.control_keys(doc)
    return [r for r in doc["summary"] if r["build"] in controls and intervals.usable(r)]


def revision(rows, changed, size):
    """A session's A/A rows as a revision's table, `size` slower (as a share)
    on the row `changed` (None: on none), judged together."""
    table = [dict(r, ratio=r["ratio"] * (1 + size), ci_low=r["ci_low"] * (1 + size),
                  ci_high=r["ci_high"] * (1 + size)) if n == changed else dict(r)
             for n, r in enumerate(rows)]
    for row in table:
        row["verdict"] = stats.verdict(row["ci_low"], row["ci_high"])
    multiplicity.control(table)
    return table


def gate_failures(paths, size, threshold):
    """How often `--fail-on slower` fails on revisions `size` slower on one
    workload in turn (size 0: each session's A/A rows once, as they are):
    (fails with `threshold`, fails without one, tables)."""
    with_threshold = without = tables = 0
    for path in paths:
        rows = control_rows(path)
        for changed in range(len(rows)) if size else [None]:
            table = revision(rows, changed, size)
            with_threshold += bool(gate.tripped(table, "slower", threshold))
            without += bool(gate.tripped(table, "slower"))
            tables += 1
    return with_threshold, without, tables


def planted(paths, size):
    """Of saved sessions' A/A rows, each session's a revision `size` slower
    (as a share) on one workload in turn: (found, tables, others quiet,
    others)."""
    found = tables = quiet = others = 0
    for path in paths:
        rows = control_rows(path)
        for changed in range(len(rows)):
            table = revision(rows, changed, size)
            found += table[changed]["verdict"] == "slower"
            tables += 1
            rest = [r for n, r in enumerate(table) if n != changed]
            quiet += sum(r["verdict"] == "no significant difference" for r in rest)
            others += len(rest)
    return found, tables, quiet, others


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--tables", type=int, default=2000)
    p.add_argument("--planted", nargs="+", metavar=("SIZE", "SESSION"),
                   help="a change of SIZE (0.03: 3 %%) planted on saved sessions' A/A rows")
    p.add_argument("--gate", nargs="+", metavar=("THRESHOLD", "SESSION"),
                   help="how often --fail-on slower --threshold THRESHOLD (0.02: 2 %%) fails "
                   "on saved sessions' A/A rows, at no change, half the threshold and twice it")
    args = p.parse_args(argv)
    if args.gate:
        threshold, paths = float(args.gate[0]), args.gate[1:]
        found = {size: gate_failures(paths, size, threshold)
                 for size in (0.0, threshold / 2, threshold * 2)}
        said = "; ".join(
            f"{'no change' if size == 0 else f'{size * 100:g}% slower on one workload'}: "
            f"fails in {fails} of {tables} ({fails / tables:.0%}), without --threshold "
            f"{plain} ({plain / tables:.0%})" for size, (fails, plain, tables) in found.items())
        print(f"--fail-on slower --threshold {threshold * 100:g}%, on the A/A rows of {len(paths)} "
              f"sessions: {said}.")
        return
    if args.planted:
        size, paths = float(args.planted[0]), args.planted[1:]
        found, tables, quiet, others = planted(paths, size)
        print(f"A revision {size:.0%} slower on one workload, on the A/A rows of "
              f"{len(paths)} sessions: found in {found} of {tables} ({found / tables:.0%}); "
              f"the others 'no significant difference' in {quiet} of {others} "
              f"({quiet / others:.0%}).")
        return
    rng = np.random.default_rng(5)
    print(f"Tables with any false call, of {args.tables} (all builds the same code):")
    for count in (3, 6, 15, 45):
        own = together = 0
        for _ in range(args.tables):
            rows = table(rng, count)
            own += calls(rows)
            multiplicity.control(rows)
            together += calls(rows)
        print(f"  {count:2d} rows: row by row {own / args.tables:5.1%}, "
              f"judged together {together / args.tables:5.1%}")
    print("A real change on one row, found (its table's other rows the same code):")
    for count in (6, 45):
        for change in (0.02, 0.03, 0.04, 0.06):
            own = together = 0
            for _ in range(args.tables):
                rows = table(rng, count, math.log(1 + change))
                own += calls(rows, first_only=True)
                multiplicity.control(rows)
                together += calls(rows, first_only=True)
            print(f"  {count:2d} rows, {change:.0%} slower: row by row {own / args.tables:5.1%}, "
                  f"judged together {together / args.tables:5.1%}")


if __name__ == "__main__":
    main()
