"""The texts of a calibration: the one line that a profile, a session and a
diff carry of it, and the report of the calibration sessions."""

import math

from ..figures import calibration, standard_check
from ..figures.intervals import CONTROL
from . import safe
from .columns import percent, table


def signed_percent(log_value):
    return f"{(math.exp(log_value) - 1) * 100:+.2f} %"


def cell_name(key):
    return f"{key[0]}, {key[1]}"


def calibration_summary(figures):
    """The one line that a profile, a session and a diff carry of a calibration
    (`summary_text`) of its figures."""
    return summary_text(calibration.summary(figures))


def check_text(summary):
    """"calibrated here on DATE: ..." or "not calibrated: ...", from the
    standard check's figures of a saved summary: whether the sessions differ
    as far as their intervals say, each reason they do not."""
    check = summary["check"]
    parts = [f"sessions differ {check['pooled_h']:.2f} times as far as their intervals say"
             if check["pooled_h"] is not None else "no cell to judge"]
    if check["worst"]:
        parts.append(f"most on {cell_name(check['worst'])} ({check['worst_h']:.2f})")
    if check["aa_h"] is not None:
        parts.append(f"{CONTROL} control {check['aa_h']:.2f}")
    parts.append(f"{percent(check['withheld'])} of rows withheld")
    parts += set_parts(summary)
    when = summary["date"] or "an unknown date"
    fails = list(check["fails"])
    if summary.get("measured_misses"):
        fails.append(f"{summary['measured_misses']} rows print other than their sessions "
                     "measured")
    if not fails:
        return f"calibrated here on {when}: " + ", ".join(parts)
    return ("not calibrated: " + "; ".join(fails) + " (" + ", ".join(parts)
            + f"); sessions of {when}")


def set_parts(summary):
    """What a summary says of its sessions besides the figures."""
    parts = []
    if summary["not_computable"]:
        parts.append(f"{summary['not_computable']} cells not computable in some session")
    if summary["held_out"] and summary["held_out"] == (summary.get("check") or {}).get("sessions"):
        parts.append("each session judged with a profile of the others")
    elif summary["held_out"]:
        parts.append(f"each of {summary['held_out']} sets judged with a profile of the others")
    return parts


def summary_text(summary):
    """"calibrated here on DATE: ..." or "not calibrated: ...", naming the
    figures of a saved summary (calibration.summary) and, where one misses,
    its target; by the standard check where the summary holds it."""
    if summary.get("check"):
        return check_text(summary)
    parts = [f"z RMS worst {summary['z_rms_worst']:.2f}"
             + ("" if summary["z_rms_met"] else f" ({cell_name(summary['worst'])}; target "
                f"≤ {summary['z_rms_target']:g})"),
             f"holds the median {percent(summary['holds_median'])}"
             + ("" if summary["holds_met"] else f" (target ≥ {percent(summary['holds_target'])})")]
    if summary["control"]:
        parts.append(f"A/A alarms {summary['alarms']} of {summary['control_cells']} "
                     f"(≤ {summary['allowed']})")
        parts += [f"A/A bias on {b['workload']} not computable" if b["mean_log_ratio"] is None
                  else f"A/A biased on {b['workload']} ({signed_percent(b['mean_log_ratio'])})"
                  for b in summary["bias"]]
    else:
        parts.append(f"no {CONTROL} control (calibrate times one)")
    parts += set_parts(summary)
    when = summary["date"] or "an unknown date"
    if summary["calibrated"]:
        return f"calibrated here on {when}: " + ", ".join(parts)
    return "not calibrated: " + ", ".join(parts) + f"; sessions of {when}"


def profile_text(profile):
    """A profile's one-line summary: made from its summary, or, in profiles
    saved before summaries, its text; of the store's spread, where it is from."""
    if profile.get("source") == "store":
        return spread_source(profile)
    return summary_text(profile["summary"]) if profile.get("summary") else profile["text"]


def spread_source(profile):
    """"learnt from the 14 sessions of this machine in the store, 2027-01-02 to
    2027-01-05": where the store's spread comes from."""
    when = profile.get("date")
    if profile.get("first_date") and profile["first_date"] != when:
        when = f"{profile['first_date']} to {when}"
    return (f"learnt from the {profile['sessions']} sessions of this machine in the store, "
            f"{when}, not from a calibration")


def calibration_report(figures, interrupted=None):
    figures = safe.printable_all(figures)
    lines = []
    if interrupted:
        lines += [f"INTERRUPTED by {interrupted}: the figures are over the {figures.sessions} "
                  "whole sessions done until then.", ""]
    lines += [figures.text[:1].upper() + figures.text[1:] + ".", ""]
    lines += [f"Calibration over {figures.sessions} sessions: how far each session's 95 % "
              "intervals hold against the others'."]
    if figures.held_out == figures.sessions:
        lines.append("Each session is judged with a profile made from the others: its ratios "
                     "as it ran and its intervals widened by that profile, as a session with "
                     "it would have given them.")
    elif figures.held_out:
        lines.append(f"The sessions come from {figures.held_out} folders, each a set: each "
                     "set's ratios as they ran, their intervals widened by a profile made from "
                     "the other sets' sessions, as a session with that profile would have "
                     "given them.")
    lines.append("")
    lines += measured_lines(figures.misses)
    lines += standard_lines(figures.standard)
    lines += ["", "The older check's figures, for comparison:", "", cell_table(figures), ""]
    lines += figure_lines(figures) + control_lines(figures)
    lines.append(f"For information: another session's ratio inside an interval in "
                 f"{percent(figures.pairwise)} of pairs (below 95 % even for exact intervals of "
                 "unequal widths).")
    return "\n".join(lines)


