"""A comparison from the chosen builds to the saved document: choose, build,
place, time, count, summarise, save; and the loop of calibration sessions.
What the user asked comes in as the parsed options; what is said along the way
goes to `say`; the texts it saves are report.py's and calibration_report.py's."""

import concurrent.futures
import itertools
import os
import random
import shutil
from dataclasses import dataclass, field

from ..model import axes as axislib
from ..figures import analysis, calibration, changes
from ..making import builds as buildlib, callgrind
from ..texts import calibration_report
from ..texts import chart, report
from ..making import machine, placements, session
from ..files import outputs, profiles, results
from ..figures import ranking
from ..making import signals, slots
from ..figures import stats
from ..model import workloads
from ..making.runner import RunError, stop_all
from ..making.signals import Interrupted


class ChoiceError(ValueError):
    """Builds asked for that this machine does not know; a bad command line."""


class Catalogue:
    """The builds a comparison can choose from, and how they are made."""

    def candidates(self, qt_prefixes, probe=True):
        """(every build known here, the keys of those made from --qt prefixes)."""
        qt = [buildlib.qt_prefix_build(prefix) for prefix in qt_prefixes]
        return buildlib.standard_builds(probe=probe) + qt, {b.key for b in qt}

    def make(self, chosen, options, say):
        """Compiles what can be made here, several builds at once where --jobs
        allows: (built, {key: reason skipped})."""
        todo = [b for b in chosen if b.skip_reason is None]
        # Configuring runs on one core, so builds share the jobs two by two.
        workers = max(1, min(len(todo), options.jobs // 2))
        jobs = max(1, options.jobs // workers)

        def make_one(build):
            where = buildlib.shown(os.path.join(options.build_root, build.key))
            say(f"building {build.label} in {where}")
            return buildlib.compile_build(build, options.build_root, jobs, (0,), options.align)

        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            try:
                reasons = dict(zip([b.key for b in todo], pool.map(make_one, todo)))
            except BaseException:
                # An interrupt: the builds' groups end, and with them the threads.
                stop_all()
                raise
        built, skipped = [], {}
        for build in chosen:
            reason = build.skip_reason or reasons.get(build.key)
            if reason:
                say(f"skipping {build.label}: {reason}")
                skipped[build.key] = reason
            else:
                built.append(build)
        return built, skipped

    def placed(self, build, pads, options):
        """({pad: program} of a made build linked after each of `pads`, None),
        or (None, why not)."""
        return buildlib.placed_programs(build, options.build_root, options.jobs, pads,
                                        options.align)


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
    for key in keys:
        base, axes = axislib.split(key, base_keys)
        for compiler, flags, rev in itertools.product(
                along.get("compiler") or [axes.compiler], along.get("flags") or [axes.flags],
                along.get("rev") or [axes.rev]):
            out.append(axislib.key_of(base, axislib.Axes(compiler, flags, rev)))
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
    # Without --builds, a build that can be made here is asked for all the same.
    asked |= {b.key for b in chosen if b.skip_reason is None}
    return chosen, asked


def axis_choices():
    """(compilers with why each cannot be used here or None, the flags)."""
    return buildlib.compilers_here(), list(axislib.FLAGS.values())


def prepare(options, catalogue, control, say):
    """Chooses and compiles the builds; with `control`, an A/A copy of the reference."""
    candidates, from_prefixes = catalogue.candidates(options.qt)
    along = {"compiler": getattr(options, "compilers", None),
             "flags": getattr(options, "flags", None), "rev": getattr(options, "revs", None)}
    chosen, asked = choose(candidates, from_prefixes, options.builds, options.reference, along)
    built, skipped = catalogue.make(chosen, options, say)
    reference = next((b for b in built if b.key == options.reference), None)
    if control and reference is not None:
        copy = buildlib.control_copy(reference)
        built.append(copy)
        chosen.append(copy)
        asked.add(copy.key)
    return Prepared(chosen, asked, built, skipped, catalogue)


def fresh_seed():
    """A session's seed when none was given: drawn, and saved so that the
    session's placements and orders can be drawn again."""
    return random.SystemRandom().randrange(2 ** 31)


def place(built, options, seed, catalogue, say):
    """Draws this session's placements of every build, the A/A copy its own,
    makes their programs and copies each to a run folder of its own: (the
    builds placed, {key: why one could not be})."""
    per_block = options.layouts
    count = per_block * stats.BLOCKS
    draws = {b.key: placements.draw(b.key, count, seed, options.align) for b in built}
    say(f"placing every build's code at {count} offsets drawn for this session "
        f"({per_block} per block, seed {seed})")
    problems = {}
    for source, group in itertools.groupby(sorted(built, key=source_key), key=source_key):
        group = list(group)
        wanted = sorted({pad for b in group for pad in draws[b.key]})
        programs, problem = catalogue.placed(group[0], wanted, options)
        for build in group:
            if problem:
                problems[build.key] = f"placements not made: {problem}"
                continue
            build.variants = [{"pad": pad, "program": programs[pad]} for pad in draws[build.key]]
            build.per_block = per_block
    placed = [b for b in built if b.key not in problems]
    slots.place_programs(placed, options.build_root, random.Random(f"{seed} folders"))
    return placed, problems


def source_key(build):
    """The build whose folder a build's programs come from: the A/A copy's is
    the reference's."""
    return build.copy_of or build.key


def count_instructions(measured, options, say):
    """Per build: the callgrind counts of its workloads, or why there are none."""
    instructions = {}
    have_valgrind = shutil.which("valgrind") is not None
    for build in measured:
        if build.copy_of in instructions:
            # The same program, which counts the same.
            instructions[build.key] = dict(instructions[build.copy_of])
        elif not build.under_valgrind:
            instructions[build.key] = {"skipped": "valgrind cannot run a Windows program"}
        elif options.no_callgrind:
            instructions[build.key] = {"skipped": "--no-callgrind"}
        elif not have_valgrind:
            instructions[build.key] = {"skipped": "valgrind not found (Debian: valgrind)"}
        else:
            say(f"counting instructions of {build.label} under callgrind")
            try:
                counts = callgrind.count(build.program, build.build_dir, options.timeout * 10)
                instructions[build.key] = {"repetitions": workloads.REPETITIONS,
                                           "counts": counts}
            except (OSError, RunError) as error:
                say(f"callgrind run of {build.label} failed: {error}")
                instructions[build.key] = {"skipped": f"callgrind run failed: {error}"}
    return instructions


def pinning(options):
    """(CPU to pin the runs to or None, what the report says of it)."""
    if options.cpu == "none":
        return None, "runs not pinned"
    cpu = options.cpu if options.cpu is not None else session.idlest_cpu(os.sched_getaffinity(0))
    return cpu, f"runs pinned to CPU {cpu}"


def plan_of(options, cpu, seed):
    return session.Plan(cpu=cpu, warmup=options.warmup, rounds=options.rounds,
                        max_seconds=options.max_seconds, per_block=options.layouts,
                        timeout=options.timeout, seed=seed)


def settings_of(options, cpu, pin_text, seed):
    return {"pinning": pin_text, "cpu": cpu, "warmup": options.warmup,
            "layouts": options.layouts, "align_bytes": options.align,
            "rounds_planned": placements.planned_rounds(options.rounds, stats.BLOCKS,
                                                        options.layouts),
            "max_seconds": options.max_seconds, "seed": seed,
            "argv0_padding": session.Plan().argv0_padding}


def summarise(measured, outcome, reference_key, instructions, skipped, settings, profile=None):
    """The saved document of a timed session; with the `profile` of this
    machine, its intervals also carry how far each ratio moves between sessions."""
    settings = dict(settings, dropped=outcome.failures)
    per_block = {b.key: b.per_block for b in measured}
    rows = analysis.summary_rows(lambda key, w: outcome.series(key, w, per_block[key]),
                                 list(outcome.means), reference_key)
    if profile:
        analysis.across_sessions(rows, profile, reference_key,
                                 {b.key for b in measured if b.copy_of})
    analysis.note_layout(rows, instructions, reference_key)
    doc = results.document(measured, outcome, reference_key, rows, instructions, skipped,
                           settings, analysis.method(), machine.commit(), machine.facts())
    doc["ranking"] = ranking.ranking(rows, doc["builds"])
    return doc


def timed(built, options, seed, say):
    """Times the built programs and counts their instructions: (outcome,
    instructions). A signal ends either early; the outcome says so, and holds
    every round done until then."""
    cpu, pin_text = pinning(options)
    outcome = session.Outcome(settings=settings_of(options, cpu, pin_text, seed))
    instructions = {}
    try:
        say(f"timing {', '.join(b.label for b in built)} interleaved; {pin_text}")
        with session.wine_servers(built, options.timeout):
            session.measure(built, options.reference, plan_of(options, cpu, seed),
                            outcome=outcome)
        say(f"{outcome.rounds} rounds in {outcome.seconds:.0f} s: {outcome.stopped_because}")
        if outcome.interrupted is None:
            instructions = count_instructions(
                [b for b in built if b.key in outcome.means], options, say)
    except Interrupted as signal:
        if outcome.interrupted is None:
            outcome.interrupted = signal.name
            outcome.stopped_because += f"; interrupted by {signal.name} after the rounds"
    session.settle(outcome, options.reference)
    return outcome, instructions


def measured_enough(outcome, key):
    """Whether a build has the two runs that any figure needs."""
    return key in outcome.means and len(outcome.means[key][workloads.NAMES[0]]) >= 2


def one_session(prepared, options, seed, say, keep):
    """Places the built programs afresh, times them once, counts their
    instructions, summarises and hands the document to `keep` (which saves it)
    before a signal takes effect: (the document or None when the reference has
    too few runs or could not be placed, what `keep` returned, the signal that
    cut the session short or None)."""
    seed = fresh_seed() if seed is None else seed
    built, problems = place(prepared.built, options, seed, prepared.catalogue, say)
    for key, problem in problems.items():
        say(f"not timing {prepared.labels.get(key, key)}: {problem}")
    skipped = dict(prepared.skipped, **problems)
    if options.reference in problems:
        return None, None, None
    outcome, instructions = timed(built, options, seed, say)
    interrupted = outcome.interrupted
    if not measured_enough(outcome, options.reference):
        return None, None, interrupted
    measured = [b for b in built if measured_enough(outcome, b.key)]
    if interrupted:
        for build in measured:
            instructions.setdefault(build.key, {"skipped": f"interrupted by {interrupted}"})
    # The reference's failure ends the session but is no reason to leave it out.
    dropped = {k: v for k, v in outcome.failures.items() if k != options.reference}
    skipped = dict(skipped, **dropped)
    skipped.update({b.key: "fewer than 2 runs" for b in built
                    if b.key in outcome.means and not measured_enough(outcome, b.key)})
    doc = kept = None
    try:
        with signals.deferred():
            found = this_machines_profile(getattr(options, "profile", None))
            doc = summarise(measured, outcome, options.reference, instructions, skipped,
                            outcome.settings, found.profile)
            note_calibration(doc, found=found)
            kept = keep(doc)
    except Interrupted as signal:
        interrupted = interrupted or signal.name
    return doc, kept, interrupted


def save(doc, labels, options, say):
    """The saved file first (it is what a lost run cannot be made again from),
    then the charts; each failure is a line, and the rest is still written.
    Whether all was written."""
    ok = True
    title = chart.title(labels, doc["reference"])
    bases = chart_groups(doc["builds"])
    if options.json:
        try:
            results.save(doc, options.json)
            say(f"results written to {options.json}")
        except outputs.OutputError as error:
            say(f"results not saved: {error}")
            ok = False
    order = list(doc["builds"])
    for path in options.chart:
        problem = chart.write(doc["summary"], order, labels, title, path, options.build_root,
                              bases)
        if problem:
            say(f"no chart {path}: {problem}")
            ok = False
        else:
            say(f"chart written to {buildlib.shown(path)}")
    return ok


def chart_groups(doc_builds):
    """{key: group}: a build's colour in the chart, one per base and compiler;
    its flags and revision take fills of that colour."""
    out = {}
    for key, build in doc_builds.items():
        axes = build.get("axes") or {}
        out[key] = f"{axes.get('base', key)} {axes.get('compiler', '')}"
    return out


def lost_builds(doc, asked):
    """The keys asked for that the document does not hold."""
    return sorted(k for k in asked if doc is None or k not in doc["builds"])


@dataclass
class Calibration:
    docs: list = field(default_factory=list)
    paths: list = field(default_factory=list)
    interrupted: str = None
    failed: str = None  # why a session could not be saved


def calibration_sessions(prepared, options, folder, say):
    """Runs the calibration sessions, saving each whole one in `folder`; stops
    at the first signal or failed save, keeping the sessions saved until then."""
    done = Calibration()
    try:
        for number in range(1, options.sessions + 1):
            say(f"calibration session {number} of {options.sessions}")
            seed = None if options.seed is None else options.seed + number
            path = os.path.join(folder, f"session-{number:02d}.json")

            def keep(doc, path=path):
                # An interrupted session is no calibration sample: it is not kept.
                if doc["settings"]["interrupted"]:
                    return False
                results.save(doc, path)
                return True

            doc, kept, done.interrupted = one_session(prepared, options, seed, say, keep)
            if kept:
                done.docs.append(doc)
                done.paths.append(path)
            if done.interrupted:
                break
    except outputs.OutputError as error:
        done.failed = f"session not saved: {error}"
    except Interrupted as signal:
        done.interrupted = signal.name
    return done


def this_machines_profile(profile_path=None):
    """The Coverage of this machine by the profile at `profile_path` (default
    this machine's)."""
    here = {"machine": {"fingerprint": machine.machine_part()}}
    return profiles.coverage({"session": here}, profile_path, strict=False)


def note_calibration(doc, profile_path=None, found=None):
    """doc["calibration"]: the profile that covers this machine (`found`, or
    the one at `profile_path`, default this machine's), its date, whether it
    found the machine calibrated and its one-line summary, or why there is
    none; and per workload how far the reference ran above the machine's fast
    state."""
    found = found or profiles.coverage({"session": doc}, profile_path, strict=False)
    profile = found.profile
    doc["calibration"] = {
        "across_sessions": bool(profile),
        "profile": found.path if profile else None,
        "date": profile["date"] if profile else None,
        "calibrated": bool(profile and profile["calibrated"]),
        "text": profile["text"] if profile else report.coverage_text(found),
        "slower_than_floor": changes.slower_than_floor(doc, profile) if profile else {},
    }
    return doc["calibration"]


@dataclass
class Diff:
    """Two saved sessions side by side."""

    before: dict
    after: dict
    rows: list  # DiffRow as dicts
    only_before: list
    only_after: list
    labels: dict
    coverage: profiles.Coverage = None  # the profile that gives the rows verdicts, or why none
    # {"BEFORE" or "AFTER": {workload: how far its reference ran above the
    # profile's floor}}, where it did by over changes.ABOVE_FLOOR
    slower: dict = field(default_factory=dict)


def diff(paths, profile_path=None):
    """AFTER over BEFORE from two saved files, with the between-session
    variance of the profile (at `profile_path`, default the files' machine's)
    where it covers both files' machine; OSError or ResultsError when a file
    cannot be read, profiles.Unreadable when the profile cannot."""
    before, after = (results.load(path) for path in paths)
    labels = {key: build.get("label", key) for doc in (before, after)
              for key, build in doc["builds"].items()}
    found = profiles.coverage({"BEFORE": before, "AFTER": after}, profile_path)
    rows = [vars(row) for row in changes.diff_rows(before, after, found.profile)]
    slower = {side: changes.slower_than_floor(doc, found.profile)
              for side, doc in (("BEFORE", before), ("AFTER", after))} if found.profile else {}
    return Diff(before, after, rows, *changes.unmatched(before, after), labels, found,
                {side: shares for side, shares in slower.items() if shares})


def load_sessions(paths):
    """The saved sessions; OSError or ResultsError at the first that cannot be read."""
    return [results.load(path) for path in paths]


def calibration_figures(docs, held_out=0):
    """The calibration figures of whole sessions, with their one-line summary;
    ValueError when there are none."""
    found = calibration.of_sessions(docs)
    found.held_out = held_out
    found.text = calibration_report.calibration_summary(found)
    return found


def saved_figures(docs, paths):
    """The calibration figures of saved sessions. Sessions from two folders or
    more (sets, as calibrate --keep writes them) are each judged with a
    profile of the other folders' sessions, so that the figures of a profile
    pooled from several sets say how its intervals hold on a set it did not
    see; as they ran, they say how the profiles they ran with held, or that
    their own intervals did not (a set run without a profile)."""
    sets = sets_of(paths)
    if len(sets) < 2:
        return calibration_figures(docs)
    judged = list(docs)
    for mine in sets:
        others = [doc for number, doc in enumerate(docs) if number not in mine]
        profile = {"reference": docs[0]["reference"],
                   "builds": calibration.machine_variances(others)}
        for number in mine:
            judged[number] = analysis.judged_again(docs[number], profile)
    return calibration_figures(judged, held_out=len(sets))


def sets_of(paths):
    """The positions of the paths by folder, where every folder holds at least
    3 sessions; [] otherwise."""
    found = {}
    for number, path in enumerate(paths):
        found.setdefault(os.path.dirname(os.path.abspath(path)), set()).add(number)
    sets = list(found.values())
    return sets if all(len(s) >= 3 for s in sets) else []


def save_calibration(found, paths, path):
    """Saves the figures and the files they come from; OutputError when it cannot."""
    results.save(calibration.as_json(found, paths), path)


def profile_path(docs, option):
    """(where the sessions' profile goes: `option`, or their machine's default
    path, None when they name no one machine; why not)."""
    part, problem = profiles.sessions_machine(docs)
    if option:
        return option, problem
    return (profiles.default_path(part) if part else None), problem


def save_profile(found, docs, paths, path, make_folder=False):
    """Writes the machine's profile from the sessions and their figures at
    `path` (`make_folder`: the default one's folder too); ProfileError,
    OutputError or ValueError (sessions of no one machine) when it cannot."""
    part, problem = profiles.sessions_machine(docs)
    if problem:
        raise ValueError(problem)
    profile = profiles.make(found, docs, paths, calibration.machine_variances(docs), part)
    profiles.save(profile, path, make_folder)
    return profile
