"""The texts of `history`: each series as a table of its sessions with its
change points marked between the lines, then each change point with its
size, the commits either side and the bisection between them; and the
machines side by side. The page (--html) is history_page's."""

import shlex

from ..figures import changepoints
from ..processes.commits import is_commit
from .columns import WORDS
from .safe import printable as safe

SHORT = 8  # hex digits of a commit as the table shows it


def short(commit):
    return safe(commit[:SHORT]) if commit else "?"


def ratio_text(point):
    return f"{point.ratio:.3f}"


def interval_text(point):
    if point.low is None or point.high is None:
        return "-"
    return f"{point.low:.3f}–{point.high:.3f}"


def verdict_text(point):
    return WORDS.get(point.verdict, point.verdict) if point.verdict else "-"


def change_line(change):
    return (f"  ---- change: ×{change.size:.3f} ({change.low:.3f}–{change.high:.3f}), "
            f"p = {change.p_value:.2g} ----")


def pair_line(build, reference, sessions, chosen):
    said = f"{safe(build)} against {safe(reference)}"
    return (f"{said}: the pair with the most sessions of the machine ({sessions})" if chosen
            else said)


def heading(one, here=None):
    mark = " (this machine)" if here and one.machine == here else ""
    return (f"{safe(one.workload)}, machine {safe(str(one.machine))}{mark}: "
            f"{len(one.points)} session{'s' if len(one.points) != 1 else ''}")


def table(one):
    """The series' lines, a change point's line before the first session after it."""
    starts = {change.index: change for change in one.changes}
    lines = [f"  {'date':<10}  {'commit':<{SHORT}}  {'ratio':>6}  {'95 % interval':<13}  verdict"]
    for i, point in enumerate(one.points):
        if i in starts:
            lines.append(change_line(starts[i]))
        lines.append(f"  {safe(point.date[:10]):<10}  {short(point.commit):<{SHORT}}  "
                     f"{ratio_text(point):>6}  {interval_text(point):<13}  "
                     f"{verdict_text(point)}")
    return lines


def bisect_line(one, change, apart):
    """The command that bisects between the commits either side, or None
    where they are the same commit or one apart (`apart`: their distance, None
    where it is not known)."""
    before, after = one.points[change.index - 1].commit, one.points[change.index].commit
    if not is_commit(before) or not is_commit(after) or before == after or apart == 1:
        return None
    key = one.build.split("@", 1)[0]
    # A command to paste: each stored text quoted for the shell.
    where = "--qt-source FOLDER" if one.qt_source else f"--builds {safe(shlex.quote(key))}"
    return (f"compare.py bisect {shlex.quote(before[:SHORT])} {shlex.quote(after[:SHORT])} "
            f"{where}")


def change_lines(one, apart=None):
    """Each change point of a series: its size, the commits either side, the
    bisection; `apart` {change's index: commits between, or None}."""
    lines = []
    for change in one.changes:
        before, after = one.points[change.index - 1], one.points[change.index]
        lines.append(f"  change at session {change.index + 1} of {len(one.points)} "
                     f"({safe(after.date[:10])}): ×{change.size:.3f}, 95 % interval "
                     f"{change.low:.3f}–{change.high:.3f}, p = {change.p_value:.2g} "
                     f"({change.before} sessions before, {change.after} after)")
        lines.append(f"    last before: {short(before.commit)} ({safe(before.date[:10])}); "
                     f"first after: {short(after.commit)} ({safe(after.date[:10])})")
        bisect = bisect_line(one, change, (apart or {}).get(change.index))
        if bisect:
            lines.append(f"    bisect: {bisect}")
    return lines


def series_report(all_series, here=None, apart=None):
    """The report of each series; `apart` {(machine, workload): {index: commits
    between}}."""
    blocks = []
    for one in all_series:
        lines = [heading(one, here)] + table(one)
        if one.changes:
            lines += ["", f"  {len(one.changes)} change point"
                      f"{'s' if len(one.changes) != 1 else ''}:"]
            lines += change_lines(one, (apart or {}).get((one.machine, one.workload)))
        else:
            lines.append("  no change point")
        blocks.append("\n".join(lines))
    return "\n\n".join(blocks) + "\n"


def series_changes(all_series, here=None, apart=None):
    """The change points of each series alone (below the machines side by side)."""
    blocks = []
    for one in all_series:
        lines = change_lines(one, (apart or {}).get((one.machine, one.workload)))
        blocks.append("\n".join([heading(one, here)] + (lines or ["  no change point"])))
    return "\n\n".join(blocks) + "\n"


def new_change_lines(new):
    """--fail-on-new-change: [(Series, ChangePoint)] the newest session made appear."""
    if not new:
        return "No new change: the newest session makes no change point appear.\n"
    lines = [f"New change{'s' if len(new) > 1 else ''}: the newest session makes "
             f"{'them' if len(new) > 1 else 'it'} appear (exit status 3)"]
    for one, change in new:
        first = one.points[change.index]
        lines.append(f"  {safe(one.workload)}, machine {safe(str(one.machine))}: "
                     f"×{change.size:.3f} from {short(first.commit)} "
                     f"({safe(first.date[:10])})")
    return "\n".join(lines) + "\n"


def method_lines():
    return (f"Change points: e-divisive means on the log ratios, each split kept where a "
            f"permutation test (at most {changepoints.PERMUTATIONS} permutations, stopped once "
            f"it cannot be significant) gives p <= {changepoints.ALPHA}, the false-change rate "
            f"of a whole series; at least {changepoints.MIN_SIZE} sessions either side. Sizes: "
            f"the geometric mean after over before, with Welch's t interval.\n")


def machines_report(grouped, here=None):
    """The machines side by side (figures.history.side_by_side): a column per
    machine, each session in its own."""
    blocks = []
    width = 24
    for workload, (machines, lines) in grouped.items():
        names = [safe(str(m)) + ("*" if m == here else "") for m in machines]
        out = [safe(workload), f"  {'date':<10}  {'commit':<{SHORT}}  "
               + "  ".join(f"{name:<{width}}" for name in names).rstrip()]
        for machine, point in lines:
            cells = [f"{ratio_text(point)} {interval_text(point)}" if m == machine else ""
                     for m in machines]
            out.append((f"  {safe(point.date[:10]):<10}  {short(point.commit):<{SHORT}}  "
                        + "  ".join(f"{c:<{width}}" for c in cells)).rstrip())
        blocks.append("\n".join(out))
    foot = "\n\n(* this machine)" if here in {m for ms, _ in grouped.values() for m in ms} else ""
    return "\n\n".join(blocks) + foot + "\n"
