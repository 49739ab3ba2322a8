"""Where two builds' instructions differ on one workload, function by
function, and whether a time difference follows its instructions."""

import math
import re
from dataclasses import dataclass, field

from ..model import workloads

# Instructions within this share of each other count as the same.
SAME_INSTRUCTIONS = 0.001
# A workload whose own function holds this share of its instructions has had
# everything inlined into it, as link-time optimisation does.
INLINED_SHARE = 0.95
# How many functions "the top" names.
TOP = 3
# A time change within this factor of the instructions' change (on the log
# scale) is of a similar size.
SIMILAR = 2.0
MISSES = {"D1": ("D1mr", "D1mw"), "LL": ("DLmr", "DLmw")}
# A compiler's clones of one function ("f [clone .isra.0]") are one function
# to a reader: matched, and added up, without the suffix.
CLONE = re.compile(r" \[clone [^\]]*\]")


def matched_name(name):
    return CLONE.sub("", name)


# The integer types whose width is the architecture's (ptrdiff_t, qsizetype,
# size_t): one function compiled for x86-64 and for i386 differs by them alone.
WIDTHS = re.compile(r"\b(?:long long|long|int)\b")


def across_widths(before, after):
    """`after` ({name: costs}) with each function the before build lacks
    named as `before`'s, where the two names differ by integer widths alone
    and no other function left on either side reads so; and {before's name:
    after's} of those renamed."""
    def keyed(names):
        keys = {}
        for name in names:
            keys.setdefault(WIDTHS.sub("int", name), []).append(name)
        return {key: found[0] for key, found in keys.items() if len(found) == 1}

    alone_before = keyed(set(before) - set(after))
    alone_after = keyed(set(after) - set(before))
    renamed = {alone_before[key]: name for key, name in alone_after.items()
               if key in alone_before}
    theirs = {name: mine for mine, name in renamed.items()}
    return {theirs.get(name, name): costs for name, costs in after.items()}, renamed


@dataclass
class Part:
    """One function's part in the difference, per repetition."""
    name: str
    before: float  # own instructions; None where the before build has no such function
    after: float
    delta: float
    # Its change over all the functions' changes added up as sizes, signed: a
    # function whose work moved into another counts on both sides. None where
    # the instructions are the same.
    share: float
    misses: dict  # "D1"/"LL" -> the change of its own data misses
    after_name: str = None  # the after build's name of it, where the widths differ


@dataclass
class Explanation:
    workload: str
    before: float  # instructions per repetition
    after: float
    parts: list = field(default_factory=list)  # biggest change first
    misses: dict = field(default_factory=dict)  # the workload's, as in Part
    inlined: tuple = (False, False)  # before, after

    @property
    def delta(self):
        return self.after - self.before

    @property
    def ratio(self):
        return self.after / self.before

    @property
    def same(self):
        return abs(self.ratio - 1) <= SAME_INSTRUCTIONS

    def top_matched(self):
        """The function both builds have that changed most, or None."""
        return next((p.name for p in self.parts
                     if p.before is not None and p.after is not None), None)

    def after_name(self, name):
        """The after build's name of the function `name` names."""
        return next((p.after_name for p in self.parts if p.name == name and p.after_name), name)

    def top_share(self, top=TOP):
        """The share of all the functions' change its `top` biggest parts
        make, or None."""
        shares = [p.share for p in self.parts[:top]]
        return None if self.same or None in shares else sum(map(abs, shares))


def has_functions(entry, workload):
    return bool(entry and (entry.get("functions") or {}).get(workload))


def per_function(entry, workload):
    """{matched name: per repetition {event: own count}} of a saved build's
    instruction entry."""
    reps = entry.get("repetitions") or workloads.REPETITIONS
    out = {}
    for row in entry["functions"][workload]:
        own = out.setdefault(matched_name(row["name"]), {})
        for event, value in row["own"].items():
            own[event] = own.get(event, 0) + value / reps
    return out


def inlined(entry, workload):
    """Whether everything a build runs of a workload was inlined into the
    workload's own function."""
    rows = (entry.get("functions") or {}).get(workload) or []
    total = sum(row["own"]["Ir"] for row in rows)
    prefix = workloads.FUNCTIONS[workload] + "("
    mine = sum(row["own"]["Ir"] for row in rows if row["name"].startswith(prefix))
    return bool(total) and mine >= INLINED_SHARE * total


def miss_change(before, after):
    return {relation: sum((after or {}).get(e, 0) - (before or {}).get(e, 0) for e in events)
            for relation, events in MISSES.items()}


