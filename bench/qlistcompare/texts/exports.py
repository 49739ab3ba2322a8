"""A report's rows as other programs and pages take them: Markdown (the
headline and the table, as the terminal shows them) and CSV (one line per
workload and build, every figure unrounded)."""

import csv
import io

from ..figures.intervals import control_keys
from . import headline, safe

SESSION_CSV = ("workload", "build", "label", "time_us", "ratio", "ci_low", "ci_high", "verdict")
DIFF_CSV = ("workload", "build", "label", "before_us", "after_us", "ratio", "ci_low", "ci_high",
            "verdict", "compared")


def markdown(lines, table, below):
    """The headline as a list, the table, and what is said below it."""
    items = []
    for line in lines:
        text = " ".join(part.strip() for part in line.split("\n"))
        items.append(text if text.startswith("- ") else text + "\n")
    return "\n".join(items + ["", table] + ([""] + [" ".join(b.split()) for b in below]
                                            if below else [])) + "\n"


def session_markdown(doc, labels):
    doc, labels = safe.printable_all((doc, labels))
    rows = doc["summary"]
    lines = headline.session_lines(rows, labels, doc["reference"])
    return markdown(lines + ([headline.error_rate(rows, control_keys(doc))] if lines else []),
                    headline.session_table(rows, labels),
                    headline.warning_lines(rows) + headline.note_lines(rows, labels))


def diff_markdown(rows, labels, reference, controls=()):
    rows, labels = safe.printable_all((rows, labels))
    lines = headline.diff_lines(rows, labels, reference)
    return markdown(lines + ([headline.error_rate(rows, controls)] if lines else []),
                    headline.diff_table(rows, labels), headline.warning_lines(rows))


def microseconds(seconds):
    return None if seconds is None else seconds * 1e6


def csv_text(header, records):
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(header)
    for record in records:
        writer.writerow(["" if value is None else value for value in record])
    return out.getvalue()


def session_csv(doc, labels):
    return csv_text(SESSION_CSV, [
        (r["workload"], r["build"], labels.get(r["build"], r["build"]),
         microseconds(r["estimate"]), r["ratio"], r["ci_low"], r["ci_high"],
         "" if r["verdict"] == "reference" else r["verdict"]) for r in doc["summary"]])


def diff_csv(rows, labels):
    return csv_text(DIFF_CSV, [
        (r["workload"], r["build"], labels.get(r["build"], r["build"]),
         microseconds(r["before"]), microseconds(r["estimate"]), r["ratio"], r["ci_low"],
         r["ci_high"], r["verdict"], r["compared"]) for r in rows])
