"""What a command says and prints: one line at a time on standard error, the
report on standard output; a closed or broken stream costs only the text."""

import os
import shutil
import sys

from .model import statuses
from .processes.progress import write_line
from .texts import wrap
from .texts.safe import printable

# The statuses the commands take from here.
COULD_NOT_PRINT = statuses.COULD_NOT_PRINT
GATE = statuses.GATE

# Under --terse, the lines said are held here, and said only should the command
# fail: a terse success says nothing, a failure all that led to it.
_held = None
# Where the report goes: standard error when an output took standard output (`-`).
_report_on_stderr = False


def report_on_stderr(on=True):
    global _report_on_stderr
    _report_on_stderr = on


def report_stream():
    return sys.stderr if _report_on_stderr else sys.stdout


def hold_lines():
    global _held
    _held = []


def release_lines(say_them):
    """Ends the holding; says what was held when `say_them`."""
    global _held
    held, _held = _held, None
    for line in (held or []) if say_them else []:
        say(line)


def terse():
    """Whether lines are held back (--terse)."""
    return _held is not None


def width():
    """The report's width: its terminal's columns, or the tables' 100 where it
    goes to a pipe or a file."""
    stream = report_stream()
    try:
        if stream is not None and stream.isatty():
            return max(40, shutil.get_terminal_size((wrap.WIDTH, 24)).columns)
    except (OSError, ValueError):
        pass
    return wrap.WIDTH


def shown(text):
    """A report as it is printed: its prose wrapped to the report's width."""
    return wrap.wrapped(text, width())


def colour():
    """Whether the report may be coloured: its stream is a terminal, and
    neither NO_COLOR nor a dumb terminal says otherwise."""
    if os.environ.get("NO_COLOR") or os.environ.get("TERM") == "dumb":
        return False
    stream = report_stream()
    try:
        return stream is not None and stream.isatty()
    except (OSError, ValueError):
        return False


def say(message, hold=True):
    """One line on standard error; a closed or broken stream costs only the line.
    A key or field a saved file named reaches the terminal printable; the
    lines of a build's log it quotes stay lines. Under --terse it is held
    back unless not `hold`."""
    if sys.stderr is None:
        # Started with standard error closed: print would write to standard output.
        return
    if _held is not None and hold:
        _held.append(message)
        return
    message = "\n".join(printable(line) for line in message.split("\n"))
    try:
        write_line(sys.stderr, "compare: " + message)
    except (OSError, ValueError):
        pass


def silence_stdout():
    """Points standard output at /dev/null, so that the interpreter's own last
    flush fails no more."""
    if sys.stdout is None:
        return
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


def show(text):
    """Prints `text` (on standard error when an output is standard output);
    whether it could be. A reader gone, a full disk or a closed terminal
    costs the text, never what was saved before."""
    stream = report_stream()
    if stream is None:
        # Started with the stream closed: print would drop the text and say nothing.
        name = "error" if _report_on_stderr else "output"
        say(f"the report could not be printed: standard {name} is closed")
        return False
    try:
        print(text, file=stream, flush=True)
        return True
    except (OSError, ValueError) as error:
        if not _report_on_stderr:
            silence_stdout()
        say(f"the report could not be printed: {getattr(error, 'strerror', None) or error}")
        return False


def tolerant_streams():
    """A terminal that cannot encode a character (µ, –) gets a stand-in for it."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.reconfigure(errors="replace")
        except (AttributeError, ValueError, OSError):
            pass
