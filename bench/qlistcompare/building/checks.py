"""What a command that builds checks before anything is built or run: every
build, revision and compiler asked for can be made here, else one line naming
the fix; and the reference of a before/after comparison, which is its
earliest revision, so that every ratio reads after over before."""

import dataclasses

from ..model import axes as axislib
from ..model import defaults, spelling
from . import revisions
from .choice import ChoiceError, choose

# The architecture a calibration times by default, under Linux: the Wine builds
# would take it several times as long, and i386 only repeats what it shows.
CALIBRATION_ARCH = "x86-64"


def settled(settings, catalogue):
    """The settings with what the command line left to the tool chosen: the
    builds of a calibration, and the reference of a before/after comparison."""
    if settings.command == "calibrate" and not settings.builds and not any(
            settings.along.values()):
        candidates, _ = catalogue.candidates(settings.qt)
        linux = [b.key for b in candidates if b.platform == "linux" and b.qt_prefix is None
                 and b.arch == CALIBRATION_ARCH and b.skip_reason is None]
        if linux:
            settings = dataclasses.replace(settings, builds=tuple(linux))
    return forward(settings)


def forward(settings):
    """The settings with, where --revs is given and --reference is not, the
    first build asked for (default the usual reference) at the earliest of
    the revisions as the reference."""
    revs = settings.along.get("rev")
    if settings.reference_given or not revs:
        return settings
    first = (settings.builds or (defaults.REFERENCE,))[0].partition("@")[0]
    rev = revisions.earliest(revs)
    return dataclasses.replace(settings, reference=first + (f"@{rev}" if rev else ""))


def unknown_key(key, base_keys, option):
    """The one-line refusal of a key that names no build, with the nearest
    known one."""
    name, at, rev = key.partition("@")
    near = spelling.nearest(name, spelling.every_key(base_keys))
    hint = f"; did you mean {near[0]}{at}{rev}?" if near else ""
    return ChoiceError(f"{option}: unknown build {key!r}{hint} (compare.py list shows the "
                       "builds, compilers and flags)")


def known_keys(settings, base_keys):
    """Every key of --builds and --reference names a build, else ChoiceError."""
    named = [(key, "--builds") for key in settings.builds or ()]
    named.append((settings.reference, "--reference" if settings.reference_given
                  else "--revs" if settings.along.get("rev") else "--reference"))
    for key, option in named:
        try:
            axislib.split(key, base_keys)
        except KeyError:
            raise unknown_key(key, base_keys, option) from None


def unmakeable(chosen, asked):
    """(key, why) of each build asked for that cannot be made here."""
    return [(b.key, b.skip_reason.splitlines()[0]) for b in chosen
            if b.key in asked and b.skip_reason]


def unknown_revisions(chosen):
    """(revision, why) of each revision of the chosen builds that names no commit."""
    found = {}
    for build in chosen:
        rev = build.axes.rev
        if rev and rev not in found:
            try:
                revisions.revision_commit(rev)
                found[rev] = None
            except revisions.RevisionError as error:
                found[rev] = str(error)
    return [(rev, why) for rev, why in found.items() if why]


def patch_unused(settings):
    """ChoiceError where --qt-patch is given without a Qt built from source to
    patch: the session would time Debian's Qt and say nothing of the patch.
    (The builds of --qt-source, patched or not, are always among those chosen.)"""
    if settings.qt_patches and not settings.qt_sources:
        raise ChoiceError("--qt-patch patches a Qt built from source: give --qt-source too "
                          "(e.g. --qt-source debian6)")


def before_anything(settings, catalogue):
    """ChoiceError, one line naming the fix, when a build, revision or
    compiler asked for cannot be made here; nothing is built or run."""
    patch_unused(settings)
    candidates, from_prefixes = catalogue.candidates(settings.qt)
    sourced = catalogue.from_sources(settings.qt_sources, settings.qt_patches)
    candidates += sourced
    from_prefixes = set(from_prefixes) | {b.key for b in sourced}
    known_keys(settings, [b.key for b in candidates])
    chosen, asked = choose(candidates, from_prefixes, settings.builds, settings.reference,
                           settings.along)
    bad = unknown_revisions(chosen)
    if bad:
        rev, why = bad[0]
        raise ChoiceError(f"--revs: {why}; name a commit of this tree (git log --oneline), or "
                          f"'{axislib.WORKTREE}'")
    cannot = unmakeable(chosen, asked)
    if cannot:
        key, why = cannot[0]
        more = f" (and {len(cannot) - 1} more)" if len(cannot) > 1 else ""
        raise ChoiceError(f"{key} cannot be made here{more}: {why}; or leave it out of "
                          "--builds, --compilers and --flags (compare.py list tells what can "
                          "be made)")


def name_worktree(prepared, settings):
    """Where --revs is given, the builds of the working tree labelled
    "@worktree", as the others are by their revision."""
    if not settings.along.get("rev"):
        return
    labels = {}
    for build in prepared.chosen:
        if build.copy_of is None and build.axes.rev is None:
            build.label = f"{build.label} @{axislib.WORKTREE}"
        labels[build.key] = build.label
    for build in prepared.chosen:
        if build.copy_of is not None:
            build.label = labels.get(build.copy_of, build.label) + " (copy)"
    for build in prepared.chosen:
        if build.info:
            build.info["label"] = build.label
