"""A table's rows read against a threshold, and whether they trip a CI gate.
Pure: rows come in as saved (dicts), judged together (multiplicity.control).

A threshold t says which changes matter: a ratio past 1 + t (or below
1 / (1 + t)) is one. A row is a change that matters only where the table
calls it and its estimate is past t; it is "within" where its whole interval
lies inside [1 / (1 + t), 1 + t], which is what two one-sided tests of the
two bounds at its interval's confidence find; a call short of t is a change
that does not matter, and the rest are inconclusive."""

from . import multiplicity, stats

# The saved values of a row's threshold verdict.
SLOWER_BEYOND = "slower by more"
FASTER_BEYOND = "faster by more"
WITHIN = "within"
SLOWER_SHORT = "slower by less"
FASTER_SHORT = "faster by less"
INCONCLUSIVE = "inconclusive"
THRESHOLD_VERDICTS = (SLOWER_BEYOND, FASTER_BEYOND, WITHIN, SLOWER_SHORT, FASTER_SHORT,
                      INCONCLUSIVE)
# --fail-on: which verdicts trip the gate, without a threshold and with one.
FAIL_ON = {"slower": ({"slower"}, {SLOWER_BEYOND}),
           "faster": ({"faster"}, {FASTER_BEYOND}),
           "changed": ({"slower", "faster"}, {SLOWER_BEYOND, FASTER_BEYOND})}


def threshold_verdict(row, threshold):
    """A judged row's verdict against `threshold` (a share: 0.02 is 2 %), from
    the table's verdict and the row's interval; None for a row with no
    verdict to read (the reference, no profile, too few quiet blocks)."""
    verdict = row.get("verdict")
    if verdict not in stats.VERDICTS or row.get("ratio") is None:
        return None
    high = 1 + threshold
    low = 1 / high
    if verdict == "slower" and row["ratio"] > high:
        return SLOWER_BEYOND
    if verdict == "faster" and row["ratio"] < low:
        return FASTER_BEYOND
    if row.get("ci_low") is not None and low <= row["ci_low"] and row["ci_high"] <= high:
        return WITHIN
    if verdict in multiplicity.CALLS:
        return SLOWER_SHORT if verdict == "slower" else FASTER_SHORT
    return INCONCLUSIVE


def mark(rows, threshold):
    """Gives every row its `threshold_verdict` (rows as dicts); nothing
    without a threshold, so that files saved without one are as before."""
    if threshold is None:
        return
    for row in rows:
        row["threshold_verdict"] = threshold_verdict(row, threshold)


def tripped(rows, fail_on, threshold=None, controls=()):
    """The rows that trip the gate `fail_on` ("slower", "faster" or
    "changed"), read with `threshold` where one was given (`mark` first).
    The A/A copies' rows (`controls`) never do: they check the method."""
    plain, beyond = FAIL_ON[fail_on]
    if threshold is None:
        return [row for row in rows if row.get("build") not in controls
                and row.get("verdict") in plain]
    return [row for row in rows if row.get("build") not in controls
            and threshold_verdict(row, threshold) in beyond]
