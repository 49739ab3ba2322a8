"""What a CI job says: each row against --threshold in words, a line of them
for the report, the gate's line, and --summary, a few lines of Markdown for a
pull request with the changes first."""

import math

from ..figures import gate
from ..model.statuses import CANNOT_TELL, GATE
from . import headline, safe
from .headline import share_text, threshold_words

# --summary: at most this many lines.
SUMMARY_LINES = 10
# The order a summary gives rows in: changes before the rest.
PLAIN_ORDER = ("slower", "faster", "no significant difference")
THRESHOLD_ORDER = (gate.SLOWER_BEYOND, gate.FASTER_BEYOND, gate.SLOWER_SHORT,
                   gate.FASTER_SHORT, gate.INCONCLUSIVE, gate.WITHIN)
# Markdown's own characters in a label, made plain text.
MARKDOWN = str.maketrans({c: "\\" + c for c in "\\`*_[]<>|#"})


def row_words(row, threshold=None):
    """A row's verdict as the summary says it: against the threshold where
    one was given."""
    if threshold is not None:
        return threshold_words(gate.threshold_verdict(row, threshold), threshold) or (
            headline.verdict_word(row) or "no verdict")
    return headline.verdict_word(row) or "no verdict"


def counted(rows, threshold=None):
    """"1 slower by more than 2 %, 4 within ±2 %": how many rows have each
    verdict, in the summary's order."""
    found = {}
    for row in ordered(rows, threshold):
        words = row_words(row, threshold)
        found[words] = found.get(words, 0) + 1
    return ", ".join(f"{count} {words}" for words, count in found.items())


def ordered(rows, threshold=None):
    """The rows that matter first: by verdict (changes, then the rest), then
    by the size of the change."""
    if threshold is None:
        rank = {v: n for n, v in enumerate(PLAIN_ORDER)}

        def of(row):
            return rank.get(row.get("verdict"), len(rank))
    else:
        rank = {v: n for n, v in enumerate(THRESHOLD_ORDER)}

        def of(row):
            return rank.get(gate.threshold_verdict(row, threshold), len(rank))

    def size(row):
        return -abs(math.log(row["ratio"])) if row.get("ratio") else 0.0

    return sorted(rows, key=lambda row: (of(row), size(row)))


def threshold_line(rows, threshold, controls=()):
    """The report's line of the rows against the threshold, the A/A copy's
    left out."""
    mine = [row for row in rows if row.get("build") not in controls
            and row.get("verdict") != "reference"]
    if not mine:
        return []
    return [f"Against a threshold of {share_text(threshold)} (a change that matters past it): "
            f"{counted(mine, threshold)}."]


def gate_line(fail_on, found, labels, threshold=None):
    """What the gate found (a gate.Finding), for standard error: the rows
    that fail it, else that it passes, and what it could not judge, with the
    exit status that follows."""
    what = f"{fail_on} by more than {share_text(threshold)}" if threshold is not None \
        else fail_on
    untold = untold_text(found, labels)
    if found.fails():
        rows = "row" if len(found.tripped) == 1 else "rows"
        line = (f"--fail-on {fail_on}: {len(found.tripped)} {rows} {what} "
                f"({named(found.tripped, labels)})")
        return line + (f"; also {untold}" if untold else "") + f"; exit status {GATE}"
    if untold:
        return f"--fail-on {fail_on}: cannot tell: {untold}; exit status {CANNOT_TELL}"
    return f"--fail-on {fail_on}: no row {what}; passes"


def named(rows, labels):
    return ", ".join(f"{row['workload']} {labels.get(row['build'], row['build'])}"
                     for row in rows)


def untold_text(found, labels):
    """What a gate could not judge: its rows without a verdict, by why, and
    the sessions cut short; "" where it judged everything."""
    by_why = {}
    for row in found.undecided:
        by_why.setdefault(gate.why_undecided(row), []).append(row)
    parts = []
    if found.undecided:
        rows = "row has" if len(found.undecided) == 1 else "rows have"
        parts.append(f"{len(found.undecided)} {rows} no verdict ("
                     + "; ".join(f"{why}: {named(rows, labels)}"
                                 for why, rows in by_why.items()) + ")")
    parts += [f"{name} was cut short ({why})" for name, why in found.cut.items()]
    return ", ".join(parts)


def summary(rows, labels, subject, controls=(), threshold=None, fail_on=None, found=None):
    """At most SUMMARY_LINES lines of Markdown: a heading with the counts
    and what the gate found (`found`, a gate.Finding), the rows in `ordered`
    order (the A/A copy's left out), how many more, and what the verdicts
    mean together."""
    rows, labels, subject = safe.printable_all((rows, labels, subject))
    found = found or gate.Finding([])
    tripped = found.tripped
    mine = [row for row in rows if row.get("build") not in controls
            and row.get("verdict") != "reference"]
    heading = f"### {plain(subject)}: {counted(mine, threshold) or 'no rows'}"
    if fail_on:
        heading += f" (--fail-on {fail_on}: {gate_words(found, len(mine))})"
    lines = [heading]
    room = SUMMARY_LINES - 2
    shown = ordered(mine, threshold)
    more = shown[room - 1:] if len(shown) > room else []
    shown = shown[:room - 1] if more else shown
    for row in shown:
        words = row_words(row, threshold)
        if row in tripped:
            words = f"**{words}**"
        lines.append(f"- {words}: {plain(row['workload'])}, "
                     f"{plain(labels.get(row['build'], row['build']))}: {headline.times(row)}")
    if more:
        lines.append(f"- and {len(more)} more: {counted(more, threshold)}")
    lines += [plain(line) for line in headline.error_rate_lines(rows, controls)]
    return "\n".join(lines) + "\n"


def gate_words(found, count):
    if found.fails():
        return f"{len(found.tripped)} of {count} rows, fails"
    if found.cannot_tell():
        untold = [f"{len(found.undecided)} without a verdict"] if found.undecided else []
        untold += ["a session cut short"] if found.cut else []
        return f"cannot tell, {' and '.join(untold)}"
    return "passes"


def plain(text):
    """Text as Markdown shows it as it is, on one line."""
    return " ".join(str(text).split()).translate(MARKDOWN)
