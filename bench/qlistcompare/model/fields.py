"""The figures of a row, each defined once: its name (also its key in a saved
file), its type and default, what a saved value must be and whether a saved
row must have it, and, for a figure the reports show as it is, its column's
header, format and alignment. The rows, the saved file's checks and the
reports' columns are made from these tables."""

import dataclasses
from dataclasses import MISSING, dataclass
from typing import Callable

from . import values, workloads


@dataclass(frozen=True)
class Field:
    name: str
    type: type
    default: object  # MISSING: the row cannot be made without it
    check: Callable[[object], bool]  # of a saved value
    what: str  # what a saved value must be, as a refusal says
    required: bool = False  # in a saved row
    header: str = None  # of the column that shows the figure as it is
    show: Callable[[object], str] = str  # that column's cell
    right: bool = False  # right-aligned


def microseconds(seconds):
    return f"{seconds * 1e6:.2f}"


def share_or_dash(value):
    return "-" if value is None else f"{value * 100:.1f} %"


def three_places(value):
    return f"{value:.3f}"


POSITIVE = (values.optional(values.positive_number), "a positive number or null")
AT_LEAST_ZERO = (values.optional(values.at_least_zero), "a number of 0 or more or null")

SUMMARY = [
    Field("workload", str, MISSING, lambda v: v in workloads.NAMES, "a workload's name", True,
          header="Workload"),
    Field("build", str, MISSING, values.text, "a build's key", True),
    Field("runs", int, MISSING, values.whole, "a whole number", header="Runs", right=True),
    Field("estimate", float, MISSING, values.optional(values.positive_number),
          "a positive number", show=microseconds, right=True),  # seconds
    Field("ratio", float, MISSING, values.optional(values.positive_number), "a positive number",
          True, header="Ratio", show=three_places, right=True),
    # None where no interval could be computed.
    Field("ci_low", float, MISSING, *POSITIVE, True),
    Field("ci_high", float, MISSING, *POSITIVE, True),
    Field("p_value", float, MISSING, values.optional(values.number), "a number or null"),
    # "reference", "faster", "slower", "no significant difference", ...
    Field("verdict", str, MISSING, values.text, "a text", True),
    # The blocks the interval is over: its degrees of freedom plus one.
    Field("blocks", int, 0, values.whole, "a whole number", header="Blocks", right=True),
    # The standard error of ln(estimate) over the same blocks: what a figure
    # of another session is compared with.
    Field("log_se", float, None, *AT_LEAST_ZERO),
    # The share of the runs in the machine's slow state.
    Field("slow_share", float, 0.0, lambda v: values.number(v) and 0 <= v <= 1,
          "a share from 0 to 1"),
    Field("slow_blocks", int, 0, values.whole, "a whole number"),
    # Where a profile of this machine widened the interval by how far the
    # ratio moves between sessions: that standard deviation (of its log), and
    # the interval of this session alone.
    Field("between_sd", float, None, *AT_LEAST_ZERO),
    Field("within_low", float, None, *POSITIVE),
    Field("within_high", float, None, *POSITIVE),
    # The degrees of freedom of a widened interval, where the profile's term
    # made them fewer than its blocks less one.
    Field("df", float, None, *POSITIVE),
    # The standard deviation of one placement's log about its block's mean:
    # how far where the code fell alone moves the build's figure.
    Field("placement_spread", float, None, *AT_LEAST_ZERO, header="Placement sd",
          show=share_or_dash, right=True),
    # How far the session's reference ran above the machine's quiet figure
    # on the row's workload, as a factor of time, where a profile has one.
    Field("above_quiet", float, None, *POSITIVE),
    # Older files, whose ratios were read at the machine's quiet state: the
    # ratio over the blocks as they ran, and whose line took it there.
    Field("ratio_as_ran", float, None, *POSITIVE),
    Field("state_line", str, None, values.optional(lambda v: v in ("session", "profile")),
          "\"session\", \"profile\" or null"),
    # Older files: the ratio of each layout variant alone, lowest and highest.
    Field("layout_low", float, None, *POSITIVE),
    Field("layout_high", float, None, *POSITIVE),
    Field("warnings", list, list, values.texts, "a list of texts"),
    # Older files: e.g. that the instructions agree, so the difference is likely layout
    Field("note", str, None, values.optional(values.text), "a text or null"),
    # The row's verdict on its own, where the table's verdicts were judged
    # together (figures/multiplicity.py); None in older files.
    Field("row_verdict", str, None, values.optional(values.text), "a text or null"),
]

DIFF = [
    Field("workload", str, MISSING, lambda v: v in workloads.NAMES, "a workload's name", True,
          header="Workload"),
    Field("build", str, MISSING, values.text, "a build's key", True),
    Field("runs", int, MISSING, values.whole, "a whole number"),
    Field("before", float, MISSING, values.positive_number, "a positive number",
          show=microseconds, right=True),
    Field("estimate", float, MISSING, values.positive_number, "a positive number",
          show=microseconds, right=True),
    Field("ratio", float, MISSING, values.optional(values.positive_number), "a positive number"),
    Field("ci_low", float, MISSING, *POSITIVE),
    Field("ci_high", float, MISSING, *POSITIVE),
    Field("p_value", float, MISSING, values.optional(values.number), "a number or null"),
    Field("verdict", str, MISSING, values.text, "a text"),
    Field("warnings", list, list, values.texts, "a list of texts"),
    # "ratio": its ratio to the reference after over before; "time": its time.
    Field("compared", str, "time", values.text, "a text"),
    # Whose between-session variance the interval holds: "build" its own,
    # "largest" the largest of its workload in the profile, None none.
    Field("calibrated", str, None, values.optional(values.text), "a text or null"),
    Field("row_verdict", str, None, values.optional(values.text), "a text or null"),
    # Why a change of ratio that a profile covered got no verdict, or None.
    Field("why_none", str, None, values.optional(values.text), "a text or null"),
]


def row_class(name, table):
    """A dataclass of the table's fields, in its order, built by name."""
    def attribute(f):
        if f.default is list:
            default = dataclasses.field(default_factory=list)
        elif f.default is MISSING:
            default = dataclasses.field()
        else:
            default = dataclasses.field(default=f.default)
        return f.name, f.type, default

    return dataclasses.make_dataclass(name, [attribute(f) for f in table])


SummaryRow = row_class("SummaryRow", SUMMARY)
DiffRow = row_class("DiffRow", DIFF)

BY_NAME = {"summary": {f.name: f for f in SUMMARY}, "diff": {f.name: f for f in DIFF}}


def names(table):
    return [f.name for f in table]


def checks(table):
    """{name: (check, what it must be, whether it must be present)} of a
    table's fields, as a saved file's rows are checked."""
    return {f.name: (f.check, f.what, f.required) for f in table}
