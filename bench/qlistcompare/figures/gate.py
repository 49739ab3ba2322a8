"""A table's rows read against a threshold, and whether they trip a CI gate.
Pure: rows come in as saved (dicts), judged together (multiplicity.control).

A threshold t says which changes matter: a ratio past 1 + t (or below
1 / (1 + t)) is one. A row is a change that matters only where the table
calls it and its estimate is past t; it is "within" where its whole interval
lies inside [1 / (1 + t), 1 + t], which is what two one-sided tests of the
two bounds at its interval's confidence find; a call short of t is a change
that does not matter, and the rest are inconclusive. A ratio at a bound
exactly is not past it: "by more than t" is strict, and an interval whose end
lies on a bound is within.

A gate fails closed: it passes only where every row it reads has a verdict
and every session is whole. A row it trips on fails it whatever else was
found; short of one, a row without a verdict or a session cut short leaves
it unable to tell (`Finding`)."""

from dataclasses import dataclass, field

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


def undecided(rows, controls=(), reference=None):
    """The rows the gate reads that have no verdict: neither the reference's
    (which has none to give) nor the A/A copies'."""
    return [row for row in rows if row.get("build") not in controls
            and row.get("build") != reference and row.get("verdict") != "reference"
            and row.get("verdict") not in stats.VERDICTS]


def diff_reference(before, after):
    """The reference two diffed sessions share, whose rows are by time and have
    no verdict to give; None where they differ, every row then by time."""
    return after["reference"] if before["reference"] == after["reference"] else None


def why_undecided(row):
    """Why a row has no verdict, in a few words."""
    why = row.get("why_none")
    return f"{row.get('verdict')}: {why}" if why else str(row.get("verdict"))


def cut_short(doc):
    """What cut a saved session short of the rounds it planned, or None for
    a whole one (and for a file that does not say what it planned)."""
    settings = doc.get("settings") or {}
    if settings.get("interrupted"):
        return f"interrupted by {settings['interrupted']}"
    planned, rounds = settings.get("rounds_planned"), settings.get("rounds")
    if planned is not None and rounds is not None and rounds < planned:
        return settings.get("stopped_because") or f"{rounds} of {planned} rounds"
    return None


@dataclass
class Finding:
    """What a gate found: the rows it trips on, the rows it reads without a
    verdict, and {session's name: what cut it short}."""
    tripped: list
    undecided: list = field(default_factory=list)
    cut: dict = field(default_factory=dict)

    def fails(self):
        return bool(self.tripped)

    def cannot_tell(self):
        """Nothing trips it, and something could not be judged."""
        return not self.tripped and bool(self.undecided or self.cut)


def finding(rows, fail_on, threshold=None, controls=(), reference=None, sessions=None):
    """The gate `fail_on` over `rows`, of the saved `sessions` ({name: doc})."""
    cut = {name: why for name, why in ((n, cut_short(d)) for n, d in (sessions or {}).items())
           if why}
    return Finding(tripped(rows, fail_on, threshold, controls),
                   undecided(rows, controls, reference), cut)
