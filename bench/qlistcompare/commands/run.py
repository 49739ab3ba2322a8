"""`run`: the chosen builds made, placed afresh, timed interleaved, counted
under callgrind, summarised, saved (before anything is printed) and reported;
and one such session, which a calibration repeats."""

import argparse
import itertools
import os
import random
import shutil

from .. import charts, options, remembered, workspace
from ..building import checks, choice, placements, slots
from ..console import colour, say, show, shown, terse
from ..figures import analysis, changes, gate, intervals, multiplicity, ranking, samples, state
from ..files import profiles, results
from ..measuring import callgrind, disassembly, machine, schedule, session
from ..measuring.runs import RunError
from ..model import defaults, workloads
from ..model.statuses import CANNOT_TELL, FAILED, GATE, OK
from ..processes import paths, progress, signals
from ..processes.signals import Interrupted
from ..settings import Settings
from ..texts import chart, headline, report, summary
from ..texts.colour import paint

NAME = "run"
HELP = "build, time, count and report (the default)"
DESCRIPTION = None
SYNOPSIS = "run (the default: compare.py [OPTIONS] is compare.py run [OPTIONS])"


def add_arguments(p):
    options.add_run_options(p)
    p.add_argument("--control", action="store_true",
                   help="also time copies of the reference build's programs: an A/A control "
                   "whose ratio shows how far this machine's noise alone moves a ratio")
    p.add_argument("--profile", type=options.file_name, metavar="FILE",
                   help="the calibration profile to note in the report and the saved file "
                   f"(default: this machine's, {options.PROFILE_HOME})")
    p.add_argument("--json", type=options.output_name, metavar="FILE", help="write every run, "
                   "the summary, the instruction counts and what was compared to FILE (- for "
                   "standard output, the report then on standard error)")
    p.add_argument("--chart", type=options.chart_name, action="append", metavar="FILE",
                   help="chart file, .png or .svg; may be given more than once "
                   "(default build/compare/compare.png)")
    options.add_exports(p, "session")
    options.add_gate(p, "session")
    options.add_store(p)
    # Older spellings of the other commands.
    p.add_argument("--diff", nargs=2, type=options.file_name, metavar=("BEFORE", "AFTER"),
                   dest="files", action=options.OlderSpelling, const="diff",
                   help=argparse.SUPPRESS)
    p.add_argument("--list-builds", nargs=0, action=options.OlderSpelling, const="list",
                   help=argparse.SUPPRESS)


def settings(args):
    charts = tuple(args.chart or ()) or (os.path.join(args.build_root, "compare.png"),)
    return Settings(NAME, **options.run_fields(args), **options.gate_fields(args),
                    control=args.control, profile=args.profile, json=args.json, charts=charts,
                    exports=options.chosen_exports(args), **options.store_fields(args))


def main(settings, catalogue):
    return workspace.building(settings, catalogue, run)


def run(settings, catalogue):
    """The exit status of `run`."""
    made = choice.prepare(settings, catalogue, settings.control, say)
    checks.name_worktree(made, settings)
    if settings.reference not in {b.key for b in made.built}:
        say(f"the reference build {settings.reference} could not be made; nothing to compare")
        return 1
    labels = made.labels
    # Saved before it is printed: a terminal or pipe that fails costs the text only.
    doc, saved, interrupted = one_session(
        made, settings, settings.seed, say, keep=lambda doc: save(doc, labels, settings, say))
    if doc is None:
        say(f"the reference build {settings.reference} was not measured; nothing to report")
        return signals.status(interrupted) if interrupted else 1
    try:
        per_row = dict(doc, summary=headline.per_row(doc["summary"])) if settings.per_row \
            else doc
        printed = show(paint(shown(report.session_report(per_row, labels, list(doc["builds"]),
                                                         settings.verbose)), colour()))
    except Interrupted as signal:
        say(f"interrupted by {signal.name} after the results were saved")
        return signal.status
    status = exit_status(doc, made.asked, interrupted)
    status = status or (OK if saved and printed else FAILED)
    return gated(status, settings, doc["summary"], labels, intervals.control_keys(doc),
                 doc["reference"], {"the session": doc})


