"""The texts the comparison prints of a session and of the builds it knows
(`list`), and what the diff's and the calibration's reports share with them:
tables, headings, notes and warnings; computed results come in, text goes
out."""

from ..figures import explanation as explanation_figures
from ..figures import stats, warning_table
from ..figures.analysis import placement_count
from ..figures.intervals import control_keys
from ..figures.state import AS_RAN
from ..files import profiles
from ..model import axes, defaults, fields, workloads
from ..model.fields import microseconds
from ..processes.paths import shown
from . import calibration_report, columns, estimators, explanation, headline, safe, summary
from .columns import interval, per_repetition, percent, table


def verdict_rule(blocks=defaults.BLOCKS):
    return (f"faster or slower where the {percent(stats.CONFIDENCE)} t interval over the "
            f"{blocks} blocks of consecutive rounds, paired in time, each with its own "
            "placements, excludes 1; over the blocks that pair spent in the quiet state, and no "
            f"verdict below {stats.min_quiet_blocks(blocks)} "
            f"({stats.min_quiet_blocks(blocks, floored=True)} where a profile floors the interval)")


def time_table(rows, labels, short=None):
    f = fields.BY_NAME["summary"]
    return columns.render([
        columns.of_field(f["workload"]), columns.build(labels),
        columns.of_field(f["estimate"], f"{short or estimators.current_short()} µs"),
        columns.of_field(f["runs"]), columns.of_field(f["blocks"]),
        columns.of_field(f["placement_spread"]),
        columns.of_field(f["ratio"]), columns.INTERVAL, columns.VERDICT, columns.WARNINGS,
    ], rows)


def build_table(doc, labels, keys=None):
    """One row per build and a column per workload: the time ratio with its
    interval, then the instruction ratio, both to the reference."""
    keys = keys or list(doc["builds"])
    rows = {(r["workload"], r["build"]): r for r in doc["summary"]}
    instructions = doc.get("instructions", {})

    def cell(workload, key):
        row = rows[(workload, key)]
        time = "1" if row["verdict"] == "reference" else f"{row['ratio']:.3f} ({interval(row)})"
        count = explanation_figures.instruction_ratio(
            instructions.get(key), instructions.get(doc["reference"]), workload)
        return f"{time}; {'-' if count is None else f'{count:.3f}'}"

    cells = [[labels.get(key, key)] + [cell(w, key) for w in workloads.NAMES] for key in keys]
    header = ["Build"] + [f"{w}: time (95 % CI); instructions" for w in workloads.NAMES]
    return table(header, cells, [False] * (1 + len(workloads.NAMES)))


def instruction_table(instructions, order, labels, reference_key):
    """Instructions and data-cache misses of one repetition, and a line for each
    build without counts, with the reason."""
    rows = []
    missing = [f"- not counted: {labels.get(key, key)}: "
               f"{instructions.get(key, {}).get('skipped', 'not counted')}"
               for key in order if "counts" not in instructions.get(key, {})]
    for workload in workloads.NAMES:
        for key in order:
            counts = instructions.get(key, {}).get("counts")
            if not counts:
                continue
            c = counts[workload]
            ratio = explanation_figures.instruction_ratio(instructions[key],
                                                          instructions.get(reference_key), workload)
            ratio = "-" if ratio is None else f"{ratio:.3f}"
            d1 = c.get("D1mr", 0) + c.get("D1mw", 0)
            ll = c.get("DLmr", 0) + c.get("DLmw", 0)
            cache = "D1mr" in c
            rows.append([workload, labels.get(key, key), per_repetition(c["Ir"]), ratio,
                         per_repetition(d1) if cache else "-",
                         per_repetition(ll) if cache else "-"])
    header = ["Workload", "Build", "Instructions", "Ratio", "D1 misses", "LL misses"]
    text = table(header, rows, [False, False, True, True, True, True]) if rows else "(none)"
    return "\n".join([text] + missing)


def axis_label(table):
    return lambda name: table[name].label if name in table else str(name)


