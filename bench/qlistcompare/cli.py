"""The command line: the options parsed into one Settings (options.py), the
command chosen, and a bad command line turned into exit status 2. Each
command lives in commands/, one module each."""

import os

from .building import checks, choice
from .commands.calibrate import calibrate
from .console import (COULD_NOT_PRINT, GATE, hold_lines, release_lines, report_on_stderr, say,
                      silence_stdout, tolerant_streams)
from .commands.diff import diff
from .commands.explain import explain
from .commands.listing import listing
from .commands.run import run
from .workspace import with_build_root
from .files.outputs import STDOUT
from .options import arguments


def main(argv=None, catalogue=None):
    """The exit status of one command; `catalogue` says which builds exist and
    how they are made (stand-ins in the tests)."""
    tolerant_streams()
    catalogue = catalogue or choice.Catalogue()
    if not working_folder_exists():
        say("the working folder no longer exists (removed while this shell was in it): cd to "
            "one that does and run again")
        return 1
    try:
        settings, _ = arguments(argv)
    except OSError:
        # --help into a pipe whose reader has gone.
        silence_stdout()
        return COULD_NOT_PRINT
    if settings.quiet:
        hold_lines()
    # Standard output is then that output's alone.
    report_on_stderr(STDOUT in (settings.json, *settings.exports.values()))
    status = 1
    try:
        status = command_status(settings, catalogue)
        return status
    finally:
        release_lines(status not in (0, GATE))
        report_on_stderr(False)


def working_folder_exists():
    """Whether the process's working folder is still there: every relative
    path, and every tool started, depends on it."""
    try:
        os.getcwd()
    except FileNotFoundError:
        return False
    return True


def command_status(settings, catalogue):
    if settings.command == "diff":
        return diff(settings)
    if settings.command == "explain":
        return explain(settings)
    if settings.command == "list":
        return listing(settings, catalogue)
    if settings.command == "calibrate" and settings.saved:
        # Figures from saved files: nothing is built, so no build root is needed.
        return calibrate(settings, catalogue)
    command = run if settings.command == "run" else calibrate
    try:
        settings = checks.settled(settings, catalogue)
        # Before anything is built or timed, and before waiting for another
        # session's lock on the build root: a typo is said at once.
        return with_build_root(settings, lambda: command(settings, catalogue),
                               before=lambda: checks.before_anything(settings, catalogue))
    except choice.ChoiceError as error:
        # One line naming the fix; the usage would hide it.
        say(str(error))
        return 2
