#!/usr/bin/env python3
"""How often `history`'s change points are right on simulated histories of
100 sessions: false changes on flat ones whose sessions depend on the one
before (AR(1) 0.3 and 0.6), have heavy tails (t with 3 df) or whose machine
gets busier part way (a quiet to busy gap of -0.67 %, Add-Clear's); planted
3 % and 1.5 % steps found at their session, within one; and a step after two
sessions, which must read "cannot tell yet" until enough follow. The flat
and stepped histories of A/A sessions are drawn from the saved sessions of
bench/tests/data/aa_rows.json (tests/history_draws.py), each workload on its
own; the synthetic ones take Add-Clear's spread between those sessions.

    /usr/bin/python3 bench/history_targets.py [--histories N] [--seed S]
"""

import argparse
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from qlistcompare.figures import changepoints, steps  # noqa: E402
from tests import history_draws  # noqa: E402

GAP = math.log(1 - 0.0067)


def aa_logs():
    """{workload: [log ratio of each A/A session]}."""
    out = {}
    for rows in history_draws.aa_sessions():
        for row in rows:
            out.setdefault(row["workload"], []).append(math.log(row["ratio"]))
    return {name: np.asarray(values) for name, values in out.items()}


def ar1(rng, n, rho, sd, tails=None):
    e = (rng.standard_t(tails, n) / math.sqrt(tails / (tails - 2)) if tails
         else rng.standard_normal(n))
    out = np.empty(n)
    out[0] = e[0]
    for i in range(1, n):
        out[i] = rho * out[i - 1] + math.sqrt(1 - rho ** 2) * e[i]
    return out * sd


def busier(rng, n, rho, sd):
    x = ar1(rng, n, rho, sd)
    x[int(rng.integers(10, n - 9)):] += GAP
    return x


def false_rate(make, histories):
    return sum(bool(changepoints.change_points(make())) for _ in range(histories)) / histories


def found_rate(make, step, histories, rng, n=100):
    hits = 0
    for _ in range(histories):
        at = int(rng.integers(10, n - 9))
        x = make()
        x[at:] += math.log(1 + step)
        hits += any(abs(c.index - at) <= 1 for c in changepoints.change_points(x))
    return hits / histories


def early(rng, sd, step, histories, longest=40):
    """(share of histories never told "no change" before the step after two
    sessions is found, median sessions until found, share found by `longest`)."""
    honest, when = 0, []
    for _ in range(histories):
        x = ar1(rng, longest, 0.0, sd)
        x[2:] += math.log(1 + step)
        silent, found = False, None
        for n in range(3, longest + 1):
            changes = changepoints.change_points(x[:n])
            if any(c.index == 2 for c in changes):
                found = n
                break
            silent |= not changepoints.pending(x[:n], changes)
        honest += found is not None and not silent
        when.append(found)
    told = [w for w in when if w is not None]
    return honest / histories, float(np.median(told)) if told else None, len(told) / histories


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--histories", type=int, default=500)
    p.add_argument("--seed", type=int, default=2027)
    args = p.parse_args()
    rng = np.random.default_rng(args.seed)
    logs = aa_logs()
    sd = float(np.std(logs["Add-Clear"], ddof=1))
    h = args.histories
    print(f"{h} histories of 100 sessions each; Add-Clear's A/A spread {sd:.4f}; "
          f"level {steps.ALPHA}, smallest step {steps.SMALLEST} sd and {steps.SURE} se over it")
    flat = {"AR(1) 0.3": lambda: ar1(rng, 100, 0.3, sd),
            "AR(1) 0.6": lambda: ar1(rng, 100, 0.6, sd),
            "t, 3 df": lambda: ar1(rng, 100, 0.0, sd, tails=3),
            "quiet to busy -0.67 %": lambda: busier(rng, 100, 0.0, sd),
            "quiet to busy -0.67 %, AR(1) 0.3": lambda: busier(rng, 100, 0.3, sd),
            "quiet to busy -0.67 %, AR(1) 0.6": lambda: busier(rng, 100, 0.6, sd)}
    flat.update({f"A/A sessions, {name}": (lambda v=values: rng.choice(v, 100))
                 for name, values in sorted(logs.items())})
    for name, make in flat.items():
        print(f"false change points, {name}: {false_rate(make, h):.1%} (target <= 2 %)")
    stepped = {f"A/A sessions, {name}": (lambda v=values: rng.choice(v, 100))
               for name, values in sorted(logs.items())}
    stepped["AR(1) 0.3"] = lambda: ar1(rng, 100, 0.3, sd)
    for step, target in ((0.03, 95), (0.015, 80)):
        for name, make in stepped.items():
            print(f"{step:.1%} step found at its session (within one), {name}: "
                  f"{found_rate(make, step, h, rng):.1%} (target >= {target} %)")
    for step in (0.075, 0.03):
        honest, median, share = early(rng, sd, step, min(h, 200))
        print(f"{step:.1%} step after 2 sessions: found in {share:.0%} by 40 sessions, "
              f"median at {median} sessions; never \"no change point\" before: {honest:.0%}")


if __name__ == "__main__":
    main()