def gated(status, settings, rows, labels, controls, reference=None, sessions=None):
    """`status`, or where it is OK and --fail-on was given, what the gate
    finds (`gate.finding` of `rows` from the saved `sessions`): GATE where a
    row has its verdict (the table's, read with --threshold where given),
    else CANNOT_TELL where a row it reads has no verdict or a session was cut
    short, else OK. The gate's line is said even under --terse."""
    if not settings.fail_on or status != OK:
        return status
    found = gate.finding(rows, settings.fail_on, settings.threshold, controls, reference,
                         sessions)
    say(summary.gate_line(settings.fail_on, found, labels, settings.threshold), hold=False)
    if found.fails():
        return GATE
    return CANNOT_TELL if found.cannot_tell() else OK


def exit_status(doc, asked, interrupted):
    if interrupted:
        return signals.status(interrupted)
    dropped = doc["settings"].get("dropped") or {}
    if doc["reference"] in dropped:
        say(f"the reference build failed and ended the session: {dropped[doc['reference']]}")
        return 1
    lost = choice.lost_builds(doc, asked)
    if lost:
        say("asked for but not measured: " + ", ".join(lost))
        return 1
    return 0


def one_session(prepared, settings, seed, say, keep):
    """Places the built programs afresh, times them once, counts their
    instructions, summarises and hands the document to `keep` (which saves it)
    before a signal takes effect: (the document or None when the reference has
    too few runs or could not be placed, what `keep` returned, the signal that
    cut the session short or None)."""
    seed = fresh_seed() if seed is None else seed
    built, problems = place(prepared.built, settings, seed, prepared.catalogue, say)
    for key, problem in problems.items():
        say(f"not timing {prepared.labels.get(key, key)}: {problem}")
    skipped = dict(prepared.skipped, **problems)
    if settings.reference in problems:
        return None, None, None
    outcome, instructions = timed(built, settings, seed, say)
    interrupted = outcome.interrupted
    if not measured_enough(outcome, settings.reference):
        return None, None, interrupted
    measured = [b for b in built if measured_enough(outcome, b.key)]
    if interrupted:
        for build in measured:
            instructions.setdefault(build.key, {"skipped": f"interrupted by {interrupted}"})
    # The reference's failure ends the session but is no reason to leave it out.
    dropped = {k: v for k, v in outcome.failures.items() if k != settings.reference}
    skipped = dict(skipped, **dropped)
    skipped.update({b.key: "fewer than 2 runs" for b in built
                    if b.key in outcome.means and not measured_enough(outcome, b.key)})
    doc = kept = None
    try:
        with signals.deferred():
            coverage, memory = remembered.chosen(
                settings.profile, settings.no_store, settings.store, machine.machine_part(),
                settings.reference, {intervals.CONTROL if b.copy_of else b.key
                                     for b in measured if b.key != settings.reference},
                say=say)
            doc = summarise(measured, outcome, settings.reference, instructions, skipped,
                            outcome.settings, coverage.profile)
            note_calibration(doc, coverage=coverage, memory=memory)
            with_threshold(doc, settings.threshold)
            kept = keep(doc)
    except Interrupted as signal:
        interrupted = interrupted or signal.name
    return doc, kept, interrupted


def with_threshold(doc, threshold):
    """The threshold in the document and each row's verdict against it; a
    session without one is saved as before."""
    if threshold is not None:
        doc["threshold"] = threshold
        gate.mark(doc["summary"], threshold)


def fresh_seed():
    """A session's seed when none was given: drawn, and saved so that the
    session's placements and orders can be drawn again."""
    return random.SystemRandom().randrange(2 ** 31)


def place(built, settings, seed, catalogue, say):
    """Draws this session's placements of every build, the A/A copy its own,
    makes their programs and copies each to a run folder of its own: (the
    builds placed, {key: why one could not be})."""
    placements_per_block = settings.placements_per_block
    count = placements_per_block * defaults.BLOCKS
    draws = {b.key: placements.draw(b.key, count, seed, settings.align) for b in built}
    say(f"placing every build's code at {count} offsets drawn for this session "
        f"({placements_per_block} per block, seed {seed})")
    problems = {}
    ordered = sorted(built, key=source_key)
    groups = [list(g) for _, g in itertools.groupby(ordered, key=source_key)]
    progress = catalogue.progress(silent=terse())
    for number, group in enumerate(groups, 1):
        wanted = sorted({pad for b in group for pad in draws[b.key]})
        progress.show(f"linking {len(wanted)} placed programs of {group[0].label} "
                      f"({number} of {len(groups)})", force=True, done=number - 1 or None,
                      most=len(groups))
        programs, problem = catalogue.placed(group[0], wanted, settings)
        for build in group:
            if problem:
                problems[build.key] = f"placements not made: {problem}"
                continue
            build.placements = [{"pad": pad, "program": programs[pad]} for pad in draws[build.key]]
            build.placements_per_block = placements_per_block
    progress.done()
    placed = [b for b in built if b.key not in problems]
    slots.place_programs(placed, settings.build_root, random.Random(f"{seed} folders"))
    return placed, problems


