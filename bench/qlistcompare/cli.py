"""The command line: a parser made from the table of commands
(commands.COMMANDS), each adding its own options; the command line parsed
into one Settings by the command named, then carried out by it; and a bad
command line turned into exit status 2."""

import argparse
import os
import sys

from . import VERSION, options
from .building import builds as buildlib
from .building import choice
from .commands import COMMANDS
from .console import (COULD_NOT_PRINT, GATE, hold_lines, release_lines, report_on_stderr, say,
                      silence_stdout, tolerant_streams)
from .files.outputs import STDOUT
from .model.statuses import OK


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
    if settings.terse:
        hold_lines()
    # Standard output is then that output's alone.
    report_on_stderr(STDOUT in (settings.json, *settings.exports.values()))
    status = 1
    try:
        status = command_status(settings, catalogue)
        return status
    finally:
        release_lines(status not in (OK, GATE))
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
    return command_named(settings.command).main(settings, catalogue)


def command_named(name):
    return next(command for command in COMMANDS if command.NAME == name)


def parser():
    keys = ", ".join(b.key for b in buildlib.standard_builds(probe=False))
    p = argparse.ArgumentParser(
        prog="compare.py",
        description="Builds qlistbench in several configurations, times the builds "
        "interleaved over several code placements, and prints per workload and build its time, "
        "its ratio to a reference build with a 95 % interval and a verdict, and the exact "
        "instruction counts from one run of each Linux build under callgrind.",
        epilog=f"Commands: {', '.join(command.SYNOPSIS for command in COMMANDS)}. "
        f"Builds: {keys} (the Win32 ones under Wine, once "
        "scripts/build-qt-windows.sh has built Qt for Windows; `list` tells which can be made "
        "here), each also along a compiler, flags and a revision in that order: "
        "qt6-x86_64-clang16, qt5-i386-gcc-O2, qt6-x86_64@HEAD~1. Exit status: 0; 1 when a build "
        "that was asked for or could be made was not measured, or a file could not be written "
        "or read, or the report could not be printed; 2 on a bad command line; 3 when all went "
        "well and a row has the verdict of --fail-on; 4 when all went well, no row has it, "
        "but --fail-on cannot tell (a row without a verdict, a session cut short); 128 + N when "
        "stopped by signal N (what was measured is saved first, then printed).")
    p.add_argument("--version", action="version", version=f"%(prog)s {VERSION}")
    commands = p.add_subparsers(dest="command", metavar="COMMAND")
    for command in COMMANDS:
        command.add_arguments(commands.add_parser(command.NAME, help=command.HELP,
                                                  description=command.DESCRIPTION))
    return p


def arguments(argv):
    """(the Settings of a command line, the parser, for its errors)."""
    argv = list(sys.argv[1:] if argv is None else argv)
    names = tuple(command.NAME for command in COMMANDS)
    if not argv or argv[0] not in names + ("-h", "--help", "--version"):
        argv.insert(0, names[0])
    p = parser()
    args = p.parse_args(argv)
    try:
        options.check_outputs(args)
        return command_named(args.command).settings(args), p
    except options.Refused as error:
        p.error(str(error))
