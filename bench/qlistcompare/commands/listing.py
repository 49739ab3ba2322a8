"""`list`: the builds this machine knows, whether each can be made here, and
the compilers and flags they can be made with."""

from ..texts import report
from . import choice
from .console import COULD_NOT_PRINT, show


def listing(settings, catalogue):
    """The exit status of `list`."""
    candidates, _ = catalogue.candidates(settings.qt)
    text = report.build_list(candidates, *choice.axis_choices())
    return 0 if show(text) else COULD_NOT_PRINT