def ranking_lines(ranking, labels, compiler_label, flags_label):
    """The fastest build per workload; where builds differ by compiler alone,
    the compilers fastest first and the orders that flip."""
    if not ranking:
        return []
    # A build is named fastest only where the intervals say so (files saved
    # before they were asked name theirs by the estimate alone).
    decided = [r for r in ranking if r.get("fastest_decided", True)]
    named = "; ".join(f"{r['workload']} {labels.get(r['fastest'], r['fastest'])} "
                      f"({microseconds(r['fastest_seconds'])} µs)" for r in decided)
    lines = [f"Fastest, where the intervals say so: {named}."] if decided else []
    ranked = [(r, c) for r in ranking for c in r["compilers"]]
    if not ranked:
        return lines
    lines += [""] if lines else []
    lines += ["Compilers, fastest first, where builds differ by compiler alone (<: the "
              "intervals of their ratios are apart; ≈: they overlap), and the orders that flip "
              "between groups with both sides apart:"]

    def where(group):
        named = axes.named_group(group)
        return (f"{(named['qt'] or '').replace('qt', 'Qt ')} {named['arch']}, "
                f"{flags_label(named['flags'])}" + (f", @{named['rev']}" if named['rev'] else ""))

    for r, c in ranked:
        steps = [compiler_label(c["order"][0])]
        for name, decided in zip(c["order"][1:], c["decided"]):
            steps += ["<" if decided else "≈", compiler_label(name)]
        lines.append(f"- {r['workload']}, {where(c['group'])}: " + " ".join(steps))
    for r in ranking:
        for flip in r["flips"]:
            lines.append(f"- {r['workload']}: {compiler_label(flip['faster'])} faster than "
                         f"{compiler_label(flip['slower'])} on "
                         f"{'; '.join(map(where, flip['only_in']))} only")
    return lines


def machine_state(doc):
    """What the machine did: its slow state's share of the runs and which state
    the figures describe."""
    state = doc["state"]
    blocks = doc["settings"]["blocks"]
    text = (f"Machine: {percent(state['slow_share'])} of the runs in a slow state (over "
            f"{state['slow_factor']:g} times the fastest run of their build, workload and "
            f"placement); ")
    slow = state["slow_blocks"]
    if state.get("other_programs"):
        return text + every_block_text(slow, blocks, state["other_programs"] == AS_RAN)
    over_all = [over_every_block(doc, row) for row in doc["summary"]
                if row["build"] != doc["reference"]]
    if not slow:
        text += f"the figures describe its quiet state, in all {blocks} blocks"
    elif over_all and all(over_all):
        # No ratio left blocks out: the slow ones are those of the times alone.
        text += (f"it was slow in up to {slow} of {blocks} blocks, which the times leave out, "
                 "so that they describe its quiet state")
    else:
        text += (f"it was slow in up to {slow} of {blocks} blocks (for some pair and workload), "
                 "and each figure is over its pair's other blocks, which describe its quiet state")
        if slow * 2 >= blocks:
            text += (": this session saw too little of the quiet state for a steady figure, and "
                     "its intervals are wide; run it again when the machine is quieter")
    if any(over_all):
        text += (". The ratios of the reference's own code at another revision, and of its "
                 "copy, are over every block, slow ones too, since the machine's state moves "
                 "one program alike")
    return text + "."


def every_block_text(slow, blocks, as_ran=True):
    """How a session's figures treat the machine's states, where every ratio
    is over every block of its pair (`as_ran`: and every time over the same
    blocks, as this version makes them)."""
    if as_ran:
        return (f"every time and every ratio is over all {blocks} blocks as they ran, so that "
                "the ratio of two times is the ratio a row prints; a profile of this machine "
                "widens an interval by how far ratios moved between its sessions and moves "
                "no ratio.")
    times = (f"the times are over the blocks in its quiet state, which it left in up to {slow} "
             f"of {blocks}" if slow else f"the times describe its quiet state, in all {blocks} "
             "blocks")
    return (f"{times}. Every ratio is over every block: of the reference's own code at another "
            "revision, and of its copy, as they ran, since the machine's state moves one "
            "program alike; of two different programs, with a profile of this machine, at its "
            "quiet state, from how far each block ran above it and how the ratio moves with "
            "that; without one, as they ran.")


def over_every_block(doc, row):
    """Whether a row's ratio is over every block (stats.SAME_PROGRAM)."""
    return (doc["state"].get("same_program") == stats.SAME_PROGRAM
            and axes.same_program(row["build"], doc["reference"]))


def placement_text(doc, order):
    placements_per_block = doc["builds"][order[0]].get("placements_per_block")
    if not placements_per_block:
        return f"{max(placement_count(doc, key) for key in order)} code placements timed in turn"
    return (f"{placement_count(doc, order[0])} code placements per build drawn for this session, "
            f"{placements_per_block} in each block (seed {doc['settings'].get('seed')})")


def stop_text(settings):
    pinning = settings["pinning"]
    return f"{settings['rounds']} rounds, {settings['stopped_because']}; {pinning}"


def calibrated(doc):
    """Whether a profile of the machine carried the session's intervals across
    sessions; files without a calibration record say nothing of it."""
    found = doc.get("calibration")
    return not found or bool(found.get("across_sessions"))


