"""The report's export formats, one row each: its option and help, whether
it may go to standard output, and its makers, of a session's text (run) and
of a diff's; a command offers the formats that have a maker for what it
reports. The options are made from these rows (options.add_exports), the
outputs checked (workspace.check_outputs) and written (workspace.write_exports)."""

from dataclasses import dataclass

from .figures import gate
from .figures.intervals import control_keys
from .files import outputs
from .processes.paths import shown
from .texts import bisect_page
from .texts import exports as export_texts
from .texts import page, summary


def session_summary(doc, labels, settings):
    controls = control_keys(doc)
    return summary.summary(
        doc["summary"], labels, f"Against {labels.get(doc['reference'], doc['reference'])}",
        controls, settings.threshold, settings.fail_on,
        gate.finding(doc["summary"], settings.fail_on, settings.threshold, controls,
                     doc["reference"], {"the session": doc}) if settings.fail_on else None)


def diff_summary(found, settings):
    controls = control_keys(found.after)
    reference = gate.diff_reference(found.before, found.after)
    return summary.summary(
        found.rows, found.labels, "After over before", controls, settings.threshold,
        settings.fail_on, gate.finding(found.rows, settings.fail_on, settings.threshold,
                                       controls, reference,
                                       {"BEFORE": found.before, "AFTER": found.after})
        if settings.fail_on else None)


def diff_markdown(found, settings):
    # The reference is named only where both sessions share it.
    reference = found.after["reference"] if found.before["reference"] == found.after[
        "reference"] else None
    return export_texts.diff_markdown(found.rows, found.labels, reference,
                                      control_keys(found.after))


@dataclass(frozen=True)
class Format:
    name: str  # its key in Settings.exports
    option: str
    help: str
    what: str  # as the line that says it was written names it
    # Makers of its text, each None where the format is not offered there:
    # session(doc, labels, settings) for run, diff(found, settings) for diff,
    # bisection(doc, settings) for bisect.
    session: object = None
    diff: object = None
    bisection: object = None
    stdout: bool = True  # whether "-", standard output, may be named
    metavar: str = "FILE"
    # Where its option is listed: with the exports, or with --fail-on and
    # --threshold, as the summary for a pull request is.
    group: str = "exports"

    @property
    def dest(self):
        return "export_" + self.name


FORMATS = (
    Format("markdown", "--export-markdown",
           "write the headline and the table to FILE as Markdown (- for standard output, the "
           "report then on standard error)", "the Markdown report",
           session=lambda doc, labels, settings: export_texts.session_markdown(doc, labels),
           diff=diff_markdown),
    Format("csv", "--export-csv",
           "write the table's rows to FILE as CSV, one per workload and build (- for standard "
           "output, the report then on standard error)", "the CSV rows",
           session=lambda doc, labels, settings: export_texts.session_csv(doc, labels),
           diff=lambda found, settings: export_texts.diff_csv(found.rows, found.labels)),
    Format("html", "--html", "write a report page to FILE: one self-contained HTML file",
           "the report page", stdout=False,
           session=lambda doc, labels, settings: page.session_page(doc, labels,
                                                                   settings.build_root),
           diff=lambda found, settings: page.diff_page(settings.files, found),
           bisection=lambda doc, settings: bisect_page.page(doc)),
    Format("summary", "--summary",
           "write at most 10 lines of Markdown for a pull request to FILE (- for standard "
           "output): the changes first, with the threshold", "the summary",
           session=session_summary, diff=diff_summary, group="gate"),
)


def where(path):
    """An output's place, as a line names it."""
    return "standard output" if path == outputs.STDOUT else shown(path)
