"""What a report says first: one line per workload and build, in words, with
its interval; what the table's verdicts mean together; the table that fits
100 columns; and the rows' warnings and notes, each said once below it."""

from ..figures import gate, multiplicity, state, stats, warning_table
from ..model import workloads
from ..model.fields import microseconds
from . import columns
from .columns import percent

# A verdict as the line of its row says it: what comes between the build and
# the workload.
SAYS = {
    "faster": "is faster on",
    "slower": "is slower on",
    "no significant difference": "is about the same on",
}
# Why there is no verdict, in the words of the report.
WHY_NONE = {stats.NOT_ENOUGH: columns.WORDS[stats.NOT_ENOUGH]}


def times(row):
    """"1.019× (1.010–1.029)", or without an interval where there is none."""
    if row["ratio"] is None:
        return "an unknown ratio"
    if row["ci_low"] is None:
        return f"{row['ratio']:.3f}×"
    return f"{row['ratio']:.3f}× ({row['ci_low']:.3f}–{row['ci_high']:.3f})"


def says(row):
    verdict = row["verdict"]
    if verdict in SAYS:
        return SAYS[verdict] + f" {row['workload']}"
    why = "" if verdict == "no verdict" else f" ({WHY_NONE.get(verdict, verdict)})"
    return f"has no verdict on {row['workload']}{why}"


def in_order(rows):
    """The rows build by build, in the order of their first rows, and by
    workload within a build."""
    builds = list(dict.fromkeys(row["build"] for row in rows))
    rank = {name: number for number, name in enumerate(workloads.NAMES)}
    return sorted(rows, key=lambda row: (builds.index(row["build"]),
                                         rank.get(row["workload"], len(rank))))


# Where no profile of the machine widened them, an interval is this session's
# alone: another session may land outside it.
THIS_SESSION = "of this session only"
NO_PROFILE = "To carry them to other sessions on this machine: run compare.py calibrate."


def no_profile_line(memory):
    """What carries a session's intervals to others, where nothing did: the
    sessions the store still needs (`memory`, what the session saved of it)."""
    needed = (memory or {}).get("needed")
    if not needed:
        return NO_PROFILE
    more = "session" if needed == 1 else "sessions"
    return (f"To carry them to other sessions on this machine: {needed} more {more} of these "
            "builds kept in the store (each run keeps its own; compare.py calibrate runs 12).")


def remembered(memory):
    """"how far each ratio moved between the N sessions of this machine in the
    store", where the store's spread widened the intervals; else None."""
    if not memory or memory.get("needed") is not None or not memory.get("sessions"):
        return None
    return (f"how far each ratio moved between the {memory['sessions']} sessions of this "
            "machine in the store")


def session_lines(rows, labels, reference, calibrated=True, memory=None):
    """A lead line, then per build but the reference and workload: "Qt 5
    x86-64 is slower on Add-Clear: 1.019× (1.010–1.029) the time."; without
    a profile (`calibrated` false) the lead says the intervals are the
    session's alone, and with the store's spread (`memory`) from how many."""
    found = [f"- {labels.get(row['build'], row['build'])} {says(row)}: {times(row)}."
             for row in in_order(rows) if row["build"] != reference]
    if not found:
        return []
    which = "95 % intervals" + ("" if calibrated else f" {THIS_SESSION}")
    if calibrated and remembered(memory):
        which += " that carry " + remembered(memory)
    return [f"Time against {labels.get(reference, reference)}, as this session ran, with "
            f"{which}:"] + found


def state_lines(calibration):
    """How much slower than this machine's quiet state the session ran, from
    its saved calibration record, and whether its profile's sessions ran so:
    where they did not, its intervals there are its own. Older files, whose
    records say nothing of it, say nothing."""
    states = (calibration or {}).get("states") or {}
    if not states:
        return []
    spans = calibration.get("state_ranges") or {}
    outside = [w for w in states if w not in (calibration.get("covered") or [])]
    ranges = [span for span in spans.values() if span]
    seen = (f"{min(s[0] for s in ranges):.2f}–{max(s[1] for s in ranges):.2f}×"
            if ranges else None)
    line = f"This session ran {ran_text(states)} this machine's quiet state"
    if not outside:
        return [f"{line}, as its profile's sessions did ({seen}): its intervals carry how far "
                "ratios moved between them."]
    where = (f"its profile's sessions ran {seen}" if seen else
             "its profile keeps no states of sessions with this reference")
    return [f"{line}; {where}, so on {', '.join(outside)} it claims nothing beyond itself: "
            f"those intervals are {THIS_SESSION}, and a diff with another session gives them "
            "no verdict."]


def ran_text(states):
    """"1.12× slower than", "at about" or "0.97× the time of", of the middle state."""
    middle = state.middle(states)
    if middle > 1 + NEAR:
        return f"{middle:.2f}× slower than"
    if middle >= 1 - NEAR:
        return "at about"
    return f"{middle:.2f}× the time of"


# A session this close to the quiet state ran at it.
NEAR = 0.02


def diff_lines(rows, labels, reference=None):
    """A lead line, then per build and workload of a diff, after over before:
    of its time, or of its ratio to `reference` where the row compares that."""
    found = [f"- {labels.get(row['build'], row['build'])} {says(row)}: {times(row)}."
             for row in in_order(rows)]
    if not found:
        return []
    against = (f"; of every build but {labels.get(reference, reference)}, of its time over "
               f"{labels.get(reference, reference)}'s" if reference else " of each time")
    return [f"After over before{against}, with 95 % intervals:"] + found