def explain(before_entry, after_entry, workload):
    """The Explanation of `workload` between two saved builds' instruction
    entries that both hold its functions. Functions are matched by name, or
    across architectures by their names but for integer widths: one that the
    other build lacks stands alone on its side."""
    before, after = per_function(before_entry, workload), per_function(after_entry, workload)
    after, renamed = across_widths(before, after)
    total_before = sum(costs.get("Ir", 0) for costs in before.values())
    total_after = sum(costs.get("Ir", 0) for costs in after.values())
    shared = abs(total_after - total_before) > SAME_INSTRUCTIONS * total_before
    parts = []
    for name in set(before) | set(after):
        b, a = before.get(name), after.get(name)
        delta = (a or {}).get("Ir", 0) - (b or {}).get("Ir", 0)
        if delta:
            parts.append(Part(name, b and b.get("Ir", 0), a and a.get("Ir", 0), delta, None,
                              miss_change(b, a), renamed.get(name)))
    gross = sum(abs(p.delta) for p in parts)
    for part in parts:
        part.share = part.delta / gross if shared else None
    parts.sort(key=lambda p: (-abs(p.delta), p.name))
    totals = [{e: sum(c.get(e, 0) for c in side.values()) for e in ("D1mr", "D1mw", "DLmr", "DLmw")}
              for side in (before, after)]
    return Explanation(workload, total_before, total_after, parts, miss_change(*totals),
                       (inlined(before_entry, workload), inlined(after_entry, workload)))


@dataclass
class Against:
    """How a time ratio stands to the instruction ratio of the same pair."""
    relation: str  # "layout", "follows", "more", "less", "against"
    time: float  # the time ratio
    instructions: float  # the instruction ratio
    placement_spread: float = None  # the build's own, as a share


def against(time_ratio, instruction_ratio, placement_spread=None):
    """The Against of a time ratio with a verdict and its instruction ratio."""
    t, i = math.log(time_ratio), math.log(instruction_ratio)
    if abs(instruction_ratio - 1) <= SAME_INSTRUCTIONS:
        relation = "layout"
    elif t * i < 0:
        relation = "against"
    elif abs(t) > SIMILAR * abs(i):
        relation = "more"
    elif abs(t) * SIMILAR < abs(i):
        relation = "less"
    else:
        relation = "follows"
    return Against(relation, time_ratio, instruction_ratio, placement_spread)


def instructions_of(entry, workload):
    counts = (entry or {}).get("counts")
    return counts[workload]["Ir"] if counts and workload in counts else None


def instruction_ratio(entry, base, workload):
    """The instructions of one saved instruction entry over another's on a
    workload (a build's over the reference's, or after over before); None
    where either was not counted."""
    mine, theirs = instructions_of(entry, workload), instructions_of(base, workload)
    return mine / theirs if mine and theirs else None


@dataclass
class Finding:
    """What the instructions say of one row with a verdict."""
    row: dict
    against: Against
    explanation: Explanation = None  # where both builds saved their functions
    entries: tuple = None  # the two builds' saved instruction entries, before and after


def finding(row, before_entry, after_entry, stand_in=None):
    """The Finding of a row (saved form) whose time ratio compares the build
    of `after_entry` with that of `before_entry`, or None where one of them
    was not counted. `stand_in` is the instruction ratio where the row's
    ratio is not theirs alone (a diff's ratio of ratios)."""
    workload = row["workload"]
    if row.get("verdict") not in ("faster", "slower") or not row.get("ratio"):
        return None
    ratio = instruction_ratio(after_entry, before_entry, workload) if stand_in is None \
        else stand_in
    if ratio is None:
        return None
    found = Finding(row, against(row["ratio"], ratio, row.get("placement_spread")),
                    entries=(before_entry, after_entry))
    if has_functions(before_entry, workload) and has_functions(after_entry, workload):
        found.explanation = explain(before_entry, after_entry, workload)
    return found


def session_findings(doc):
    """The Findings of a session's rows with a verdict, each build against the
    reference."""
    instructions = doc.get("instructions", {})
    reference = instructions.get(doc["reference"])
    found = (finding(row, reference, instructions.get(row["build"]))
             for row in doc["summary"] if row["build"] != doc["reference"])
    return [f for f in found if f]


def diff_findings(rows, before, after):
    """The Findings of a diff's rows with a verdict: each build's counts in the
    later session against the earlier's."""
    out = []
    b_all, a_all = before.get("instructions", {}), after.get("instructions", {})
    for row in rows:
        b, a = b_all.get(row["build"]), a_all.get(row["build"])
        ratio = None
        if row.get("compared") == "ratio":
            old = instruction_ratio(b, b_all.get(before["reference"]), row["workload"])
            new = instruction_ratio(a, a_all.get(after["reference"]), row["workload"])
            if old is None or new is None:
                continue
            ratio = new / old
        found = finding(row, b, a, ratio)
        if found:
            out.append(found)
    return out