def source_key(build):
    """The build whose folder a build's programs come from: the A/A copy's is
    the reference's."""
    return build.copy_of or build.key


def timed(built, settings, seed, say):
    """Times the built programs and counts their instructions: (outcome,
    instructions). A signal ends either early; the outcome says so, and holds
    every round done until then."""
    cpu, pin_text = pinning(settings)
    outcome = session.Outcome(settings=saved_settings(settings, cpu, pin_text, seed))
    instructions = {}
    try:
        say(f"timing {', '.join(b.label for b in built)} interleaved; {pin_text}")
        with session.wine_servers(built, settings.timeout):
            session.measure(built, settings.reference, plan_of(settings, cpu, seed),
                            progress=progress.Progress(silent=terse()), outcome=outcome)
        say(f"{outcome.rounds} rounds in {outcome.seconds:.0f} s: {outcome.stopped_because}")
        if outcome.interrupted is None:
            instructions = count_instructions(
                [b for b in built if b.key in outcome.means], settings, say)
    except Interrupted as signal:
        if outcome.interrupted is None:
            outcome.interrupted = signal.name
            outcome.stopped_because += f"; interrupted by {signal.name} after the rounds"
    session.settle(outcome, settings.reference)
    return outcome, instructions


def pinning(settings):
    """(CPU to pin the runs to or None, what the report says of it)."""
    if settings.cpu == "none":
        return None, "runs not pinned"
    cpu = settings.cpu if settings.cpu is not None else session.idlest_cpu(
        os.sched_getaffinity(0))
    return cpu, f"runs pinned to CPU {cpu}"


def plan_of(settings, cpu, seed):
    return session.Plan(cpu=cpu, warmup=settings.warmup, rounds=settings.rounds,
                        max_seconds=settings.max_seconds,
                        placements_per_block=settings.placements_per_block,
                        timeout=settings.timeout, seed=seed)


def saved_settings(settings, cpu, pin_text, seed):
    """How the session is run, as its saved file records it."""
    return {"pinning": pin_text, "cpu": cpu, "warmup": settings.warmup,
            "layouts": settings.placements_per_block, "align_bytes": settings.align,
            "rounds_planned": schedule.planned_rounds(settings.rounds, defaults.BLOCKS,
                                                      settings.placements_per_block),
            "max_seconds": settings.max_seconds, "seed": seed,
            "argv0_padding": session.Plan().argv0_padding}


def count_instructions(measured, settings, say):
    """Per build: the callgrind counts of its workloads, or why there are none."""
    instructions = {}
    have_valgrind = shutil.which("valgrind") is not None
    for build in measured:
        if build.copy_of in instructions:
            # The same program, which counts the same.
            instructions[build.key] = dict(instructions[build.copy_of])
        elif not build.under_valgrind:
            instructions[build.key] = {"skipped": "valgrind cannot run a Windows program"}
        elif not settings.callgrind:
            instructions[build.key] = {"skipped": "--no-callgrind"}
        elif not have_valgrind:
            instructions[build.key] = {"skipped": "valgrind not found (Debian: valgrind)"}
        else:
            say(f"counting instructions of {build.label} under callgrind")
            try:
                counted = callgrind.count(build.program, build.build_dir, settings.timeout * 10)
                instructions[build.key] = counted_entry(counted)
            except (OSError, RunError) as error:
                say(f"callgrind run of {build.label} failed: {error}")
                instructions[build.key] = {"skipped": f"callgrind run failed: {error}"}
    return instructions


