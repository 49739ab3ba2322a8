"""The command line's house: every command is a row of commands.COMMANDS and
every export format a row of exports.FORMATS; these tests hold each row to
what the command line makes of it."""

import argparse
import contextlib
import dataclasses
import io
import os
import tempfile
import unittest

from qlistcompare import cli, exports
from qlistcompare.commands import COMMANDS, diff, run
from qlistcompare.files import results
from qlistcompare.model import defaults, workloads
from qlistcompare.processes import paths
from tests.golden_inputs import NAMES
from tests.test_cli import call

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")
BEFORE, AFTER, PROFILE = (os.path.join(GOLDEN, NAMES[side])
                          for side in ("before", "after", "profile"))
# What each command needs before any option.
POSITIONALS = {"diff": [BEFORE, AFTER], "explain": [AFTER], "bisect": ["HEAD~1", "HEAD"],
               "store": ["list"]}
# Options that take the place of what comes before them: bisect --resume
# goes on as its file says, and names no revisions.
INSTEAD = {("bisect", "--resume"): ["bisect"]}
# The command that offers the formats with a maker of each kind.
OFFERED_BY = {"session": "run", "diff": "diff"}


def flat(text):
    return " ".join(text.split())


def settings_of(argv):
    """The Settings of a command line; SystemExit where it is refused."""
    with contextlib.redirect_stderr(io.StringIO()):
        return cli.arguments(argv)[0]


class Recorder:
    """Stands in for a command's parser: the options it is given."""

    def __init__(self):
        self.added = []

    def add_argument(self, *names, **given):
        self.added.append((names, given))

    def add_mutually_exclusive_group(self):
        return self


def samples(folder):
    """A value of each option, unlike its default: a new option needs one."""
    patch = os.path.join(folder, "fix.patch")
    open(patch, "w").close()
    given = {"-q": [], "-v": [], "--per-row": [], "--control": [], "--no-callgrind": [],
             "--callgrind": [],
             "--no-wait": [], "--force": [], "--builds": ["qt5-x86_64"],
             "--reference": ["qt5-x86_64"], "--compilers": ["clang14"], "--flags": ["O2"],
             "--revs": ["HEAD~1"], "--qt": ["/opt/qt"], "--qt-source": ["debian6"],
             "--qt-patch": [patch], "--cpu": ["none"], "--placements": ["2"], "--align": ["64"],
             "--rounds": ["50"], "--max-seconds": ["9"], "--warmup": ["0"], "--seed": ["4"],
             "--timeout": ["3"], "--build-root": [folder], "--jobs": [str(defaults.JOBS + 1)],
             "--profile": ["p.json"], "--json": ["o.json"], "--chart": ["c.png"],
             "--fail-on": ["slower"], "--threshold": ["2%"], "--sessions": ["4"],
             "--keep": ["kept"], "--from": ["a.json"], "--build": ["qt5-x86_64"],
             "--workload": [workloads.NAMES[-1]], "--top": ["3"], "--error-rate": ["1%"],
             "--resume": ["b.json"], "--machines": [], "--machine": ["0123456789ab"],
             "--store": ["sqlite:history.sqlite"], "--no-store": [], "--fail-on-new-change": [],
             "--base": ["HEAD~2"], "--window": ["3"], "--accept": ["HEAD"]}
    given.update({f.option: [f"out.{f.name}"] for f in exports.FORMATS})
    return given


# A command's own sample where an option of one name takes another value:
# bisect --qt-source is a git checkout; nightly's threshold has a default.
OWN_SAMPLES = {("bisect", "--qt-source"): [paths.ROOT], ("nightly", "--threshold"): ["3%"]}