def error_rate_lines(rows, controls=()):
    """What the verdicts of a table mean together, a line, or none where no
    row has a verdict: judged together over its rows but the A/A copies'
    (`controls`: multiplicity.control), or, in older files and with
    --per-row, each on its own at the confidence of its interval."""
    judged = [row for row in rows if row["verdict"] in stats.VERDICTS
              and row.get("build") not in controls]
    return [error_rate(rows, judged)] if judged else []


def error_rate(rows, judged):
    if any(row.get("row_verdict") for row in judged):
        held = sum(row["row_verdict"] in multiplicity.CALLS and row["verdict"] not in
                   multiplicity.CALLS for row in judged)
        # A call held back is a "faster" or "slower" of a row on its own.
        back = f"{held} more per row" if held else "per row"
        return (f"Any false call in these {len(judged)} rows: at most "
                f"{percent(multiplicity.ALPHA)} (Holm); {back}: --per-row.")
    share = 1 - stats.CONFIDENCE
    rated = [row for row in rows if row["verdict"] != "reference"]
    return (f"Each verdict holds at {percent(stats.CONFIDENCE)} on its own: of these "
            f"{len(rated)}, 1 in {round(1 / share)} may be chance.")


def caught_lines(rows):
    """For the rows with no significant difference: the smallest change each
    would have shown, its interval's half-width (a change that size makes
    the interval leave out 1 about half the time), as one range."""
    widths = sorted(stats.half_width(row["ratio"], row["ci_low"], row["ci_high"])
                    for row in rows if row["verdict"] == "no significant difference"
                    and row.get("ci_low") and row.get("ratio"))
    if not widths:
        return []
    low, high = f"{widths[0] * 100:.1f}", f"{widths[-1] * 100:.1f}"
    span = f"±{low} %" if low == high else f"±{low} % to ±{high} %"
    return [f"About the same: each such row would have shown a change of {span}."]


def per_row(rows):
    """The rows with each one's own verdict, for --per-row."""
    return [dict(row, verdict=row["row_verdict"], row_verdict=None)
            if row.get("row_verdict") else row for row in rows]


def verdict_word(row):
    return columns.verdict_word(row["verdict"])


VERDICT_WORD = columns.Column("Verdict", verdict_word)


def time_column(header="Time µs", name="estimate"):
    return columns.Column(header, lambda row: microseconds(row[name])
                          if row.get(name) is not None else "-", right=True)


def ratio(row):
    return "-" if row["ratio"] is None else f"{row['ratio']:.3f}"


# A row's verdict against --threshold (figures/gate.py), in words.
THRESHOLD_WORDS = {
    gate.SLOWER_BEYOND: "slower by more than {t}",
    gate.FASTER_BEYOND: "faster by more than {t}",
    gate.WITHIN: "within ±{t}",
    gate.SLOWER_SHORT: "slower, by less than {t}",
    gate.FASTER_SHORT: "faster, by less than {t}",
    gate.INCONCLUSIVE: "inconclusive",
}


def share_text(threshold):
    """0.02 as "2 %", 0.005 as "0.5 %"."""
    return f"{threshold * 100:.4g} %"


def threshold_words(code, threshold):
    """A row's threshold verdict in words; "" for none."""
    found = THRESHOLD_WORDS.get(code)
    return found.format(t=share_text(threshold)) if found else ""


def threshold_column(threshold):
    """The rows' verdicts against --threshold, where one was given."""
    if threshold is None:
        return []
    return [columns.Column(f"Against {share_text(threshold)}",
                           lambda row: threshold_words(row.get("threshold_verdict"), threshold))]


def session_table(rows, labels, threshold=None):
    """Workload, build, time, ratio, interval and verdict, and against the
    threshold where one was given."""
    return columns.render([
        columns.Column("Workload", lambda row: row["workload"]), columns.build(labels),
        time_column(), columns.Column("Ratio", ratio, right=True), columns.INTERVAL, VERDICT_WORD,
    ] + threshold_column(threshold), rows)


def diff_table(rows, labels, threshold=None):
    return columns.render([
        columns.Column("Workload", lambda row: row["workload"]), columns.build(labels),
        time_column("Before µs", "before"), time_column("After µs"),
        columns.Column("After/before", ratio, right=True), columns.INTERVAL, VERDICT_WORD,
    ] + threshold_column(threshold), rows)


def warning_lines(rows):
    """The warnings of the rows, said once: how many rows each marks, what it
    means (warning_table) and what to do; none when no row has any."""
    marked = [row for row in rows if row["warnings"]]
    if not marked:
        return []
    counts = {}
    for row in marked:
        for mark in row["warnings"]:
            name = warning_table.name_of(mark)
            counts[name] = counts.get(name, 0) + 1
    said = "; ".join(f"{count} of {len(rows)} rows: {warning_table.means(name)}"
                     for name, count in counts.items())
    return [f"Warnings: {said}. What to do: {warning_table.ADVICE}. Each row's warnings: "
            "--verbose."]


def note_lines(rows, labels):
    """The rows' notes (older files), each once with the rows it is of."""
    found = {}
    for row in rows:
        if row.get("note"):
            found.setdefault(row["note"], []).append(
                f"{row['workload']} {labels.get(row['build'], row['build'])}")
    return [f"Note: {note}: {', '.join(where)}." for note, where in found.items()]


def warnings_table(rows, labels):
    """Each row's warnings, for --verbose."""
    marked = [row for row in rows if row["warnings"]]
    if not marked:
        return ""
    return columns.render([columns.Column("Workload", lambda row: row["workload"]),
                           columns.build(labels), columns.WARNINGS], marked)