def session_report(doc, labels, order, verbose=False):
    """The answer first (a line per workload and build, what the verdicts mean
    together), then the table, its warnings said once, how the session ran,
    the instructions and how the times follow them; `verbose`: the details
    of how each figure is made and every row's warnings too."""
    # A build's reason to be skipped is its first line (a failed compile's has its log's).
    skipped = safe.printable_all({key: reason.splitlines()[0]
                                  for key, reason in doc["skipped"].items()})
    doc, labels, order = safe.printable_all((doc, labels, order))
    settings = doc["settings"]
    rows = doc["summary"]
    lines = []
    if settings.get("interrupted"):
        lines += [f"INTERRUPTED by {settings['interrupted']}: what follows is what was "
                  "measured until then.", ""]
    memory = (doc.get("calibration") or {}).get("store")
    found = headline.session_lines(rows, labels, doc["reference"], calibrated(doc), memory)
    if found:
        lines += found + headline.error_rate_lines(rows, control_keys(doc))
        if doc.get("threshold") is not None:
            lines += summary.threshold_line(rows, doc["threshold"], control_keys(doc))
        lines += headline.caught_lines(rows) + headline.state_lines(doc.get("calibration"))
        lines += [] if calibrated(doc) else [headline.no_profile_line(memory)]
    lines += ["", headline.session_table(rows, labels, doc.get("threshold"))]
    below = headline.warning_lines(rows) + headline.note_lines(rows, labels)
    if below:
        lines += [""] + below
    lines += [""] + about_lines(doc, labels, order)
    if verbose:
        lines += [""] + detail_lines(doc, labels, order)
    ranked = ranking_lines(doc.get("ranking"), labels, axis_label(axes.COMPILERS),
                           axis_label(axes.FLAGS))
    if ranked:
        lines += [""] + ranked
    lines += ["", "Instructions and simulated data-cache misses of one repetition "
              f"(callgrind, one run per build, count / {workloads.REPETITIONS}):", "",
              instruction_table(doc["instructions"], order, labels, doc["reference"])]
    lines += [f"- not compared: {labels.get(key, key)}: {reason}"
              for key, reason in skipped.items()]
    found = explanation.finding_lines(explanation_figures.session_findings(doc), labels)
    if found:
        lines += ["", explanation.FINDINGS_HEADING] + found
    return "\n".join(lines)


def about_lines(doc, labels, order):
    """How the session ran, in a few short lines."""
    settings = doc["settings"]
    facts = doc["machine"]
    state = doc["state"]
    blocks = settings.get("blocks") or defaults.BLOCKS
    quiet = f"quiet in {blocks - state['slow_blocks']} of {blocks} blocks of rounds"
    lines = [
        f"Time: of one repetition, on a quiet machine, over {placement_text(doc, order)}; "
        f"{stop_text(settings)}. Ratio: that time over {labels[doc['reference']]}'s.",
        f"Machine: {facts['cpu_model']}, {facts['cores']} cores, {quiet}, load average "
        f"{facts['load_average'][0]:.1f} at the end; {doc['date']}; commit {doc['commit']}."]
    found = doc.get("calibration")
    if found:
        # How far it ran above the machine's quiet state is said with the answer.
        lines.append(f"Calibration: {short_calibration(found)}.")
    return lines


def short_calibration(found):
    """Whether the machine is calibrated, in a few words."""
    if found.get("across_sessions") and headline.remembered(found.get("store")):
        return (f"each interval also carries {headline.remembered(found['store'])} "
                f"(the newest of {found.get('date')})")
    if found.get("across_sessions") and found.get("calibrated"):
        return (f"calibrated here on {found.get('date')}; each interval also carries how far "
                "a ratio moves between sessions on this machine")
    if found.get("across_sessions"):
        return (f"a profile of {found.get('date')} found this machine's intervals too narrow "
                "(--verbose tells how): read the verdicts with care")
    return calibration_text(found)


def detail_lines(doc, labels, order):
    """--verbose: how every figure is made, the machine's state and the
    calibration in full, and each row's warnings."""
    settings = doc["settings"]
    lines = [
        f"Time of one repetition: the {estimators.sentence(doc)}.",
        f"Ratio: estimate over that of {labels[doc['reference']]}; "
        f"{verdict_rule(settings.get('blocks') or defaults.BLOCKS)}.",
        machine_state(doc),
    ]
    lines += calibration_lines(doc, labels)
    warned = headline.warnings_table(doc["summary"], labels)
    if warned:
        lines += ["", "Warnings of each row (" + warning_table.explanation() + "):", "", warned]
    return lines


