"""The texts of `history`: each series as a table of its sessions with its
change points marked between the lines, then each change point with its
size, the commits either side and the bisection between them; and the
machines side by side. The page (--html) is history_page's."""

import shlex

from ..figures import history as figures
from ..figures import steps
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


def change_line(change, moved=False):
    what = "the machine moved" if moved else "change"
    return (f"  ---- {what}: ×{change.size:.3f} ({change.low:.3f}–{change.high:.3f}), "
            f"p = {change.p_value:.2g} ----")


def moved_of(one, change):
    return figures.machine_moved(one, change)


def pending_line(one):
    """A series that cannot tell yet: how many more sessions it needs."""
    return (f"  cannot tell yet: {one.pending} more session{'s' if one.pending != 1 else ''} "
            "needed to tell whether the newest sessions moved")


def no_change_line(one):
    return pending_line(one) if one.pending else "  no change point"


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
            lines.append(change_line(starts[i], moved_of(one, starts[i])))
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
        moved = moved_of(one, change)
        lines.append(f"  {'the machine moved' if moved else 'change'} at session "
                     f"{change.index + 1} of {len(one.points)} "
                     f"({safe(after.date[:10])}): ×{change.size:.3f}, 95 % interval "
                     f"{change.low:.3f}–{change.high:.3f}, p = {change.p_value:.2g} "
                     f"({change.before} sessions before, {change.after} after)")
        if moved:
            lines.append("    the same programs ran on both sides: not a change of the code")
            continue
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
            if one.pending:
                lines.append(pending_line(one))
        else:
            lines.append(no_change_line(one))
        blocks.append("\n".join(lines))
    return "\n\n".join(blocks) + "\n"


def series_changes(all_series, here=None, apart=None):
    """The change points of each series alone (below the machines side by side)."""
    blocks = []
    for one in all_series:
        lines = change_lines(one, (apart or {}).get((one.machine, one.workload)))
        if lines and one.pending:
            lines.append(pending_line(one))
        blocks.append("\n".join([heading(one, here)] + (lines or [no_change_line(one)])))
    return "\n\n".join(blocks) + "\n"


def new_change_lines(new, waiting=()):
    """--fail-on-new-change: [(Series, ChangePoint, machine moved)] the newest
    session made appear, and the series that cannot tell yet."""
    code = [(one, change) for one, change, moved in new if not moved]
    lines = []
    if code:
        lines.append(f"New change{'s' if len(code) > 1 else ''} of the code: the newest session "
                     f"makes {'them' if len(code) > 1 else 'it'} appear (exit status 3)")
    for one, change, moved in new:
        first = one.points[change.index]
        lines.append(f"  {safe(one.workload)}, machine {safe(str(one.machine))}: "
                     f"×{change.size:.3f} from {short(first.commit)} "
                     f"({safe(first.date[:10])})"
                     + (": the machine moved, the same programs on both sides" if moved else ""))
    if waiting:
        lines.append(f"Cannot tell yet{' (exit status 4)' if not code else ''}:")
        lines += [f"  {safe(one.workload)}, machine {safe(str(one.machine))}: {one.pending} "
                  f"more session{'s' if one.pending != 1 else ''} needed" for one in waiting]
    if not lines or not (code or waiting):
        lines.insert(0, "No new change of the code: the newest session makes none appear.")
    return "\n".join(lines) + "\n"


def method_lines():
    return (f"Change points: e-divisive means on the log ratios finds where to split; a "
            f"split is kept where its step's t, against the series' own between-session "
            f"spread (at least the store's) widened for serially dependent sessions, has "
            f"p <= {steps.ALPHA} over every split of a part with no change, and the step is "
            f"at least {steps.SMALLEST} between-session standard deviations once "
            f"{steps.SURE} standard errors are taken off it; at least {steps.MIN_SIZE} "
            f"sessions either side, and {steps.FEWEST} in a series before it is judged. A "
            f"step whose sides ran the same programs is the machine moving. Sizes: the "
            f"geometric mean after over before, with a 95 % interval.\n")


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
