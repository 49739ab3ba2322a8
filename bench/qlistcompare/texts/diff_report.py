"""The text of a diff of two saved files: what After/before is of each build,
what its interval covers, the table of changes and that of instructions;
the rows come in as computed, text goes out."""

import math

from ..figures import changes
from ..figures import explanation as explanation_figures
from ..figures import stats, warning_table
from ..figures.intervals import control_keys
from ..files import provenance
from ..model import fields, workloads
from . import columns, estimators, explanation, headline, safe, summary
from .calibration_report import profile_text
from .columns import per_repetition, percent, table
from .report import coverage_text, ran_slower


def ratio(row):
    return "-" if row["ratio"] is None or math.isnan(row["ratio"]) else f"{row['ratio']:.3f}"


def diff_table(rows, labels, shorts):
    f = fields.BY_NAME["diff"]
    return columns.render([
        columns.of_field(f["workload"]), columns.build(labels),
        columns.of_field(f["before"], f"Before {shorts[0]} µs"),
        columns.of_field(f["estimate"], f"After {shorts[1]} µs"),
        columns.Column("After/before", ratio, right=True), columns.INTERVAL, columns.VERDICT,
        columns.WARNINGS,
    ], rows)


def instruction_diff_table(before, after, order, labels):
    rows = []
    for workload in workloads.NAMES:
        for key in order:
            ratio = explanation_figures.instruction_ratio(after.get(key), before.get(key),
                                                          workload)
            if ratio is not None:
                rows.append([workload, labels.get(key, key),
                             per_repetition(before[key]["counts"][workload]["Ir"]),
                             per_repetition(after[key]["counts"][workload]["Ir"]),
                             f"{ratio:.4f}"])
    header = ["Workload", "Build", "Before", "After", "After/before"]
    return table(header, rows, [False, False, True, True, True]) if rows else ""


def diff_change(before, after, labels):
    """What After/before is of each build."""
    reference = labels.get(after["reference"], after["reference"])
    if before["reference"] == after["reference"]:
        return (f"After/before: of every build but {reference} its ratio to {reference}, "
                f"after over before; of {reference} its time.")
    return ("After/before: of every build its time (the files have different reference "
            f"builds: {labels.get(before['reference'], before['reference'])} and "
            f"{reference}).")


def diff_interval(coverage, rows, labels):
    """What the interval covers, and where verdicts come from."""
    if not coverage.covered:
        return [f"Interval: the {percent(stats.CONFIDENCE)} t interval within each session "
                "only, which leaves out how far the machine moves between sessions: no "
                f"verdict, since {coverage_text(coverage)}."]
    profile = coverage.profile
    lines = [f"Interval: the {percent(stats.CONFIDENCE)} t interval within each session plus "
             f"this machine's between-session variance, {learnt(profile)}; faster or slower "
             f"where it excludes 1. Calibration: {profile_text(profile)}."]
    largest = sorted({labels.get(r["build"], r["build"]) for r in rows
                      if r["calibrated"] == "largest"})
    if largest:
        lines.append("Not in the profile, so given the largest between-session variance of "
                     "its workload there: " + ", ".join(largest) + ".")
    bare = sorted({f"{r['workload']} {labels.get(r['build'], r['build'])}" for r in rows
                   if r["calibrated"] is None and r["ci_low"] is not None})
    if bare:
        lines.append("No between-session variance in the profile, so no verdict: "
                     + ", ".join(bare) + ".")
    return lines + by_time(rows, labels)


def learnt(profile):
    """Where the between-session variance comes from, in a few words."""
    if profile.get("source") == "store":
        return f"learnt from {profile['sessions']} sessions in the store"
    return f"calibrated on {profile['date']} over {profile['sessions']} sessions"


def short_interval(coverage, rows, labels):
    """What the intervals cover, in a line or two; the rest with --verbose."""
    if not coverage.covered:
        return [f"No verdicts: {coverage_text(coverage)}. The intervals are each session's "
                "own, which leave out how far the machine moves between sessions."]
    profile = coverage.profile
    lines = [f"Interval: each session's own plus how far this machine moves between "
             f"sessions, {learnt(profile)} (--verbose tells how it holds)."]
    bare = sorted({f"{r['workload']} {labels.get(r['build'], r['build'])}" for r in rows
                   if r["calibrated"] is None and r["ci_low"] is not None})
    if bare:
        lines.append("Not in the calibration, so no verdict: " + ", ".join(bare) + ".")
    return lines + by_time(rows, labels)


def by_time(rows, labels):
    """Why the changes of a time have no verdict where a profile gives the others one."""
    builds = sorted({labels.get(r["build"], r["build"]) for r in rows
                     if r.get("compared") == "time" and r["ci_low"] is not None})
    if not builds:
        return []
    return [f"By time, so no verdict: {', '.join(builds)}; a time moves with the machine's "
            "load between sessions as far as a change of the code. Time the builds side by "
            "side in one session (--revs HEAD~1,worktree) for a ratio that does not."]


def other_state_lines(rows):
    """Why changes of ratio that the profile covers got no verdict: the two
    sessions ran at machine states its sessions did not both see."""
    found = sorted({r["workload"] for r in rows if r.get("why_none") == changes.OTHER_STATES})
    if not found:
        return []
    return [f"No verdict on {', '.join(found)}: {changes.OTHER_STATES} (not both in the range "
            "this machine's profile saw), and a ratio can move between states. Time both "
            "builds in one session for a ratio that does not (--revs HEAD~1,worktree, or "
            "--builds with both)."]


