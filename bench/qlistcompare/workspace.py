"""What a command that builds needs before any work: its outputs checked, the
build root claimed and its lock held; and every signal, lock and output
failure turned into a line and an exit status. And the exports written, each
checked again first."""

import os
import re
import stat

from . import exports
from .building import buildroot, checks, choice, lock
from .console import say
from .files import bisections, diffs, jsonfile, outputs, profiles, results, store
from .measuring import machine
from .processes import paths, signals
from .processes.paths import shown
from .processes.runner import stop_all
from .processes.signals import Interrupted

# The package's own folder and its entry point: no output replaces them, --force or not.
PACKAGE = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
OWN_FILES = (os.path.join(os.path.dirname(PACKAGE), "compare.py"),)
# {path: outputs.Checked} of this command's outputs, as the preflight found them.
CHECKED = {}
# What --json of each command may replace without --force.
KINDS = {"run": (results.is_session, "a session saved by run --json"),
         "calibrate": (results.is_calibration, "calibration figures saved by calibrate --json"),
         "diff": (diffs.is_diff, "a diff saved by diff --json"),
         "bisect": (bisections.is_bisection, "a bisection saved by bisect --json"),
         "history": (lambda path: jsonfile.of_kind(path, "qlistcompare history", "a history"),
                     "a history saved by history --json")}


def preflight(settings, claim=True):
    """Every output path checked before any work: a run must not be lost to a
    file that cannot be written at its end. Without `claim`, nothing is made:
    the outputs whose folder is the build root still to be made wait for the
    check that claims it."""
    if not claim:
        check_outputs(settings, unmade=[settings.build_root]
                      if not os.path.exists(settings.build_root) else [])
        return
    buildroot.claim(settings.build_root)
    check_outputs(settings)
    for path in CHECKED:
        inside = os.path.relpath(path, os.path.realpath(settings.build_root))
        if not inside.startswith("..") and (os.sep in inside or inside.startswith(".")):
            raise outputs.OutputError(f"{path}: inside the build root's own files; save it "
                                      "elsewhere or directly in the build root")
    if settings.command == "calibrate" and not settings.saved:
        folder = kept_folder(settings)
        refused = keep_refused(folder, settings.keep is not None)
        if refused:
            raise outputs.OutputError(f"--keep {folder}: {refused}")
        os.makedirs(folder, exist_ok=True)
        outputs.check_path(os.path.join(folder, "session-01.json"), "--keep")
    check_profile(settings)


def kept_folder(settings):
    """Where a calibration keeps its sessions' files: --keep, or the build root's."""
    return settings.keep or os.path.join(settings.build_root, "calibration")


def keep_refused(folder, given):
    """Why the sessions may not be saved in `folder`, or None: it must be a
    folder of this user's that no one else may write in, reached through no
    other user's link, and one the user named must hold no sessions yet
    (they would be replaced)."""
    foreign = outputs.foreign_link(folder)
    if foreign:
        return f"{foreign} is a link of another user's, which is not followed"
    real = os.path.realpath(folder)
    if os.path.lexists(folder) and not paths.owned_alone(real, stat.S_ISDIR, 0o022):
        return "not a folder of this user's that no one else may write in"
    if given and os.path.isdir(folder):
        found = sorted(n for n in os.listdir(folder)
                       if re.fullmatch(r"(session|interrupted)-\d+\.json", n))
        if found:
            return (f"holds the sessions of an earlier calibration ({found[0]}), which this one "
                    "would replace: name an empty folder, or move them")
    return None


def outputs_refused(settings):
    """For a command that builds nothing, so has no preflight: its outputs
    checked here (check_outputs); whether one was refused, said in a line."""
    try:
        check_outputs(settings)
    except outputs.OutputError as error:
        say(str(error))
        return True
    return False


