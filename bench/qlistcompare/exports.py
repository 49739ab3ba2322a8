"""The report's exports written: --export-markdown, --export-csv, --html and
--summary, each whole or not at all; a failure is a line, and the rest are
written."""

from .files import outputs
from .processes.paths import shown
from . import workspace
from .console import say

OPTIONS = (("markdown", "--export-markdown", "the Markdown report"),
           ("csv", "--export-csv", "the CSV rows"),
           ("html", "--html", "the report page"),
           ("summary", "--summary", "the summary"))


def where(path):
    """An output's place, as a line names it."""
    return "standard output" if path == outputs.STDOUT else shown(path)


def write(settings, makers):
    """Writes each export asked for with its maker in `makers` ({name: a
    function of no arguments giving the text}); whether all were written."""
    ok = True
    for name, option, what in OPTIONS:
        path = getattr(settings, name)
        if not path or name not in makers:
            continue
        try:
            workspace.check_again(settings, path, option)
            outputs.write_atomically(path, makers[name]())
            say(f"{what} written to {where(path)}")
        except outputs.OutputError as error:
            say(f"{option}: not written: {error}")
            ok = False
    return ok
