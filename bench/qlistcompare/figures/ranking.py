"""The builds of one session ranked along their axes: per workload the
fastest, and where builds differ by compiler alone, the compilers fastest
first per group and the orders that flip between groups."""

import itertools

from ..model import axes, workloads
from . import stats


def build_axes(doc_builds):
    """{key: (group, compiler)}: what a build is besides its compiler (its
    values of axes.GROUP, in that order) and its compiler, from the saved
    builds."""
    out = {}
    for key, build in doc_builds.items():
        named = build.get("axes") or {}
        group = tuple(named.get(name) for name in axes.GROUP)
        out[key] = (group, named.get("compiler", axes.DEFAULT_COMPILER))
    return out


def ranking(rows, doc_builds):
    """Per workload: the fastest build by the estimate, and where builds differ
    by compiler alone, the compilers fastest first per group, each step marked
    decided where the two intervals of the ratio to the reference are apart;
    and the pairs of compilers decided one way in some groups and the other
    way in others."""
    grouped = build_axes(doc_builds)
    found = []
    for workload in workloads.NAMES:
        # A row its table withheld a verdict from takes no place in an order.
        mine = [r for r in rows if r.workload == workload and not withheld(r)]
        if not mine:
            continue
        # The A/A copy is the reference's program, no build of its own.
        own = [r for r in mine if not doc_builds[r.build].get("copy_of")] or mine
        fastest = min(own, key=lambda r: r.estimate)
        groups = compiler_groups(mine, doc_builds, grouped)
        ranked = {group: sorted(found_, key=lambda c: found_[c][0])
                  for group, found_ in groups.items() if len(found_) > 1}
        found.append({"workload": workload, "fastest": fastest.build,
                      "fastest_seconds": fastest.estimate,
                      "fastest_decided": decided_fastest(fastest, mine, doc_builds),
                      "compilers": [{"group": list(group), "order": order,
                                     "decided": [groups[group][a][2] < groups[group][b][1]
                                                 for a, b in zip(order, order[1:])]}
                                    for group, order in ranked.items()],
                      "flips": flips({g: groups[g] for g in ranked})})
    return found


def decided_fastest(fastest, rows, doc_builds):
    """Whether the intervals say the fastest by the estimate is the fastest:
    its interval of the ratio to the reference lies below every other
    build's (the reference's is 1 exactly). An A/A copy is the reference's
    program, never a build of its own to be fastest."""
    def span(row):
        if row.verdict == "reference":
            return 1.0, 1.0
        return (row.ci_low if row.ci_low is not None else row.ratio,
                row.ci_high if row.ci_high is not None else row.ratio)

    if doc_builds[fastest.build].get("copy_of") or None in span(fastest):
        return False
    others = [r for r in rows if r.build != fastest.build
              and not doc_builds[r.build].get("copy_of")]
    return bool(others) and all(span(fastest)[1] < span(r)[0] for r in others)


def withheld(row):
    return row.verdict not in stats.VERDICTS and row.verdict != "reference"


def compiler_groups(rows, doc_builds, grouped):
    """{group: {compiler: (ratio, low, high)}} of one workload's rows, the A/A
    copies left out; a ratio without an interval stands for both its ends."""
    groups = {}
    for row in rows:
        if doc_builds[row.build].get("copy_of"):
            continue
        group, compiler = grouped[row.build]
        low = row.ci_low if row.ci_low is not None else row.ratio
        high = row.ci_high if row.ci_high is not None else row.ratio
        groups.setdefault(group, {})[compiler] = (row.ratio, low, high)
    return groups


def flips(groups):
    """[{faster, slower, only_in}] for each pair of compilers that is decided
    (intervals apart) one way in some groups and the other way in others."""
    out = []
    names = sorted({c for found in groups.values() for c in found})
    for a, b in itertools.combinations(names, 2):
        def ahead(x, y):
            return [g for g, found in groups.items()
                    if x in found and y in found and found[x][2] < found[y][1]]

        a_first, b_first = ahead(a, b), ahead(b, a)
        if a_first and b_first:
            faster, slower, where = (a, b, a_first) if len(a_first) <= len(b_first) \
                else (b, a, b_first)
            out.append({"faster": faster, "slower": slower, "only_in": [list(g) for g in where]})
    return out