def check_outputs(settings, unmade=()):
    """--json and --chart checked, and noted as they are now: none replaces a
    file of another kind (unless --force), one of the tool's own, an input, a
    link or a device; no two name the same file. An output in one of the
    folders `unmade` (not there yet) is left to a later check."""
    CHECKED.clear()
    # An input first: --force lets a file of another kind go, never one being read.
    inputs = {os.path.realpath(p): p for p in settings.saved or ()}
    for path, option in ((settings.json, "--json"), (settings.profile, "--profile")):
        if path and settings.command == "calibrate" and os.path.realpath(path) in inputs:
            raise outputs.OutputError(f"{option} {path}: is one of the sessions read (--from "
                                      f"{inputs[os.path.realpath(path)]}); name another file")
    if settings.command == "calibrate" and settings.profile:
        # The profile a calibration writes: no more the store than any other output.
        refuse_if_read(settings, settings.profile, "--profile")
    ours, what = KINDS.get(settings.command, (None, None))
    checks = [(settings.json, "--json", ours)] + [(c, "--chart", None) for c in settings.charts]
    # The exports: any file may be replaced by them, as by a chart.
    checks += [(settings.exports.get(f.name), f.option, None) for f in exports.FORMATS]
    # Standard output replaces no file.
    checks = [(path, option, kind) for path, option, kind in checks if path != outputs.STDOUT]
    for path, option, _ in checks:
        real = os.path.realpath(path) if path else None
        if real and (real in OWN_FILES or not os.path.relpath(real, PACKAGE).startswith("..")):
            raise outputs.OutputError(f"{option} {path}: one of this tool's own files; name "
                                      "another file")
    later = {os.path.abspath(folder) for folder in unmade}
    checks = [(path, option, kind) for path, option, kind in checks
              if not (path and os.path.dirname(os.path.abspath(path)) in later)]
    found = [outputs.check_path(path, option, kind, settings.force, what)
             for path, option, kind in checks if path]
    # --force lets a file of another kind go, never one this command reads.
    for checked, (path, option, _) in zip(found, [c for c in checks if c[0]]):
        refuse_if_read(settings, path, option, checked.target)
    named = [checked.target for checked in found]
    if len(set(named)) < len(named):
        raise outputs.OutputError("two of --json, --chart and the exports name the same file "
                                  "(through a link)")
    CHECKED.update({checked.target: checked for checked in found})


# The commands that read or keep sessions in a store.
STORE_COMMANDS = ("run", "calibrate", "bisect", "history", "store", "nightly")
# What SQLite keeps beside its file while it is open.
SQLITE_SIDES = ("", "-wal", "-shm", "-journal")


def files_read(settings):
    """{real path: as given} of the files a command reads or keeps its
    sessions in: no output replaces one, --force or not. Its named inputs
    (diff's files, calibrate --from's sessions, run's
    and diff's profile) and its SQLite store, that file's -wal and -shm files too."""
    named = list(settings.files or ()) if settings.command == "diff" else []
    named += list(settings.saved or ())
    # A profile is read by every command that takes one but calibrate, which writes it.
    named += [settings.profile] if settings.profile and settings.command != "calibrate" else []
    found = {os.path.realpath(p): p for p in named}
    if settings.command in STORE_COMMANDS and not settings.no_store:
        path = store.sqlite_file(settings.store)
        if path:
            found.update({os.path.realpath(path + side): f"the store {paths.shown(path)}"
                          for side in SQLITE_SIDES})
    return found


def refuse_if_read(settings, path, option, target=None):
    """OutputError where the output `path` (or the file `target` it writes,
    a link's end) is one of the files the command reads (files_read)."""
    read = files_read(settings)
    for real in {os.path.realpath(path), os.path.realpath(target or path)}:
        if real in read:
            raise outputs.OutputError(f"{option} {path}: is one of the files read "
                                      f"({read[real]}); name another file")


def check_again(settings, path, option="--json"):
    """Just before `path` is written: OutputError unless what is there is what
    the preflight found (another comparison may have saved there while this one
    waited for the lock; --force or not, it is theirs), or, for a path it did
    not check, unless it may be written now."""
    if path == outputs.STDOUT:
        return
    refuse_if_read(settings, path, option)
    earlier = next((c for c in CHECKED.values() if c.path == path), None)
    if earlier is not None:
        outputs.check_unchanged(earlier, option)
    else:
        ours, what = KINDS.get(settings.command, (None, None)) if option == "--json" else (
            None, None)
        outputs.check_path(path, option, ours, settings.force, what)