class CommandTable(unittest.TestCase):
    def test_every_command_has_its_help_and_is_listed_in_the_main_one(self):
        status, out, _ = call(["--help"])
        self.assertEqual(status, 0)
        for command in COMMANDS:
            with self.subTest(command.NAME):
                self.assertIn(flat(f"{command.NAME} {command.HELP}"), flat(out))
                self.assertIn(command.SYNOPSIS, flat(out))
                status, own, err = call([command.NAME, "--help"])
                self.assertEqual(status, 0, err)
                self.assertTrue(own.startswith(f"usage: compare.py {command.NAME} "), own)
                self.assertIn(flat(command.DESCRIPTION or ""), flat(own))

    def test_every_option_of_every_command_lands_in_its_settings(self):
        folder = tempfile.mkdtemp()
        given = samples(folder)
        for command in COMMANDS:
            head = [command.NAME, *POSITIONALS.get(command.NAME, [])]
            plain = settings_of(head)
            self.assertEqual(plain.command, command.NAME)
            recorded = Recorder()
            command.add_arguments(recorded)
            for names, kwargs in recorded.added:
                # The older spellings are another command (below); positionals are in `head`.
                if kwargs.get("help") == argparse.SUPPRESS or not names[0].startswith("-"):
                    continue
                with self.subTest(command=command.NAME, option=names[0]):
                    self.assertIn(names[0], given, "a new option: give it a sample above")
                    own = (command.NAME, names[0])
                    settings = settings_of(INSTEAD.get(own, head) + [
                        names[0], *OWN_SAMPLES.get(own, given[names[0]])])
                    self.assertEqual(settings.command, command.NAME)
                    self.assertNotEqual(settings, plain)

    def test_the_older_spellings_are_the_commands_they_stand_for(self):
        for older, now in [([], ["run"]),
                           (["--builds", "qt5-x86_64"], ["run", "--builds", "qt5-x86_64"]),
                           (["--diff", "a.json", "b.json", "--json", "d.json", "-q"],
                            ["diff", "a.json", "b.json", "--json", "d.json", "-q"]),
                           (["--list-builds", "--qt", "/opt/qt"], ["list", "--qt", "/opt/qt"]),
                           (["run", "--list-builds"], ["list"])]:
            with self.subTest(older):
                self.assertEqual(settings_of(older), settings_of(now))


class ExportTable(unittest.TestCase):
    def test_every_format_is_an_option_where_it_has_a_maker_and_writes_its_text(self):
        doc = results.load(AFTER)
        labels = {key: build.get("label", key) for key, build in doc["builds"].items()}
        found = diff.compared([BEFORE, AFTER], PROFILE)
        subjects = {"session": (doc, labels), "diff": (found,)}
        for kind, name in OFFERED_BY.items():
            for f in exports.FORMATS:
                with self.subTest(kind=kind, format=f.name):
                    folder = tempfile.mkdtemp()
                    path = os.path.join(folder, "out")
                    head = [name, *POSITIONALS.get(name, [])] + (
                        ["--build-root", folder] if name == "run" else [])
                    maker = getattr(f, kind)
                    if maker is None:
                        with self.assertRaises(SystemExit):
                            settings_of(head + [f.option, path])
                        continue
                    # Where standard output is not allowed, "-" is a file of that name.
                    self.assertEqual(settings_of(head + [f.option, "-"]).exports,
                                     {f.name: "-" if f.stdout else os.path.abspath("-")})
                    # No chart: this is about the exports.
                    settings = dataclasses.replace(settings_of(head + [f.option, path]),
                                                   charts=())
                    self.assertEqual(settings.exports, {f.name: path})
                    said = io.StringIO()
                    with contextlib.redirect_stderr(said):
                        ok = (run.save(doc, labels, settings, [].append) if kind == "session"
                              else diff.save(settings, found))
                    self.assertTrue(ok, said.getvalue())
                    self.assertIn(f"{f.what} written to", said.getvalue())
                    with open(path) as written:
                        self.assertEqual(written.read(), maker(*subjects[kind], settings))


if __name__ == "__main__":
    unittest.main()
