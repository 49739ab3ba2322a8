"""The command line: build, time, count, report; or compare two saved files."""

import argparse
import os
import shutil
import sys

from . import builds as buildlib
from . import callgrind, report, results, session, stats
from .runner import RunError

DEFAULT_REFERENCE = "qt6-x86_64"
# The run settings users can change, at the values a Plan starts from.
DEFAULTS = session.Plan()


def say(message):
    print("compare: " + message, file=sys.stderr, flush=True)


def cpu_choice(text):
    if text == "none":
        return "none"
    cpu = int(text)
    if cpu not in os.sched_getaffinity(0):
        raise argparse.ArgumentTypeError(f"CPU {cpu} is not one this process may use")
    return cpu


def parser():
    p = argparse.ArgumentParser(
        description="Builds qlistbench in several configurations, runs the builds "
        "interleaved, and prints per workload and build a robust time estimate, its ratio "
        "to a reference build with a 95 % confidence interval and a Mann-Whitney verdict, "
        "and the exact instruction counts from one run of each Linux build under callgrind.",
        epilog="Builds: qt6-x86_64, qt5-x86_64, qt6-i386, qt5-i386, qt5-win32, qt6-win32 "
        "(the last two under Wine, once scripts/build-qt-windows.sh has built Qt for "
        "Windows). A build that cannot be made here is skipped with its reason. Exit status: "
        "0; 1 when a build asked for explicitly (--builds, --qt, --reference) could not be "
        "measured, or a chart or saved file could not be written or read; 2 on a bad command "
        "line.")
    p.add_argument("--builds", help="comma-separated keys of the builds to compare "
                   "(default: every build this machine can make)")
    p.add_argument("--reference", default=DEFAULT_REFERENCE,
                   help="key of the build the ratios are taken against (default %(default)s)")
    p.add_argument("--qt", action="append", default=[], metavar="PREFIX",
                   help="also compare a build against the Qt 5 or Qt 6 installed under PREFIX "
                   "(e.g. /opt/Qt/6.8.0/gcc_64); may be given more than once")
    p.add_argument("--list-builds", action="store_true",
                   help="list the builds with whether they can be made here, and stop")
    p.add_argument("--cpu", type=cpu_choice, default=None,
                   help="CPU to pin every run to, or 'none' to leave the runs to the "
                   "scheduler (default: the least busy CPU over half a second)")
    p.add_argument("--percentile", type=float, default=stats.PERCENTILE,
                   help="the percentile of a build's runs that estimates its time, also in "
                   "--diff; 0 is the fastest run (default %(default)s)")
    p.add_argument("--target", type=float, default=DEFAULTS.target * 100, metavar="PERCENT",
                   help="stop once every ratio's 95 %% interval lies within ±PERCENT of it "
                   "(default %(default)s)")
    p.add_argument("--min-rounds", type=int, default=DEFAULTS.min_rounds,
                   help="rounds before the target is first checked (default %(default)s)")
    p.add_argument("--max-rounds", type=int, default=DEFAULTS.max_rounds,
                   help="rounds at most, one run of every build each (default %(default)s)")
    p.add_argument("--warmup", type=int, default=DEFAULTS.warmup,
                   help="discarded rounds before the timed ones (default %(default)s)")
    p.add_argument("--seed", type=int, help="seed of the order of the builds in each round")
    p.add_argument("--timeout", type=float, default=DEFAULTS.timeout,
                   help="seconds to wait for one run's three lines (default %(default)s)")
    p.add_argument("--control", action="store_true",
                   help="also time a copy of the reference build's program: an A/A control "
                   "whose ratio shows how far this machine's noise alone moves a ratio")
    p.add_argument("--no-callgrind", action="store_true",
                   help="skip the instruction counts")
    p.add_argument("--json", metavar="FILE", help="write every run, the summary, the "
                   "instruction counts and what was compared to FILE")
    p.add_argument("--diff", nargs=2, metavar=("BEFORE", "AFTER"),
                   help="compare two files written by --json instead of running anything")
    p.add_argument("--chart", action="append", metavar="FILE",
                   help="chart file, .png or .svg; may be given more than once "
                   "(default build/compare/compare.png)")
    p.add_argument("--build-root", default=os.path.join(buildlib.ROOT, "build", "compare"),
                   help="folder for the builds and the chart's data (default build/compare)")
    p.add_argument("--jobs", "-j", type=int, default=min(8, os.cpu_count() or 2),
                   help="parallel compile jobs (default min(8, cores))")
    return p


