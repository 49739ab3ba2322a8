"""A report's rows as other programs and pages take them: Markdown (the
headline and the table, as the terminal shows them) and CSV (one line per
workload and build, every figure unrounded, in the columns the field table
gives it: model/fields.py)."""

import csv
import io
import re

from ..figures.intervals import control_keys
from ..model import fields
from . import headline, safe

# What a label or key would make of a Markdown table: a cell's end, an
# escape, raw HTML. The backslash is escaped too, so that no two texts merge.
MARKDOWN_ESCAPES = {"\\": "\\\\", "|": "\\|", "<": "&lt;", ">": "&gt;", "&": "&amp;"}


def markdown_text(text):
    """A saved file's text as a Markdown cell shows it, as it is, and printable."""
    return "".join(MARKDOWN_ESCAPES.get(c) or safe.printable(c) for c in text)


def markdown(lines, table, below):
    """The headline as a list, the table, and what is said below it."""
    items = []
    for line in lines:
        text = " ".join(part.strip() for part in line.split("\n"))
        items.append(text if text.startswith("- ") else text + "\n")
    return "\n".join(items + ["", table] + ([""] + [" ".join(b.split()) for b in below]
                                            if below else [])) + "\n"


def session_markdown(doc, labels):
    doc, labels = safe.printable_all((doc, labels), markdown_text)
    rows = doc["summary"]
    lines = headline.session_lines(rows, labels, doc["reference"])
    return markdown(lines + (headline.error_rate_lines(rows, control_keys(doc)) if lines else []),
                    headline.session_table(rows, labels),
                    headline.warning_lines(rows) + headline.note_lines(rows, labels))


def diff_markdown(rows, labels, reference, controls=()):
    rows, labels = safe.printable_all((rows, labels), markdown_text)
    lines = headline.diff_lines(rows, labels, reference)
    return markdown(lines + (headline.error_rate_lines(rows, controls) if lines else []),
                    headline.diff_table(rows, labels), headline.warning_lines(rows))


def in_microseconds(seconds):
    return None if seconds is None else seconds * 1e6


# A cell a spreadsheet would take as a formula, or whose first character
# it drops; a number, a negative one too, is a number.
FORMULA_START = ("=", "+", "-", "@", "\t", "\r")
NUMBER = re.compile(r"[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?")


def csv_cell(value):
    """A text as a spreadsheet shows it, never runs it: on one line, with a
    leading quote where it would start a formula."""
    if value is None:
        return ""
    if not isinstance(value, str):
        return value
    # A carriage return or a newline would end the row where a reader splits lines.
    value = safe.printable(value)
    if value.startswith(FORMULA_START) and not NUMBER.fullmatch(value):
        return "'" + value
    return value


def csv_text(header, records):
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(header)
    for record in records:
        writer.writerow([csv_cell(value) for value in record])
    return out.getvalue()


def csv_header(table):
    """The CSV's columns of a table's rows: each field's that the CSV shows,
    and after the build's key its label."""
    return [name for f in fields.in_csv(table)
            for name in ((f.csv, "label") if f.name == "build" else (f.csv,))]


def csv_values(table, row, labels):
    """A row's values in those columns: a time in µs, the reference's
    verdict blank, the rest as they are."""
    found = []
    for f in fields.in_csv(table):
        # A file saved before an optional field was added has none: its default.
        value = row[f.name] if f.name in row or f.default is fields.MISSING else f.default
        if f.unit == "seconds":
            value = in_microseconds(value)
        elif f.name == "verdict" and value == "reference":
            value = ""
        found.append(value)
        if f.name == "build":
            found.append(labels.get(value, value))
    return found


def csv_rows(table, rows, labels):
    return csv_text(csv_header(table), [csv_values(table, row, labels) for row in rows])


def session_csv(doc, labels):
    return csv_rows(fields.SUMMARY, doc["summary"], labels)


def diff_csv(rows, labels):
    return csv_rows(fields.DIFF, rows, labels)