NOT_CALIBRATED = "not calibrated on this machine: run compare.py calibrate"


def coverage_text(coverage):
    """Why no profile covers a session or a pair of files, and what to run."""
    if coverage.why == profiles.NO_FINGERPRINT:
        return (f"{coverage.side} has no machine fingerprint (saved by an older version): "
                "save it again with compare.py run --json")
    if coverage.why == profiles.DIFFERENT_MACHINES:
        return ("the two files come from different machines: " + "; ".join(coverage.differences)
                + ": compare two sessions of one machine, or time both builds in one "
                "(--revs HEAD~1,worktree)")
    if coverage.why == profiles.OTHER_MACHINE:
        return (f"the profile {shown(coverage.path)} comes from another machine ("
                + "; ".join(coverage.differences) + "): run compare.py calibrate here")
    if coverage.why == profiles.UNREADABLE:
        return f"the profile cannot be read ({coverage.error})"
    if coverage.why == profiles.UNCALIBRATED:
        return (f"the profile {shown(coverage.path)} found this machine's intervals do not hold "
                f"between sessions ({coverage.error or 'not calibrated'}): no verdict rests on "
                "it; make it again with compare.py calibrate when the machine is quieter")
    if coverage.elsewhere:
        return ("the files were made on another machine, whose profile is not here: calibrate "
                "that machine (compare.py calibrate, there) and give its profile with --profile")
    if coverage.needed:
        return (f"the store does not yet know how far this machine moves between sessions: "
                f"{coverage.needed} more of these builds kept there (each run keeps its own), "
                "or compare.py calibrate")
    return NOT_CALIBRATED


def calibration_text(saved):
    """A session's calibration line, worded from its saved `calibration`: the
    profile's summary or why none covered the machine; else the text it
    keeps, of a profile saved before summaries, or of an older file."""
    if saved.get("across_sessions") and headline.remembered(saved.get("store")):
        return (f"{headline.remembered(saved['store'])} (the newest of {saved.get('date')}); "
                "no calibration of its own")
    if saved.get("summary"):
        return calibration_report.summary_text(saved["summary"])
    if saved.get("coverage"):
        return coverage_text(profiles.Coverage(**saved["coverage"]))
    return saved["text"]


def calibration_lines(doc, labels):
    """The session's calibration line, and where its reference ran slower than
    the machine's quiet state."""
    found = doc.get("calibration")
    if not found:
        return []
    lines = [f"Calibration: {calibration_text(found)}."]
    if found.get("across_sessions"):
        lines.append("Each ratio's interval also carries how far that ratio moves between "
                     "sessions on this machine, from its profile or its store, and more the "
                     "further this "
                     "session's speed lies from the profile's where the ratio moved with it, "
                     "and counts this session's own noise as at least the machine's usual; "
                     "the session's own interval is saved beside it.")
    slower = found.get("slower_than_floor") or {}
    if slower:
        lines.append(ran_slower("This session", slower, labels.get(doc["reference"],
                                                                   doc["reference"])))
    return lines


def ran_slower(subject, slower, reference):
    """"SUBJECT ran N % slower than this machine's quiet state (WORKLOAD), ...",
    from {workload: share above the profile's floor}."""
    shares = [f"{percent(share)} slower than this machine's quiet state ({workload})"
              if number == 0 else f"{percent(share)} ({workload})"
              for number, (workload, share) in enumerate(slower.items())]
    return (f"{subject} ran " + ", ".join(shares) + f": the time of {reference} against its "
            "median over the calibration's sessions.")


def build_list(builds, compilers, flags):
    """The builds, then the compilers and flags each can be made with: what can
    be made here, and for the rest why not and what to install."""
    width = max(len(b.key) for b in builds)
    lines = [f"{b.key:{width}s} {b.label:28s} {b.skip_reason or 'can be built'}" for b in builds]
    lines += ["", "Compilers (--compilers; a key names one after its base, e.g. "
              "qt6-x86_64-clang16; the Win32 builds use MinGW's GCC; clang-16 is also taken):"]
    lines += [f"  {axes.token(c.name):10s} {c.label:10s} {reason or 'can be used'}"
              for c, reason in compilers]
    lines += ["", "Flags (--flags; after the compiler in a key, e.g. qt5-i386-gcc-O2 or "
              "qt6-x86_64-gcc-O3native; O3-native is also taken):"]
    lines += [f"  {axes.token(f.name):10s} {f.label}" for f in flags]
    lines += ["", "Revisions (--revs, or KEY@REV): any commit of this tree, built from its "
              "own sources; 'worktree' is the tree as it is."]
    return "\n".join(lines)