def diff_estimator(before, after):
    old, new = estimators.sentence(before), estimators.sentence(after)
    if old == new:
        return f"the {old}"
    return f"BEFORE the {old}, AFTER the {new}"


def diff_report(paths, before, after, rows, labels, coverage, slower=None, verbose=False,
                threshold=None):
    """The answer first (a line per workload and build, what the verdicts
    mean together), the table, its warnings said once, what the files and
    intervals are, the instructions and how the times follow them."""
    paths, before, after, rows, labels, coverage, slower = safe.printable_all(
        (paths, before, after, rows, labels, coverage, slower))
    lines = interrupted_lines(before, after)
    same = before["reference"] == after["reference"]
    found = headline.diff_lines(rows, labels, after["reference"] if same else None)
    if found:
        lines += found + headline.error_rate_lines(rows, control_keys(after))
        if threshold is not None:
            lines += summary.threshold_line(rows, threshold, control_keys(after))
        lines += headline.caught_lines(rows) + other_state_lines(rows)
    lines += ["", headline.diff_table(rows, labels, threshold)]
    below = headline.warning_lines(rows)
    if below:
        lines += [""] + below
    # Not wrapped: a path is no place for a line break.
    lines += ["", f"AFTER ({paths[1]}, {after.get('date')}, commit {after.get('commit')}) over "
              f"BEFORE ({paths[0]}, {before.get('date')}, commit {before.get('commit')})."]
    if verbose:
        lines.append(f"Estimate: {diff_estimator(before, after)}. "
                     + diff_change(before, after, labels))
        lines += diff_interval(coverage, rows, labels)
    else:
        lines.append(diff_change(before, after, labels))
        lines += short_interval(coverage, rows, labels)
    lines += slower_lines(before, after, labels, slower)
    lines += provenance_lines(before, after, labels)
    if verbose:
        warned = headline.warnings_table(rows, labels)
        if warned:
            lines += ["", "Warnings of each row (" + warning_table.explanation() + "):", "",
                      warned]
    order = [k for k in after["builds"] if k in before["builds"]]
    ins = instruction_diff_table(before.get("instructions", {}), after.get("instructions", {}),
                                 order, labels)
    if ins:
        lines += ["", "Instructions of one repetition:", "", ins]
    found = explanation.finding_lines(explanation_figures.diff_findings(rows, before, after),
                                      labels)
    if found:
        lines += ["", explanation.DIFF_FINDINGS_HEADING] + found
    return "\n".join(lines)


def provenance_value(value):
    if value is None:
        return "not recorded"
    return str(value) if value != "" else "none"


def provenance_environment(old, new):
    """How two recorded environments differ, variable by variable."""
    if old is None or new is None:
        recorded = old if new is None else new
        shown = ", ".join(f"{k}={v}" for k, v in sorted(recorded.items())) or "none"
        return f"not recorded / {shown}" if old is None else f"{shown} / not recorded"
    return "; ".join(f"{name} {'unset' if a is None else a} / {'unset' if b is None else b}"
                     for name, a, b in provenance.environment_changes(old, new))


def provenance_lines(before, after, labels):
    """Every difference in what produced the two files, BEFORE / AFTER; nothing
    where neither file records its environment (files of older versions)."""
    if not (provenance.recorded(before) or provenance.recorded(after)):
        return []
    by_subject = {}
    for key, field, name, old, new in provenance.differences(before, after):
        told = (provenance_environment(old, new) if field == "environment"
                else f"{provenance_value(old)} / {provenance_value(new)}")
        by_subject.setdefault(key, []).append(f"{name} {told}")
    if not by_subject:
        # Files that record the sources as built say that they were compared too.
        sources = " and its sources as built" if provenance.records_sources(before, after) else ""
        return ["Provenance: the same in both files (commit, --align, environment, and each "
                f"common build's compiler, flags, Qt and toolchain{sources})."]
    lines = ["Provenance that differs, BEFORE / AFTER:"]
    for key, told in by_subject.items():
        lines.append(f"- {'session' if key is None else labels.get(key, key)}: "
                     + "; ".join(told))
    return lines


def interrupted_lines(before, after):
    lines = []
    for side, doc in (("BEFORE", before), ("AFTER", after)):
        settings = doc.get("settings") or {}
        if settings.get("interrupted"):
            lines.append(f"{side} was interrupted by {settings['interrupted']} after "
                         f"{settings.get('rounds')} rounds.")
    return lines


def slower_lines(before, after, labels, slower):
    """Where a file's reference ran slower than the machine's quiet state: a
    time's change then says as much of the machine's state as of the builds."""
    docs = {"BEFORE": before, "AFTER": after}
    return [ran_slower(side, shares, labels.get(docs[side]["reference"],
                                                docs[side]["reference"]))
            + " Its changes by time mix the two states."
            for side, shares in (slower or {}).items()]


def caveats(before, after, rows, labels, coverage, slower=None):
    """Every caveat the terminal's report of a diff prints beside its answer
    and table, in its order: for the report page."""
    before, after, rows, labels, coverage, slower = safe.printable_all(
        (before, after, rows, labels, coverage, slower))
    return (interrupted_lines(before, after) + headline.caught_lines(rows)
            + other_state_lines(rows) + headline.warning_lines(rows)
            + [diff_change(before, after, labels)] + short_interval(coverage, rows, labels)
            + slower_lines(before, after, labels, slower)
            + provenance_lines(before, after, labels))


def only_in(only_before, only_after, labels):
    only_before, only_after, labels = safe.printable_all((only_before, only_after, labels))
    return [f"- only in {side}: {labels.get(key, key)}"
            for side, keys in (("BEFORE", only_before), ("AFTER", only_after)) for key in keys]
