"""What a command that builds needs before any work: its outputs checked, the
build root claimed and its lock held; and every signal, lock and output
failure turned into a line and an exit status."""

import os

from ..files import outputs, profiles
from ..making import buildroot, lock, machine, signals
from ..making.paths import shown
from ..making.runner import stop_all
from ..making.signals import Interrupted
from .console import say


def preflight(settings):
    """Every output path checked before any work: a run must not be lost to a
    file that cannot be written at its end."""
    buildroot.claim(settings.build_root)
    checks = [(settings.json, "--json")] + [(c, "--chart") for c in settings.charts]
    for path, option in checks:
        if path:
            outputs.check_path(path, option)
    named = [os.path.realpath(path) for path, _ in checks if path]
    if len(set(named)) < len(named):
        raise outputs.OutputError("--json and --chart name the same file (through a link)")
    for path in named:
        inside = os.path.relpath(path, os.path.realpath(settings.build_root))
        if not inside.startswith("..") and (os.sep in inside or inside.startswith(".")):
            raise outputs.OutputError(f"{path}: inside the build root's own files; save it "
                                      "elsewhere or directly in the build root")
    if settings.command == "calibrate" and settings.keep and not settings.saved:
        os.makedirs(settings.keep, exist_ok=True)
        outputs.check_path(os.path.join(settings.keep, "session-01.json"), "--keep")
    check_profile(settings)


def check_profile(settings):
    """The profile that run reads must be one; the one that calibrate writes
    must not replace a file that is not one."""
    if settings.command == "run" and settings.profile:
        try:
            profiles.load(settings.profile)
        except profiles.Unreadable as error:
            raise outputs.OutputError(f"--profile: cannot be read: {error}") from None
    if settings.command == "calibrate" and not settings.saved:
        path = settings.profile or profiles.default_path(machine.machine_part())
        profiles.check_target(path, make_folder=not settings.profile)


def with_build_root(settings, command):
    """Runs `command` with the outputs checked and the build root's lock held;
    every signal, lock and output failure becomes a line and a status."""
    root = settings.build_root
    with signals.raised_as_exception():
        try:
            preflight(settings)
            with lock.held(root, wait=settings.wait,
                           on_wait=lambda path: say(f"another comparison is using "
                                                    f"{shown(root)}; waiting for "
                                                    "it (--no-wait to stop instead)")):
                return command()
        except (outputs.OutputError, buildroot.Refused, profiles.ProfileError) as error:
            say(str(error))
            return 2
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
