"""`bisect GOOD BAD`: the first commit between two revisions (of this tree,
or of a qtbase checkout with --qt-source) that changed a workload's time.
One session of the two ends first; then each step one session of the
candidate beside the two ends of the range still open, each decision a
comparison within that session, each saved as it ends. Its parts: where it
starts (started), the walk (walk), a step's figures (steps) and a merge's
side (sides)."""

import argparse
import os

from ... import options, workspace
from ...console import say
from ...model import defaults, workloads
from ...settings import Settings
from . import started, walk

NAME = "bisect"
HELP = "the first commit between GOOD and BAD that changed a workload's time"
DESCRIPTION = ("bisect GOOD BAD: one session of GOOD beside BAD; where a workload's time "
               "changed, the commits between them along BAD's first parents, each timed in "
               "one session beside the two ends of the range still open, until the first "
               "one that changed it is found. Revisions of this tree, or with --qt-source "
               "FOLDER of a qtbase git checkout, QtCore built from it at each step. Each "
               "commit timed is built with its own build scripts and its programs run: "
               "bisect only a history you trust. Each step is saved as it ends: bisect "
               "--resume FILE goes on from there, with the session options it started with.")
SYNOPSIS = "bisect GOOD BAD"
DEFAULT_JSON = "bisect.json"


def add_arguments(p):
    p.add_argument("revisions", nargs="*", metavar="GOOD BAD",
                   help="the revision with the old time and the one with the new")
    options.add_voice(p)
    p.add_argument("--builds", type=options.build_key, metavar="KEY",
                   help=f"the build whose code is bisected (default {defaults.REFERENCE})")
    p.add_argument("--qt-source", type=qt_checkout, metavar="FOLDER",
                   help="bisect the commits of this qtbase git checkout instead, QtCore built "
                   "from each (cached per content, as --qt-source of run)")
    p.add_argument("--workload", choices=workloads.NAMES,
                   help="the workload bisected (default: the one whose time moved most)")
    p.add_argument("--error-rate", type=options.threshold, default=defaults.BISECT_ERROR_RATE,
                   metavar="SHARE", help="how often, at most, the whole bisection may name a "
                   "wrong commit, 5%% or 0.05 (default 5%%): each decision is held to a share "
                   "of it")
    p.add_argument("--json", type=options.file_name, metavar="FILE",
                   help=f"the bisection, saved after every step (default {DEFAULT_JSON} in "
                   "the build root); a new bisection never replaces another's")
    p.add_argument("--resume", type=resume_file, metavar="FILE",
                   help="go on with the bisection saved in FILE, measuring nothing twice, "
                   "its steps timed with the session options it started with")
    options.add_exports(p, "bisection")
    options.add_store(p)
    options.add_session_options(p, rounds=None)


def qt_checkout(text):
    folder = options.file_name(text)
    if not os.path.isdir(os.path.join(folder, ".git")) and not os.path.isfile(
            os.path.join(folder, ".git")):
        raise argparse.ArgumentTypeError(f"{text}: not a git checkout of qtbase")
    return folder


def resume_file(text):
    """A regular file: a pipe or a device would be read from forever."""
    path = options.file_name(text)
    if os.path.exists(path) and not os.path.isfile(path):
        raise argparse.ArgumentTypeError(f"{text}: not a regular file, so not a saved "
                                         "bisection")
    return path


def settings(args):
    if args.resume and args.revisions:
        raise options.Refused("bisect --resume FILE goes on as the file says: name no "
                              "revisions")
    if not args.resume and len(args.revisions) != 2:
        raise options.Refused("bisect: name GOOD and BAD (or --resume FILE)")
    if args.builds and "@" in args.builds:
        raise options.Refused(f"bisect --builds {args.builds}: name the build without a "
                              "revision; GOOD and BAD are the revisions")
    json = args.resume or args.json or os.path.join(args.build_root, DEFAULT_JSON)
    return Settings(NAME, builds=(args.builds or defaults.REFERENCE,),
                    revisions=tuple(args.revisions) or None, qt_history=args.qt_source,
                    workload=args.workload, error_rate=args.error_rate, json=json,
                    resume=args.resume, exports=options.chosen_exports(args),
                    **options.store_fields(args), **options.session_fields(args),
                    **options.voice_fields(args))


def main(settings, catalogue):
    try:
        settings, doc = started.started(settings, say)
    except started.Refused as refused:
        say(str(refused))
        return refused.status
    return workspace.building(settings, catalogue,
                              lambda s, c: walk.Bisector(s, c, doc).run())
