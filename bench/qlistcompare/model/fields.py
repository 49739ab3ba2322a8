"""The figures of a row, each defined once: its name (also its key in a saved
file), its type and default, what a saved value must be, in what unit, and
whether a saved row must have it; for a figure the reports show as it is,
its column's header, format and alignment; and whether the CSV export and
the report page show it, under what name. The rows, the saved file's checks
and schema, and the reports', the CSV's and the page's columns are made
from these tables."""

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
    header: str = None  # of the terminal's column that shows the figure as it is
    show: Callable[[object], str] = str  # that column's cell, and the page's
    right: bool = False  # right-aligned
    unit: str = None  # of a saved value, where `what` does not say
    # Its column in the CSV export, which shows it unrounded, a time in µs.
    csv: str = None
    page: str = None  # the title of its column in the report page's table


def microseconds(seconds):
    return f"{seconds * 1e6:.2f}"


def share_or_dash(value):
    return "-" if value is None else f"{value * 100:.1f} %"


def three_places(value):
    return f"{value:.3f}"


def optional(check, what):
    return values.optional(check), what + " or null"


TIME = values.within(values.positive_number, workloads.SHORTEST, values.LONGEST)
SECONDS = f"a time from {workloads.SHORTEST:g} to {values.LONGEST:g} s"
RATIO = "a ratio from 1e-06 to 1e+06"
LOG_SD = "a number from 0 to 10"
BLOCKS = f"a whole number up to {values.MOST_BLOCKS}"
RUNS = f"a whole number up to {values.MOST_RUNS}"
TEXT_OR_NULL = optional(values.text, "a text")
# Where the figures of an older file may be missing.
OPTIONAL_RATIO = optional(values.RATIO, RATIO)
OPTIONAL_LOG_SD = optional(values.LOG_SD, LOG_SD)

# A row's build is its key in the saved file; the CSV shows its label after
# it (as "label"), the page and the terminal's tables in its place.
SUMMARY = [
    Field("workload", str, MISSING, lambda v: v in workloads.NAMES, "a workload's name", True,
          header="Workload", csv="workload", page="Workload"),
    Field("build", str, MISSING, values.text, "a build's key", True, csv="build", page="Build"),
    Field("runs", int, MISSING, values.whole_up_to(values.MOST_RUNS), RUNS, header="Runs",
          right=True),
    Field("estimate", float, MISSING, TIME, SECONDS, show=microseconds, right=True,
          unit="seconds", csv="time_us", page="Time µs"),
    Field("ratio", float, MISSING, *OPTIONAL_RATIO, True, header="Ratio", show=three_places,
          right=True, csv="ratio", page="Ratio"),
    # None where no interval could be computed. The page shows the two ends
    # as one interval.
    Field("ci_low", float, MISSING, *OPTIONAL_RATIO, True, csv="ci_low", page="95 % interval"),
    Field("ci_high", float, MISSING, *OPTIONAL_RATIO, True, csv="ci_high"),
    Field("p_value", float, MISSING, *optional(values.SHARE, "a number from 0 to 1")),
    # "reference", "faster", "slower", "no significant difference", ...; the
    # CSV leaves the reference's blank, the page words it as the tables do.
    Field("verdict", str, MISSING, values.text, "a text", True, csv="verdict", page="Verdict"),
    # The blocks the interval is over: its degrees of freedom plus one.
    Field("blocks", int, 0, values.whole_up_to(values.MOST_BLOCKS), BLOCKS, header="Blocks",
          right=True),
    # The standard error of ln(estimate) over the same blocks: what a figure
    # of another session is compared with.
    Field("log_se", float, None, *OPTIONAL_LOG_SD, unit="of ln(seconds)"),
    # The share of the runs in the machine's slow state.
    Field("slow_share", float, 0.0, values.SHARE, "a share from 0 to 1"),
    Field("slow_blocks", int, 0, values.whole_up_to(values.MOST_BLOCKS), BLOCKS),
    # Where a profile of this machine widened the interval by how far the
    # ratio moves between sessions: that standard deviation (of its log), and
    # the interval of this session alone.
    Field("between_sd", float, None, *OPTIONAL_LOG_SD, unit="of ln(ratio)"),
    Field("within_low", float, None, *OPTIONAL_RATIO),
    Field("within_high", float, None, *OPTIONAL_RATIO),
    # The degrees of freedom of a widened interval, where the profile's term
    # made them fewer than its blocks less one.
    Field("df", float, None, *optional(values.DEGREES, "a number from 0.001 to 1e9")),
    # The standard deviation of one placement's log about its block's mean:
    # how far where the code fell alone moves the build's figure.
    Field("placement_spread", float, None, *OPTIONAL_LOG_SD, header="Placement sd",
          show=share_or_dash, right=True, unit="of ln(seconds)"),
    # How far the session's reference ran above the machine's quiet figure
    # on the row's workload, as a factor of time, where a profile has one.
    Field("above_quiet", float, None, *OPTIONAL_RATIO),
    # Older files, whose ratios were read at the machine's quiet state: the
    # ratio over the blocks as they ran, and whose line took it there.
    Field("ratio_as_ran", float, None, *OPTIONAL_RATIO),
    Field("state_line", str, None, values.optional(lambda v: v in ("session", "profile")),
          "\"session\", \"profile\" or null"),
    # Older files: the ratio of each layout variant alone, lowest and highest.
    Field("layout_low", float, None, *OPTIONAL_RATIO),
    Field("layout_high", float, None, *OPTIONAL_RATIO),
    # Each its name and figures, worded when printed; in older files, its text.
    Field("warnings", list, list, values.warnings,
          "a list of warnings, each a text or an object of its name and figures"),
    # Older files: e.g. that the instructions agree, so the difference is likely layout
    Field("note", str, None, *TEXT_OR_NULL),
    # The row's verdict on its own, where the table's verdicts were judged
    # together (figures/multiplicity.py); None in older files.
    Field("row_verdict", str, None, *TEXT_OR_NULL),
]