def measured_lines(misses):
    """Whether every row printed what its session measured: its interval
    holds the ratio of its own times, and no profile moved its ratio."""
    if not misses:
        return ["Every row prints what its session measured: each interval holds the ratio of "
                "its own times, and no profile moved a ratio.", ""]
    shown = [f"- session {m.session}, {m.workload}, {m.build}: {m.printed[0]:.3f} "
             f"({m.printed[1]:.3f}–{m.printed[2]:.3f}), "
             + (f"its times give {m.measured:.3f}" if m.why == "times"
                else f"as it ran {m.measured:.3f}") for m in misses[:10]]
    more = [f"- and {len(misses) - 10} more"] if len(misses) > 10 else []
    return [f"{len(misses)} rows print other than their sessions measured:"] + shown + more + [""]


def standard_lines(check):
    """The standard check's table: per cell how many times as far as their
    intervals say the sessions differ (H, 1 as claimed) and its p value; then
    the control against its true ratio 1 and the rows withheld."""
    rows = [[w, b, f"{h:.2f}", f"{check.cell_p[(w, b)]:.4f}"]
            for (w, b), h in sorted(check.cell_h.items())]
    lines = [table(["Workload", "Build", "H", "p"], rows, [False, False, True, True])
             if rows else "(no cell with 3 sessions to judge)", ""]
    lines.append("H: how many times as far as their 95 % intervals say the sessions' ratios "
                 "differ (Cochran's Q over the rows' own standard errors; 1 as claimed, about "
                 "1.05 for exact intervals); p: how often exact intervals differ as much.")
    if check.aa_h is not None:
        lines.append(f"{CONTROL} control against its true ratio 1: H {check.aa_h:.2f} (p "
                     f"{check.aa_p:.4f}); called faster or slower in {check.alarms} of its "
                     f"{check.aa_rows} rows (exact intervals: "
                     f"{standard_check.allowed_alarms(check.aa_rows)} or fewer).")
    lines.append(f"Rows withheld (no verdict): {percent(check.withheld)} (at most "
                 f"{percent(standard_check.WITHHELD_TARGET)}).")
    return lines


def missing_sessions(figures, key):
    """The sessions in which a cell had no interval, or "-"."""
    numbers = figures.not_computable.get(key)
    return ", ".join(map(str, numbers)) if numbers else "-"


def cell_table(figures):
    """A row per cell: its z RMS, what exact intervals give, its median
    half-width and the sessions without an interval."""
    keys = sorted(set(figures.z_rms) | set(figures.not_computable))

    def z_cell(key):
        return f"{figures.z_rms[key]:.2f}" if key in figures.z_rms else "not computable"

    rows = [[w, b, z_cell((w, b)), f"{figures.exact[(w, b)]:.2f}" if (w, b) in figures.exact
             else "-", f"±{figures.half_width[(w, b)] * 100:.2f} %" if (w, b) in figures.half_width
             else "-", missing_sessions(figures, (w, b))] for w, b in keys]
    return table(["Workload", "Build", "z RMS", "Exact", "Median half-width",
                  "No interval in session"], rows,
                 [False, False, True, True, True, False])


def figure_lines(figures):
    """The worst cell's z RMS, the share of intervals that hold the median, and
    the cells not computable in some session, each against its target."""
    worst = figures.worst
    lines = [
        f"z RMS, worst cell: {figures.z_rms[worst]:.2f} ({cell_name(worst)}); exact "
        f"intervals give {figures.exact[worst]:.2f} there, and {calibration.Z_RMS_TARGET:g} or "
        "less is the target: z is the difference of two sessions' log ratios over their "
        "standard errors, each from its t interval.",
        f"Intervals that hold the median of all sessions' ratios: {percent(figures.holds_median)} "
        f"(exact: 95 %; target: {percent(calibration.HOLDS_TARGET)} or more).",
    ]
    if figures.not_computable:
        lines.append("Not computable in some session (no interval there; a cell with fewer "
                     "than 3 sessions left has no z RMS): " + "; ".join(
                         f"{cell_name(k)} (session {missing_sessions(figures, k)})"
                         for k in sorted(figures.not_computable)) + ".")
    return lines


def control_lines(figures):
    """The A/A control's alarms and bias per workload, or that there was none."""
    if not figures.has_control:
        return [f"No {CONTROL} control in these sessions: run them with --control."]
    lines = [f"A/A control called faster or slower: {figures.alarms} of its "
             f"{figures.control_cells} cells; the target is {figures.allowed} or fewer, "
             "which exact 95 % intervals stay within 95 % of the time."]
    for workload, bias in figures.bias.items():
        if bias is None:
            lines.append(f"A/A bias, {workload}: not computable (fewer than 2 sessions "
                         "with an interval).")
            continue
        lines.append(f"A/A bias, {workload}: {signed_percent(bias.mean)} (95 % interval "
                     f"{signed_percent(bias.mean - bias.half)} to "
                     f"{signed_percent(bias.mean + bias.half)})"
                     + ("; biased" if bias.biased else "") + ".")
    return lines