def counted_entry(counted):
    """A build's saved instruction entry: the counts, and where the run told
    the workloads apart, their functions' counts and the biggest ones' code."""
    entry = {"repetitions": workloads.REPETITIONS, "counts": counted.counts}
    if counted.functions:
        entry["functions"] = counted.functions
        entry["code"], missing = disassembly.codes(counted.functions, counted.objects)
        if missing:
            entry["code_missing"] = missing
    return entry


def measured_enough(outcome, key):
    """Whether a build has the two runs that any figure needs."""
    return key in outcome.means and len(outcome.means[key][workloads.NAMES[0]]) >= 2


def series(outcome, key, workload, placements_per_block, pads=None):
    """A build's runs of one workload as the statistics take them; `pads` are
    its placements' pads."""
    runs = outcome.runs[key]
    return samples.Runs.of(outcome.means[key][workload], runs["round"], runs["layout"],
                           placements_per_block=placements_per_block, pads=pads)


def summarise(measured, outcome, reference_key, instructions, skipped, settings, profile=None):
    """The saved document of a timed session; with the `profile` of this
    machine, its intervals also carry how far each ratio moves between sessions."""
    settings = dict(settings, dropped=outcome.failures)
    placements_per_block = {b.key: b.placements_per_block for b in measured}
    pads = {b.key: [p["pad"] for p in b.placements] or None for b in measured}
    controls = {b.key for b in measured if b.copy_of}
    rows = analysis.summary_rows(
        lambda key, w: series(outcome, key, w, placements_per_block[key], pads[key]),
        list(outcome.means), reference_key)
    if profile:
        analysis.across_sessions(rows, profile, reference_key, controls)
    multiplicity.control(rows, controls=controls)
    doc = results.document(measured, outcome, reference_key, rows, instructions, skipped,
                           settings, analysis.method(), machine.commit(), machine.facts())
    doc["ranking"] = ranking.ranking(rows, doc["builds"])
    return doc


def note_calibration(doc, profile_path=None, coverage=None, memory=None):
    """doc["calibration"]: the profile that covers this machine (`coverage`,
    or the one at `profile_path`, default this machine's), its date, whether
    it found the machine calibrated and its one-line summary, or why there is
    none; what the store remembered of the machine (`memory`); and per
    workload how far the reference ran above the machine's fast state."""
    coverage = coverage or profiles.coverage({"session": doc}, profile_path, strict=False)
    profile = coverage.profile
    states = state.of_session(doc["summary"], doc["reference"], profile) if profile else {}
    spans = {w: state.reference_cell(profile, doc["reference"], w).get("states")
             for w in states}
    covered = [w for w, found in states.items()
               if state.covers(profile, doc["reference"], w, found)]
    doc["calibration"] = {
        "across_sessions": bool(profile and covered),
        # The session's state per workload, the range the profile's sessions
        # ran in, and the workloads where the one lies in the other.
        "states": states,
        "state_ranges": spans,
        "covered": covered,
        "profile": coverage.path if profile else None,
        "date": profile["date"] if profile else None,
        "calibrated": bool(profile and profile["calibrated"]),
        # What the report says of it is worded from these when it is printed.
        "summary": profile.get("summary") if profile else None,
        "coverage": None if profile else coverage.codes(),
        "text": profiles.summaryless_text(profile),
        "slower_than_floor": changes.slower_than_floor(doc, profile) if profile else {},
        "store": memory.codes() if memory else remembered.codes_of(profile),
    }
    return doc["calibration"]


def save(doc, labels, settings, say):
    """The saved file first (it is what a lost run cannot be made again from),
    then the charts; each failure is a line, and the rest is still written.
    Whether all was written."""
    ok = True
    title = chart.title(labels, doc["reference"])
    groups = chart.groups(doc["builds"])
    if settings.json:
        # Refused or failed, the session goes to a file of its own: it cannot be run again.
        ok, line = results.save_or_rescue(
            doc, settings.json, "results",
            check=lambda: workspace.check_again(settings, settings.json))
        say(line)
    # After the file: what the file holds is safe whatever the store does.
    ok = workspace.keep_in_store(settings, doc, say) and ok
    order = list(doc["builds"])
    for path in settings.charts:
        problem = charts.write(doc["summary"], order, labels, title, path, settings.build_root,
                               groups)
        if problem:
            say(f"no chart {path}: {problem}")
            ok = False
        else:
            say(f"chart written to {paths.shown(path)}")
    return workspace.write_exports(settings, "session", doc, labels) and ok