def arguments(argv):
    p = parser()
    args = p.parse_args(argv)
    if args.min_rounds < 1 or args.max_rounds < args.min_rounds:
        p.error("need 1 <= --min-rounds <= --max-rounds")
    if not 0 <= args.percentile <= 100:
        p.error("--percentile must lie between 0 and 100")
    args.build_root = os.path.abspath(args.build_root)
    args.chart = [os.path.abspath(c) for c in
                  (args.chart or [os.path.join(args.build_root, "compare.png")])]
    return args, p


def choose(args, p):
    """(builds to compare, keys asked for explicitly)."""
    candidates = buildlib.standard_builds() + [buildlib.qt_prefix_build(q) for q in args.qt]
    explicit = {candidates[-1 - i].key for i in range(len(args.qt))}
    if args.builds:
        keys = [k.strip() for k in args.builds.split(",") if k.strip()]
        keys += [b.key for b in candidates if b.key in explicit and b.key not in keys]
        explicit |= set(keys)
    else:
        keys = [b.key for b in candidates]
    if args.reference not in keys:
        keys.insert(0, args.reference)
    keys = list(dict.fromkeys(keys))
    explicit.add(args.reference)
    try:
        chosen = buildlib.select(candidates, keys)
    except KeyError as error:
        p.error(f"unknown build {error}; known: {', '.join(b.key for b in candidates)}")
    return chosen, explicit


def make(chosen, args):
    """Compiles what can be made here; returns (built, {key: reason skipped})."""
    built, skipped = [], {}
    for build in chosen:
        reason = build.skip_reason
        if reason is None:
            say(f"building {build.label} in {buildlib.shown(os.path.join(args.build_root, build.key))}")
            reason = buildlib.compile_build(build, args.build_root, args.jobs)
        if reason:
            say(f"skipping {build.label}: {reason}")
            skipped[build.key] = reason
        else:
            built.append(build)
    return built, skipped


def count_instructions(measured, args):
    instructions = {}
    have_valgrind = shutil.which("valgrind") is not None
    for build in measured:
        if not build.under_valgrind:
            instructions[build.key] = {"skipped": "valgrind cannot run a Windows program"}
        elif args.no_callgrind:
            instructions[build.key] = {"skipped": "--no-callgrind"}
        elif not have_valgrind:
            instructions[build.key] = {"skipped": "valgrind not found (Debian: valgrind)"}
        else:
            say(f"counting instructions of {build.label} under callgrind")
            try:
                counts = callgrind.count(build.program, build.build_dir, args.timeout * 10)
                instructions[build.key] = {"repetitions": callgrind.REPETITIONS,
                                           "counts": counts}
            except (OSError, RunError) as error:
                say(f"callgrind run of {build.label} failed: {error}")
                instructions[build.key] = {"skipped": f"callgrind run failed: {error}"}
    return instructions


def print_report(doc, labels, order):
    settings = doc["settings"]
    machine = doc["machine"]
    name = stats.estimator_name(settings["percentile"])
    print(f"Time of one repetition: the {name} of each build's runs ({settings['rounds']} "
          f"rounds, {settings['stopped_because']}; {settings['pinning']}).")
    print(f"{machine['cpu_model']}, {machine['cores']} cores, load average "
          f"{machine['load_average'][0]:.1f} at the end; {doc['date']}; commit {doc['commit']}.")
    print(f"Ratio: estimate over that of {labels[doc['reference']]}; 95 % bootstrap interval; "
          f"{stats.VERDICT_RULE}.")
    print()
    print(report.time_table(doc["summary"], labels, name))
    if any(row["warnings"] for row in doc["summary"]):
        print()
        print(f"Warning: some builds' runs are unstable (split: that share of the runs is over "
              f"{stats.SLOW_FACTOR:g} times the estimate, a slow group; wide: the slowest tenth "
              f"starts that many times above the fastest tenth); "
              + stats.INSTABILITY_ADVICE + ".")
    ins_text, missing = report.instruction_table(doc["instructions"], order, labels,
                                                 doc["reference"])
    print()
    print(f"Instructions and simulated data-cache misses of one repetition "
          f"(callgrind, one run per build, count / {callgrind.REPETITIONS}):")
    print()
    print(ins_text or "(none)")
    for line in missing:
        print(f"- not counted: {line}")
    for key, reason in doc["skipped"].items():
        print(f"- not compared: {labels.get(key, key)}: {reason.splitlines()[0]}")
    sys.stdout.flush()


def pinning(args):
    if args.cpu == "none":
        return None, "runs not pinned"
    cpu = args.cpu if args.cpu is not None else session.idlest_cpu(os.sched_getaffinity(0))
    return cpu, f"runs pinned to CPU {cpu}"


