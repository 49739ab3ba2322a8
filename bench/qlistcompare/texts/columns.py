"""The reports' tables: a Markdown table of padded columns, and the columns
themselves, each a header, how a row makes its cell and its alignment: those
that show a figure as it is come from its field (model/fields.py), the rest
(interval, verdict, warnings) are made here from several."""

from dataclasses import dataclass
from typing import Callable

from ..figures import warning_table
from ..model import workloads
from .safe import printable


def percent(share):
    return f"{share * 100:.0f} %"


def table(header, rows, right):
    """A Markdown table with padded columns; `right` marks right-aligned ones.
    A cell is one line of printable text whatever a saved file held."""
    header = [printable(c) for c in header]
    rows = [[printable(c) for c in row] for row in rows]
    widths = [max(len(row[i]) for row in rows + [header]) for i in range(len(header))]

    def line(cells):
        padded = [c.rjust(w) if r else c.ljust(w) for c, w, r in zip(cells, widths, right)]
        return "| " + " | ".join(padded) + " |"

    rule = "|" + "|".join(("-" * (w + 1) + ":") if r else ("-" * (w + 2))
                          for w, r in zip(widths, right)) + "|"
    return "\n".join([line(header), rule] + [line(row) for row in rows])


def interval(row):
    if row["verdict"] == "reference":
        return "-"
    if row["ci_low"] is None:
        return "not computable"
    return f"{row['ci_low']:.3f}–{row['ci_high']:.3f}"


# A verdict as every table and line words it: one word per verdict, so that
# the answer's "about the same" and the table's are one. Saved files keep the
# verdict's own value, which other tools read.
WORDS = {"no significant difference": "about the same",
         "not enough fast blocks": "too few quiet blocks"}


def verdict_word(verdict):
    return "" if verdict == "reference" else WORDS.get(verdict, verdict)


def verdict(row):
    text = verdict_word(row["verdict"])
    return f"{text} ({row['note']})" if row.get("note") else text


def warnings(row):
    """The row's warnings' short texts, worded from what its file saved."""
    return "; ".join(map(warning_table.text_of, row["warnings"])) or "-"


def per_repetition(value):
    return f"{value / workloads.REPETITIONS:,.1f}"


@dataclass(frozen=True)
class Column:
    header: str
    cell: Callable[[dict], str]  # of a row as saved
    right: bool = False


def of_field(field, header=None):
    """The column that shows a field's figure as it is ("-" where a row lacks it)."""
    return Column(header or field.header,
                  lambda row: field.show(row[field.name]) if field.name in row else "-",
                  field.right)


def build(labels, header="Build"):
    """The build's label."""
    return Column(header, lambda row: labels.get(row["build"], row["build"]))


INTERVAL = Column("95 % CI", interval)
VERDICT = Column("Verdict", verdict)
WARNINGS = Column("Warning", warnings)


def render(columns, rows):
    """The table of `rows` in these columns."""
    return table([c.header for c in columns], [[c.cell(row) for c in columns] for row in rows],
                 [c.right for c in columns])
