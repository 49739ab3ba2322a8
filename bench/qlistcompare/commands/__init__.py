"""The commands, one module each and one row each in COMMANDS, which the
command line reads; the first is the one run when none is named. Each
module holds:

    NAME, HELP         the command's name and its line in --help
    DESCRIPTION        its own --help's text above the options, or None
    SYNOPSIS           how the list of commands at the foot of --help names it
    add_arguments(p)   adds its options to its parser
    settings(args)     the Settings of its parsed options; options.Refused
                       for a command line it cannot carry out
    main(settings, catalogue)   its exit status
"""

from . import bisect, calibrate, diff, explain, history, listing, nightly, run, store

COMMANDS = (run, diff, explain, listing, calibrate, bisect, history, store, nightly)
