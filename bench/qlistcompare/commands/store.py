"""`store`: the results store's sessions loaded from saved files (import),
written back out as files (export), or listed a line each (list)."""

import os
import re

from .. import options, workspace
from ..console import COULD_NOT_PRINT, say, show
from ..files import bisections, diffs, jsonfile, outputs, profiles, results, store, validation
from ..processes.paths import shown
from ..settings import Settings
from ..texts.safe import printable

NAME = "store"
HELP = "load saved sessions into the results store, write them back out, or list them"
DESCRIPTION = ("import FILE...: keeps the sessions saved in the files (run --json, a "
               "calibration's session files) in the store; a session it holds already is "
               "said and left; of a bisection (bisect --json), each step's session. "
               "export FOLDER: writes every stored session to FOLDER as a file "
               "of its own, DATE-HASH.json, as run --json saves it. list: a line per stored "
               "session: its date, hash, command, machine and reference.")
SYNOPSIS = "store import FILE... | export FOLDER | list"
ACTIONS = ("import", "export", "list")
# The characters of a stored date a file name is made of.
NAME_CHARACTERS = re.compile(r"[^0-9A-Za-z+-]")


def add_arguments(p):
    p.add_argument("action", choices=ACTIONS, metavar="import|export|list",
                   help="what to do with the store")
    p.add_argument("paths", nargs="*", type=options.file_name, metavar="FILE|FOLDER",
                   help="import: the saved files; export: the folder written to")
    options.add_store(p, refusable=False)
    p.add_argument("-q", "--terse", action="store_true",
                   help="no progress lines: only refusals and failures")


def settings(args):
    wanted = {"import": "at least one FILE", "export": "one FOLDER", "list": "no FILE"}
    counts = {"import": len(args.paths) >= 1, "export": len(args.paths) == 1,
              "list": not args.paths}
    if not counts[args.action]:
        raise options.Refused(f"store {args.action} takes {wanted[args.action]}")
    return Settings(NAME, store_action=args.action, files=tuple(args.paths) or None,
                    terse=args.terse, **options.store_fields(args))


def main(settings, catalogue):
    try:
        with store.open_store(settings.store, write=settings.store_action == "import",
                              notice=say) as opened:
            return {"import": imported, "export": exported,
                    "list": listed}[settings.store_action](opened, settings)
    except store.StoreError as error:
        say(str(error))
        return 1


def sessions_of(path):
    """(the sessions a saved file holds, validated; None and what the file is
    or why it cannot be used; whether it is a file of another kind). A file
    that holds sessions whole, a list of them under "sessions", gives each."""
    try:
        return [results.load(path)], None, False
    except OSError as error:
        return None, f"{shown(path)}: cannot be read: {error.strerror or error}", False
    except validation.ResultsError as error:
        problem = str(error)
    if bisections.is_bisection(path):
        try:
            return [step["session"] for step in bisections.load(path)["steps"]], None, False
        except (OSError, bisections.BisectionError) as error:
            return None, str(error), False
    for found, what in OTHER_KINDS:
        if found(path):
            return None, f"{shown(path)}: {what}", True
    try:
        found = jsonfile.read(path)
    except (OSError, jsonfile.NotJSON):
        return None, problem, False
    held = found.get("sessions") if isinstance(found, dict) else None
    if isinstance(held, list) and held and all(isinstance(d, dict) for d in held):
        try:
            return [validation.validate(doc, f"{path}: sessions[{number}]")
                    for number, doc in enumerate(held)], None, False
        except validation.ResultsError as error:
            return None, str(error), False
    return None, problem, False


# The tool's files that are not sessions, and what import says of each.
OTHER_KINDS = (
    (profiles.is_profile, "a calibration profile, not a session"),
    (diffs.is_diff, "a diff (diff --json), not a session"),
    (results.is_calibration, "calibration figures (calibrate --json), which name their "
     "sessions' files but hold none of them: import those files"),
)


def imported(opened, settings):
    """The exit status of `store import`: 1 where a file could not be read or
    is a damaged session; a file of another kind is said and skipped."""
    status, added, held = 0, 0, 0
    for path in settings.files:
        docs, problem, other = sessions_of(path)
        if docs is None:
            say(f"{problem}; skipped")
            status = status if other else 1
            continue
        for doc in docs:
            if opened.add(doc):
                added += 1
            else:
                held += 1
                say(f"{shown(path)}: held already in the store")
    say(f"{added} sessions kept in the store {opened.where}"
        + (f", {held} held already" if held else ""))
    return status


def file_name(session):
    """A stored session's file: its date (its safe characters) and hash."""
    date = NAME_CHARACTERS.sub("", str(session["date"] or "undated"))[:24] or "undated"
    return f"{date}-{NAME_CHARACTERS.sub('', session['session'])[:16]}.json"


def exported(opened, settings):
    """The exit status of `store export`: every stored session written to
    the folder, each checked as --json is and whole or not at all; a file
    there that is not a saved session is left as it is (status 1)."""
    folder = settings.files[0]
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as error:
        say(f"{shown(folder)}: {error.strerror or error}")
        return 1
    status, written = 0, 0
    stored = {s["session"]: s for s in opened.sessions()}
    for digest, doc in opened.documents(list(stored)):
        path = os.path.join(folder, file_name(stored[digest]))
        try:
            workspace.refuse_if_read(settings, path, "store export")
            outputs.check_path(path, "store export", results.is_session,
                               what="a session saved by run --json")
            outputs.write_atomically(path, results.text_of(doc))
            written += 1
        except outputs.OutputError as error:
            say(str(error))
            status = 1
    say(f"{written} sessions written to {shown(folder)}")
    return status


def listed(opened, settings):
    """The exit status of `store list`."""
    # What the store holds is shown printable: another writer may have put anything there.
    lines = [printable(f"{s['date'] or 'undated'}  {s['session'][:12]}  {s['kind']}  machine "
                       f"{s['machine'] or 'unknown'}  against {s['reference']}")
             for s in opened.sessions()]
    if not lines:
        say(f"the store {opened.where} holds no session")
        return 0
    return 0 if show("\n".join(lines)) else COULD_NOT_PRINT