def written(path):
    """Notes the checked output `path` as this command has just written it: a
    file it writes again and again (a bisection, after each step) is checked
    against what it wrote last."""
    for target, checked in CHECKED.items():
        if checked.path == path:
            CHECKED[target] = outputs.Checked(path, target, outputs.stamp(target))


def write_exports(settings, made_for, *subject):
    """Writes each export asked for whose format has a maker `made_for`
    ("session" or "diff", given `subject` and the settings), each whole or not
    at all; a failure is a line, and the rest are written. Whether all were."""
    ok = True
    for found in exports.FORMATS:
        path, maker = settings.exports.get(found.name), getattr(found, made_for)
        if not path or not maker:
            continue
        try:
            check_again(settings, path, found.option)
            outputs.write_atomically(path, maker(*subject, settings))
            say(f"{found.what} written to {exports.where(path)}")
        except outputs.OutputError as error:
            say(f"{found.option}: not written: {error}")
            ok = False
    return ok


def keep_in_store(settings, doc, say=say):
    """Keeps a session in the store (Settings.store: its URL or path, None
    for $QLISTBENCH_STORE or the user's own) unless --no-store; after its
    file is saved, so a store that fails loses nothing. Its failure is one
    line (to `say`), without a password; a session the store holds already
    is no failure. Whether it is kept (or was to be kept nowhere)."""
    if settings.no_store:
        return True
    try:
        with store.open_store(settings.store, notice=say) as kept:
            if kept.add(doc, kind=settings.command):
                say(f"session kept in the store {kept.where}")
            else:
                say(f"session held already in the store {kept.where}")
        return True
    except store.StoreError as error:
        say(f"session not kept in the store: {error}")
    except Exception as error:
        # Whatever the store does, the report of what was measured still follows.
        say(f"session not kept in the store: {type(error).__name__}: "
            f"{store.scrubbed(store.one_line(error), store.secrets_of(settings.store))}")
    return False


def check_profile(settings):
    """The profile that run reads must be one; the one that calibrate writes
    must not replace a file that is not one."""
    if settings.command == "run" and settings.profile:
        try:
            profiles.load(settings.profile)
        except profiles.Unreadable as error:
            if os.path.isfile(settings.profile):
                # A damaged file, not a mistyped name: status 1, as diff gives it.
                raise profiles.Unreadable(f"--profile: cannot be read: {error}") from None
            raise outputs.OutputError(f"--profile: cannot be read: {error}") from None
    if settings.command == "calibrate" and not settings.saved:
        path = settings.profile or profiles.default_path(machine.machine_part())
        profiles.check_target(path, make_folder=not settings.profile)


def building(settings, catalogue, command):
    """The exit status of `command(settings, catalogue)`, a command that
    builds: what the command line left to the tool chosen (checks.settled),
    then the command run with the build root (with_build_root), what was asked
    for checked first; a build that cannot be made is one line (status 2)."""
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


def with_build_root(settings, command, before=None):
    """Runs `command` with the outputs checked, then `before` (the checks of
    what was asked for, which need no lock), and the build root's lock held;
    every signal, lock and output failure becomes a line and a status."""
    root = settings.build_root
    with signals.raised_as_exception():
        try:
            # What needs no folder made first: a refused command makes none.
            preflight(settings, claim=False)
            if before:
                before()
            preflight(settings)
            with lock.held(root, wait=settings.wait,
                           on_wait=lambda path: say(f"another comparison is using "
                                                    f"{shown(root)}; waiting for "
                                                    "it (--no-wait to stop instead)")):
                return command()
        except (outputs.OutputError, buildroot.Refused, profiles.ProfileError) as error:
            say(str(error))
            return 2
        except profiles.Unreadable as error:
            say(str(error))
            return 1
        except lock.Busy:
            say(f"another comparison is using {shown(root)} (--no-wait)")
            return 1
        except Interrupted as signal:
            say(f"interrupted by {signal.name} before anything was measured")
            return signal.status
        except OSError as error:
            # A folder that cannot be made or written, a program that cannot be started.
            where = f" ({error.filename})" if error.filename else ""
            say(f"cannot go on: {error.strerror or error}{where}")
            return 1
        finally:
            stop_all()
