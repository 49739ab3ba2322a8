"""`explain`: where two builds' instructions differ, function by function,
from the counts saved files hold; nothing is run.

    explain FILE                 every build of a session against its reference
    explain BEFORE AFTER         each build the two sessions share, AFTER against BEFORE
    explain A B --from FILE...   build B against build A (B from the second file, if two)
"""

import os
from dataclasses import dataclass

from .. import options
from ..console import COULD_NOT_PRINT, say, show, shown
from ..figures import explanation
from ..files import results
from ..model import defaults, workloads
from ..settings import Settings
from ..texts import explanation as texts
from ..texts import safe

NAME = "explain"
HELP = "where two builds' instructions differ, function by function, from saved files"
DESCRIPTION = ("explain FILE: every build of a session against its reference; explain BEFORE "
               "AFTER: each build two sessions share, AFTER against BEFORE (--build KEY: that "
               "one); explain A B --from FILE [FILE]: build B against build A (B from the "
               "second file where two are given). Nothing is run.")
SYNOPSIS = "explain FILE [FILE]"


def add_arguments(p):
    p.add_argument("items", nargs="+", metavar="FILE_OR_BUILD")
    p.add_argument("--from", dest="saved", nargs="+", type=options.file_name, metavar="FILE",
                   help="the saved session (or BEFORE and AFTER) the two builds are in")
    p.add_argument("--build", metavar="KEY", help="explain BEFORE AFTER: this build alone")
    p.add_argument("--workload", choices=workloads.NAMES, help="this workload alone")
    p.add_argument("--top", type=options.whole(1), default=defaults.TOP_FUNCTIONS,
                   help="functions named in each table (default %(default)s)")
    p.add_argument("-v", "--verbose", action="store_true",
                   help="also the code of each workload's top function, BEFORE against AFTER")


def settings(args):
    if len(args.items) > 2:
        raise options.Refused("explain: name one or two saved files, or two builds with --from")
    return Settings(NAME, files=tuple(args.items), saved=options.tuple_or_none(args.saved),
                    builds=(args.build,) if args.build else None, workload=args.workload,
                    top=args.top, verbose=args.verbose)


def main(settings, catalogue):
    return explain(settings)


class Refused(Exception):
    """A pair that cannot be explained, in one line."""


@dataclass
class Side:
    doc: dict
    key: str

    @property
    def entry(self):
        return self.doc.get("instructions", {}).get(self.key) or {}

    @property
    def label(self):
        return self.doc["builds"][self.key].get("label", self.key)


def load(path):
    # Names and labels from a file reach the terminal.
    return safe.printable_all(results.load(path))


def pairs(items, files, build):
    """(before Side, after Side) pairs of what the command line names."""
    if files:
        docs = [load(path) for path in files]
        if len(items) != 2:
            raise Refused("explain A B --from FILE: name two builds")
        return [(side(docs[0], items[0]), side(docs[-1], items[1]))]
    if len(items) == 1:
        doc = load(items[0])
        return [(side(doc, doc["reference"]), side(doc, key))
                for key in doc["builds"] if key != doc["reference"] and key in doc.get(
                    "instructions", {})]
    if not all(os.path.isfile(item) for item in items):
        missing = next(item for item in items if not os.path.isfile(item))
        raise Refused(f"no file {missing}: explain BEFORE AFTER takes two saved files, "
                      "explain A B --from FILE two builds of one")
    before, after = (load(path) for path in items)
    keys = [build] if build else [k for k in after["builds"] if k in before["builds"]]
    return [(side(before, key), side(after, key)) for key in keys]


def side(doc, key):
    if key not in doc["builds"]:
        raise Refused(f"no build {safe.printable(key)} in the file; it has "
                      f"{', '.join(doc['builds'])}")
    return Side(doc, key)


def pair_text(before, after, chosen, verbose, top=defaults.TOP_FUNCTIONS):
    """The explanation of each chosen workload between two builds."""
    if before.label == after.label and before.doc is not after.doc:
        labels = (f"{before.label} (BEFORE)", f"{after.label} (AFTER)")
    else:
        labels = (before.label, after.label)
    lacking = [label for label, s in zip(labels, (before, after))
               if not all(explanation.has_functions(s.entry, w) for w in chosen)]
    if lacking:
        return (f"{' and '.join(lacking)}: no counts by function (a session of an older "
                "version, with --no-callgrind, or a build valgrind cannot run): run it again")
    blocks = []
    for workload in chosen:
        found = explanation.explain(before.entry, after.entry, workload)
        text = texts.explanation_text(found, *labels, top=top)
        if verbose and not found.same:
            text += code_text(found, before.entry, after.entry, labels)
        blocks.append(text)
    return "\n\n".join(blocks)


def code_text(found, before, after, labels):
    """The code of the top function: where only one build has it, that build's
    code, then the diff of the top function both builds have."""
    text = ""
    top = found.parts[0] if found.parts else None
    if top and (top.before is None or top.after is None):
        entry, label = (after, labels[1]) if top.before is None else (before, labels[0])
        text += (f"\n\nCode of {texts.short_name(top.name)}, {label} alone:\n"
                 + texts.code_listing(entry, top.name, label))
    matched = found.top_matched()
    if matched:
        text += (f"\n\nCode of {texts.short_name(matched)}, {labels[0]} against {labels[1]}:\n"
                 + texts.code_diff(before, after, matched, *labels,
                                   after_name=found.after_name(matched)))
    return text


def explain(settings):
    """The exit status of `explain`."""
    chosen = [settings.workload] if settings.workload else workloads.NAMES
    try:
        found = pairs(settings.files, settings.saved, settings.builds and settings.builds[0])
    except Refused as error:
        say(f"explain: {error}")
        return 1
    except (OSError, ValueError) as error:
        say(f"cannot read the saved results: {error}")
        return 1
    if not found:
        say("explain: no two counted builds to compare")
        return 1
    text = "\n\n".join(pair_text(b, a, chosen, settings.verbose, settings.top) for b, a in found)
    return 0 if show(shown(text)) else COULD_NOT_PRINT