def run_comparison(args, p):
    chosen, explicit = choose(args, p)
    os.makedirs(args.build_root, exist_ok=True)
    built, skipped = make(chosen, args)
    if args.reference not in {b.key for b in built}:
        say(f"the reference build {args.reference} could not be made; nothing to compare")
        return 1
    if args.control:
        built.append(buildlib.control_copy(next(b for b in built if b.key == args.reference)))
        chosen.append(built[-1])
    cpu, pin_text = pinning(args)
    plan = session.Plan(cpu=cpu, warmup=args.warmup, min_rounds=args.min_rounds,
                        max_rounds=args.max_rounds, target=args.target / 100,
                        timeout=args.timeout, seed=args.seed)
    say(f"timing {', '.join(b.label for b in built)} interleaved; {pin_text}")
    with session.wine_servers(built, args.timeout):
        outcome = session.measure(built, args.reference, plan, args.percentile)
    say(f"{outcome.rounds} rounds in {outcome.seconds:.0f} s: {outcome.stopped_because}")
    skipped.update(outcome.failures)
    if args.reference not in outcome.means:
        say(f"the reference build {args.reference} failed: {outcome.failures[args.reference]}")
        return 1
    measured = [b for b in built if b.key in outcome.means]
    instructions = count_instructions(measured, args)
    settings = {"pinning": pin_text, "cpu": cpu, "warmup": args.warmup,
                "min_rounds": args.min_rounds, "max_rounds": args.max_rounds,
                "target_percent": args.target, "seed": args.seed}
    doc = results.document(measured, outcome, args.reference, args.percentile, instructions,
                           skipped, settings)
    labels = {b.key: b.label for b in chosen}
    order = [b.key for b in measured]
    print_report(doc, labels, order)
    ok = write_outputs(doc, labels, order, args)
    unmeasured = sorted(k for k in explicit if k not in outcome.means)
    if unmeasured:
        say("asked for but not measured: " + ", ".join(unmeasured))
    return 0 if ok and not unmeasured else 1


def write_outputs(doc, labels, order, args):
    ok = True
    name = stats.estimator_name(doc["settings"]["percentile"])
    title = (f"QList<int>: {name} time of one repetition relative "
             f"to {labels[doc['reference']]} (whiskers: 95 % interval)")
    for chart in args.chart:
        problem = report.write_chart(doc["summary"], order, labels, args.build_root, chart, title)
        if problem:
            say(f"no chart {chart}: {problem}")
            ok = False
        else:
            say(f"chart written to {buildlib.shown(chart)}")
    if args.json:
        results.save(doc, args.json)
        say(f"results written to {args.json}")
    return ok


def run_diff(args):
    try:
        before, after = (results.load(path) for path in args.diff)
    except (OSError, ValueError) as error:
        say(f"cannot read the saved results: {error}")
        return 1
    labels = {key: build.get("label", key) for doc in (before, after)
              for key, build in doc["builds"].items()}
    rows = results.diff_rows(before, after, args.percentile)
    only_before, only_after = results.unmatched(before, after)
    print(f"AFTER ({args.diff[1]}, {after['date']}, commit {after['commit']}) over "
          f"BEFORE ({args.diff[0]}, {before['date']}, commit {before['commit']}).")
    print(f"Estimate: {stats.estimator_name(args.percentile)} of the runs; 95 % bootstrap "
          f"interval; {stats.VERDICT_RULE}.")
    print()
    if rows:
        print(report.diff_table(rows, labels, stats.estimator_name(args.percentile)))
        if any(row["warnings"] for row in rows):
            print("\nWarning: some runs are unstable; " + stats.INSTABILITY_ADVICE + ".")
    order = [k for k in after["builds"] if k in before["builds"]]
    ins = report.instruction_diff_table(before["instructions"], after["instructions"], order,
                                        labels)
    if ins:
        print("\nInstructions of one repetition:\n")
        print(ins)
    for side, keys in (("BEFORE", only_before), ("AFTER", only_after)):
        for key in keys:
            print(f"- only in {side}: {labels.get(key, key)}")
    return 0 if rows else 1


def list_builds(args):
    candidates = buildlib.standard_builds() + [buildlib.qt_prefix_build(q) for q in args.qt]
    for build in candidates:
        status = build.skip_reason or "can be built"
        print(f"{build.key:14s} {build.label:28s} {status}")
    return 0


def main(argv=None):
    args, p = arguments(argv)
    if args.diff:
        return run_diff(args)
    if args.list_builds:
        return list_builds(args)
    try:
        return run_comparison(args, p)
    except KeyboardInterrupt:
        say("interrupted; nothing reported")
        return 130