DIFF = [
    Field("workload", str, MISSING, lambda v: v in workloads.NAMES, "a workload's name", True,
          header="Workload", csv="workload", page="Workload"),
    Field("build", str, MISSING, values.text, "a build's key", True, csv="build", page="Build"),
    Field("runs", int, MISSING, values.whole_up_to(values.MOST_RUNS), RUNS),
    Field("before", float, MISSING, TIME, SECONDS, show=microseconds, right=True,
          unit="seconds", csv="before_us", page="Before µs"),
    Field("estimate", float, MISSING, TIME, SECONDS, show=microseconds, right=True,
          unit="seconds", csv="after_us", page="After µs"),
    # A change of a time, or of a ratio: its own range is the square of a ratio's.
    Field("ratio", float, MISSING, *optional(values.within(values.positive_number, 1e-12, 1e12),
                                             "a ratio from 1e-12 to 1e+12"),
          show=three_places, right=True, csv="ratio", page="After/before"),
    Field("ci_low", float, MISSING, *optional(values.positive_number, "a positive number"),
          csv="ci_low", page="95 % interval"),
    Field("ci_high", float, MISSING, *optional(values.positive_number, "a positive number"),
          csv="ci_high"),
    Field("p_value", float, MISSING, *optional(values.SHARE, "a number from 0 to 1")),
    Field("verdict", str, MISSING, values.text, "a text", csv="verdict", page="Verdict"),
    # The after row's, worded.
    Field("warnings", list, list, values.texts, "a list of texts"),
    # "ratio": its ratio to the reference after over before; "time": its time.
    Field("compared", str, "time", values.text, "a text", csv="compared"),
    # Whose between-session variance the interval holds: "build" its own,
    # "largest" the largest of its workload in the profile, None none.
    Field("calibrated", str, None, *TEXT_OR_NULL),
    Field("row_verdict", str, None, *TEXT_OR_NULL),
    # Why a change of ratio that a profile covered got no verdict, or None.
    Field("why_none", str, None, *TEXT_OR_NULL),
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


def in_csv(table):
    """The fields the CSV export shows, in the table's order."""
    return [f for f in table if f.csv]


def on_page(table):
    """The fields the report page's table shows, in the table's order."""
    return [f for f in table if f.page]


def checks(table):
    """{name: (check, what it must be, whether it must be present)} of a
    table's fields, as a saved file's rows are checked."""
    return {f.name: (f.check, f.what, f.required) for f in table}
