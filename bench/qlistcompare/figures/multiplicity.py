"""One error rate for a whole table: its rows' verdicts judged together, so
that the chance of any false "faster" or "slower" among them stays at 5 %
(Holm's step-down over the rows' p values), however many rows it has. Each
row's own verdict is kept beside it; its 95 % interval is unchanged."""

import math

from scipy import stats as scipy_stats

from . import intervals, stats

ALPHA = 1 - stats.CONFIDENCE
# As a saved session's method records how its verdicts were judged.
HOLM = "holm"
CALLS = ("faster", "slower")


def p_from_interval(row):
    """The two-sided p value of ratio 1 that a row's 95 % t interval implies,
    as the interval is read (intervals.standard_error, its blocks less one
    degrees of freedom); None without one."""
    if not intervals.usable(row):
        return None
    t = abs(math.log(row["ratio"])) / intervals.standard_error(row)
    return float(2 * scipy_stats.t.sf(t, intervals.degrees_of_freedom(row)))


def holm(p_values, alpha=ALPHA):
    """Which of the p values Holm's step-down rejects at family-wise `alpha`."""
    order = sorted(range(len(p_values)), key=lambda i: p_values[i])
    rejected = [False] * len(p_values)
    for step, i in enumerate(order):
        if p_values[i] > alpha / (len(p_values) - step):
            break
        rejected[i] = True
    return rejected


def judged(row):
    return row.get("verdict") in stats.VERDICTS


def control(rows, p_of=p_from_interval, controls=()):
    """Judges a table's rows together (dicts or row objects): each row with a
    verdict keeps it as `row_verdict`, and a "faster" or "slower" that Holm
    does not reject over the table becomes "no significant difference".
    The rows of the A/A copies (builds in `controls`) check the method and
    are no findings: each keeps its own verdict, outside the family, so
    that it neither dilutes the real rows' power nor hides its own alarms.
    How many rows were judged together."""
    get = (lambda row: row) if rows and isinstance(rows[0], dict) else vars
    for row in rows:
        fields = get(row)
        if judged(fields) and fields.get("build") in controls:
            fields["row_verdict"] = fields["verdict"]
    mine = [row for row in rows if judged(get(row)) and get(row).get("build") not in controls]
    found = [p_of(get(row)) for row in mine]
    keep = holm([1.0 if p is None else p for p in found])
    for row, kept in zip(mine, keep):
        fields = get(row)
        fields["row_verdict"] = fields["verdict"]
        if fields["verdict"] in CALLS and not kept:
            fields["verdict"] = "no significant difference"
    return len(mine)
