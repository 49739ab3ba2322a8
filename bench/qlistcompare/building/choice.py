"""Which builds a comparison times: the catalogue of those known here and how
they are made, the choice from what the user asked for, and making them."""

import concurrent.futures
import itertools
import os
from dataclasses import dataclass, field

from ..model import axes as axislib
from ..processes import paths, progress
from ..processes.runner import stop_all
from . import builds as buildlib
from . import cmake, qtbuild, qtsource


class ChoiceError(ValueError):
    """Builds asked for that this machine does not know; a bad command line."""


class Catalogue:
    """The builds a comparison can choose from, and how they are made."""

    def candidates(self, qt_prefixes, probe=True):
        """(every build known here, the keys of those made from --qt prefixes)."""
        qt = [buildlib.qt_prefix_build(prefix) for prefix in qt_prefixes]
        return buildlib.standard_builds(probe=probe) + qt, {b.key for b in qt}

    def from_sources(self, sources, patches):
        """The builds against Qt built from --qt-source trees, --qt-patch applied."""
        return buildlib.qt_source_builds(sources, patches) if sources else []

    def make(self, chosen, settings, say):
        """Compiles what can be made here, several builds at once where --jobs
        allows: (built, {key: reason skipped})."""
        qt_from_source([b for b in chosen if b.skip_reason is None and b.qt_source],
                       settings.jobs, say)
        todo = [b for b in chosen if b.skip_reason is None]
        # Configuring runs on one core, so builds share the jobs two by two.
        workers = max(1, min(len(todo), settings.jobs // 2))
        jobs = max(1, settings.jobs // workers)

        def make_one(build):
            where = paths.shown(os.path.join(settings.build_root, build.key))
            say(f"building {build.label} in {where}")
            return cmake.compile_build(build, settings.build_root, jobs, (0,), settings.align)

        progress = self.progress(silent=settings.terse)
        reasons = {}
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            try:
                running = {pool.submit(make_one, b): b for b in todo}
                for done in concurrent.futures.as_completed(running):
                    reasons[running[done].key] = done.result()
                    progress.show(f"built {len(reasons)} of {len(todo)} "
                                  f"({running[done].label})", force=True,
                                  done=len(reasons), most=len(todo))
            except BaseException:
                # An interrupt: the builds' groups end, and with them the threads.
                stop_all()
                raise
            finally:
                progress.done()
        built, skipped = [], {}
        for build in chosen:
            reason = build.skip_reason or reasons.get(build.key)
            if reason:
                say(f"skipping {build.label}: {reason}")
                skipped[build.key] = reason
            else:
                built.append(build)
        return built, skipped

    def progress(self, silent=False):
        """The in-place progress line of a stage (a terminal only)."""
        return progress.Progress(silent=silent)

    def placed(self, build, pads, settings):
        """({pad: program} of a made build linked after each of `pads`, None),
        or (None, why not)."""
        return cmake.placed_programs(build, settings.build_root, settings.jobs, pads,
                                     settings.align)


def qt_from_source(chosen, jobs, say):
    """Builds (or finds cached) the QtCore each build from a Qt source needs,
    two at once at most, sharing the jobs; a build whose Qt fails is skipped
    with the failure's line as its reason."""
    wanted = {}
    for build in chosen:
        found = qtsource.inputs(build.qt_source, build.axes)
        wanted.setdefault(qtsource.cache_key(found), []).append(build)
    if not wanted:
        return
    workers = min(2, len(wanted))

    def make_one(builds):
        first = builds[0]
        name = qtsource.label(first.qt_source)

        def progress(stage):
            say(f"QtCore of {name}: {stage}")

        try:
            prefix, built = qtbuild.ensure(first.qt_source, first.axes,
                                           max(1, jobs // workers), progress)
        except (qtsource.QtSourceError, OSError) as error:
            for build in builds:
                build.skip_reason = str(error)
            return
        entry = qtsource.shown_cache(os.path.dirname(prefix))
        say(f"QtCore of {name}: {'built and cached' if built else 'cached'} in {entry} "
            "(remove that folder to build it again)")
        for build in builds:
            buildlib.against_qt(build, prefix)

    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        try:
            list(pool.map(make_one, wanted.values()))
        except BaseException:
            stop_all()
            raise


@dataclass
class Prepared:
    """The builds of a comparison, made; each session places them anew."""

    chosen: list  # every build chosen, made or not
    asked: set  # keys whose loss makes the exit status non-zero
    built: list  # those made
    skipped: dict = field(default_factory=dict)  # key -> why it was not made
    catalogue: Catalogue = None

    @property
    def labels(self):
        return {b.key: b.label for b in self.chosen}


def along_axes(keys, base_keys, along):
    """Every key with each of its axes replaced by the values `along` gives for
    it (compiler, flags, rev; a rev of None is the working tree)."""
    out = []
    names = [a.name for a in axislib.AXES]
    for key in keys:
        base, axes = axislib.split(key, base_keys)
        for found in itertools.product(*[along.get(name) or [getattr(axes, name)]
                                         for name in names]):
            out.append(axislib.key_of(base, axislib.Axes(**dict(zip(names, found)))))
    return out


def choose(candidates, from_prefixes, wanted, reference, along=None):
    """(builds to compare, keys whose loss is an error): the ones `wanted` (all
    when None, or the reference alone when `along` names axes to vary), each
    along the axes' values in `along`, the reference first when it was not
    among them, and those of --qt prefixes always."""
    along = along or {}
    base_keys = [b.key for b in candidates]
    known = ", ".join(base_keys) + " (each also along compilers, flags and revisions)"
    try:
        buildlib.resolve(candidates, reference)
    except KeyError:
        raise ChoiceError(f"--reference: unknown build {reference!r}; known: {known}") from None
    asked = set(from_prefixes)
    if wanted:
        keys = list(wanted) + [k for k in base_keys if k in from_prefixes and k not in wanted]
    else:
        keys = [reference] if any(along.values()) else list(base_keys)
    try:
        if any(along.values()):
            keys = along_axes(keys, base_keys, along)
        if wanted or any(along.values()):
            asked |= set(keys)
        if reference not in keys:
            keys.insert(0, reference)
        asked.add(reference)
        chosen = buildlib.select(candidates, list(dict.fromkeys(keys)))
    except KeyError as error:
        raise ChoiceError(f"--builds: unknown build {error}; known: {known}") from None
    unambiguous_keys(candidates, chosen)
    # Without --builds, a build that can be made here is asked for all the same.
    asked |= {b.key for b in chosen if b.skip_reason is None}
    return chosen, asked


def readings(key, base_keys):
    """The base keys that `key` can be read as, along other axes or as it is."""
    found = []
    for base in base_keys:
        try:
            axislib.split(key, [base])
            found.append(base)
        except KeyError:
            pass
    return found


def unambiguous_keys(candidates, chosen):
    """Refuses keys that mean two things, since a saved file, the figures and
    the build folders know a build by its key alone: two builds of one key
    (two Qt prefixes whose paths spell alike), a key that also reads as
    another build along other axes, one that ends as the A/A control's does,
    and two keys of one build folder."""
    by_key = {}
    for build in candidates:
        other = by_key.setdefault(build.key, build)
        if other != build:
            raise ChoiceError(f"two builds would have the key {build.key!r} ({other.label}; "
                              f"{build.label}): {renaming(build)}")
    folders = {}
    for build in chosen:
        found = readings(build.key, list(by_key))
        if len(found) > 1:
            raise ChoiceError(f"the key {build.key!r} names two builds: {found[0]} and "
                              f"{found[1]} along other axes; {renaming(build)}")
        if build.key.endswith(axislib.COPY_SUFFIX):
            raise ChoiceError(f"the key {build.key!r} ends as the A/A control's key does "
                              f"({axislib.COPY_SUFFIX}); name the revision or Qt prefix "
                              "another way")
        other = folders.setdefault(buildlib.folder_name(build.key), build.key)
        if other != build.key:
            raise ChoiceError(f"the keys {other!r} and {build.key!r} would share the build "
                              f"folder {buildlib.folder_name(build.key)}; name one revision "
                              "another way")


def renaming(build):
    """What gives a build whose key is another's a key of its own: its key is
    made of its patches' file names, its source folder's name, its revision
    or its Qt prefix's path."""
    if build.qt_source is not None and build.qt_source.patches:
        return "give the patches files of different names (the key takes each file's name)"
    if build.qt_source is not None:
        return "give the source folders different names (the key takes the folder's name)"
    if build.axes.rev:
        return "name one revision another way"
    return "name the Qt prefix by another path"


def axis_choices():
    """(compilers with why each cannot be used here or None, the flags)."""
    return buildlib.compilers_here(), list(axislib.FLAGS.values())


def prepare(settings, catalogue, control, say):
    """Chooses and compiles the builds; with `control`, an A/A copy of the reference."""
    candidates, from_prefixes = catalogue.candidates(settings.qt)
    sourced = catalogue.from_sources(settings.qt_sources, settings.qt_patches)
    candidates += sourced
    from_prefixes = set(from_prefixes) | {b.key for b in sourced}
    chosen, asked = choose(candidates, from_prefixes, settings.builds, settings.reference,
                           settings.along)
    built, skipped = catalogue.make(chosen, settings, say)
    reference = next((b for b in built if b.key == settings.reference), None)
    if control and reference is not None:
        copy = buildlib.control_copy(reference)
        built.append(copy)
        chosen.append(copy)
        asked.add(copy.key)
    return Prepared(chosen, asked, built, skipped, catalogue)


def lost_builds(doc, asked):
    """The keys asked for that the document does not hold."""
    return sorted(k for k in asked if doc is None or k not in doc["builds"])
