"""`list`: the builds this machine knows, whether each can be made here, and
the compilers and flags they can be made with."""

import os

from .. import options
from ..building import choice, qtbuild, qtsource
from ..console import COULD_NOT_PRINT, show, shown
from ..settings import Settings
from ..texts import report

NAME = "list"
HELP = "list the builds and whether they can be made here"
DESCRIPTION = None
SYNOPSIS = "list"


def add_arguments(p):
    p.add_argument("--qt", action="append", default=[], metavar="PREFIX")
    options.add_qt_source_options(p)


def settings(args):
    # Also of run --list-builds, whose other options are run's.
    return Settings(NAME, **options.source_fields(args))


def main(settings, catalogue):
    return listing(settings, catalogue)


def listing(settings, catalogue):
    """The exit status of `list`."""
    candidates, _ = catalogue.candidates(settings.qt)
    candidates += catalogue.from_sources(settings.qt_sources, settings.qt_patches)
    text = report.build_list(candidates, *choice.axis_choices()) + qt_cache_lines()
    return 0 if show(shown(text)) else COULD_NOT_PRINT


def qt_cache_lines():
    """What the cache of QtCores built from source holds, and how it is cleared."""
    found = qtbuild.cached()
    if not found:
        return ""
    root = qtsource.shown_cache(qtsource.cache_root())
    size = sum(size for _, _, size in found) / 2 ** 20
    lines = [f"\nQtCore built from source: {len(found)} in {root} ({size:.0f} MiB; "
             f"rm -r {root} clears them)"]
    for entry, record, _ in found:
        qt = record.get("qt") or {}
        patches = " + ".join(p.get("name", "?") for p in qt.get("patches") or [])
        lines.append(f"  {os.path.basename(entry)}  Qt {qt.get('version')} from "
                     f"{qt.get('source')}{'@' + qt['revision'] if qt.get('revision') else ''}"
                     f"{' + ' + patches if patches else ''}, "
                     f"{' '.join(record.get('inputs', {}).get('cmake_args', []))}")
    return "\n".join(lines) + "\n"
