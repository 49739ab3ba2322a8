"""The timed runs: builds interleaved in a fresh random order every round,
warm-up rounds discarded, pinned to one CPU, each build's placements of a
block in a fresh random order every cycle, for a fixed number of rounds (or a
time budget, or until a signal). The rounds are fixed in advance: stopping
when the intervals look narrow enough would favour the sessions whose
intervals came out narrow by chance."""

import contextlib
import os
import random
import time
from dataclasses import dataclass, field

from ..model import defaults, workloads
from ..processes import signals
from ..processes.progress import Progress
from ..processes.runner import run_to_end
from ..processes.signals import Interrupted
from . import machine
from .runs import RunError, run_once
from .schedule import Schedule, planned_rounds


@dataclass
class Plan:
    cpu: int = None  # None: not pinned
    warmup: int = defaults.WARMUP
    rounds: int = defaults.ROUNDS
    max_seconds: float = defaults.MAX_SECONDS  # None: no time budget
    blocks: int = defaults.BLOCKS
    placements_per_block: int = defaults.PLACEMENTS_PER_BLOCK  # of each build in each block
    timeout: float = defaults.TIMEOUT
    seed: int = None
    # A build is dropped at its third failed run: a single start that hangs
    # (seen now and then under Wine) should not cost it the whole comparison.
    failures_allowed: int = 2
    # Extra characters of argv[0], drawn per run from 0 to this: where the
    # program's arguments and their copies fall moves its times a little.
    argv0_padding: int = 63


@dataclass
class Outcome:
    means: dict = field(default_factory=dict)  # key -> workload -> [seconds]
    runs: dict = field(default_factory=dict)  # key -> round, layout, argv0_length per run
    failures: dict = field(default_factory=dict)  # key -> why it was dropped
    failed_runs: dict = field(default_factory=dict)  # key -> runs that failed
    rounds: int = 0
    stopped_because: str = ""
    interrupted: str = None  # the signal's name
    seconds: float = 0.0
    settings: dict = field(default_factory=dict)  # how the session was run, as saved


def cpu_times():
    """Per CPU: (busy, total) jiffies from /proc/stat."""
    times = {}
    with open("/proc/stat") as f:
        for line in f:
            name, *fields = line.split()
            if name.startswith("cpu") and name != "cpu":
                values = [int(v) for v in fields]
                idle = values[3] + values[4]
                times[int(name[3:])] = (sum(values) - idle, sum(values))
    return times


def idlest_cpu(allowed, sample_seconds=0.5):
    """The allowed CPU that was least busy over a short sample; the highest on a tie,
    since the first CPUs tend to take the interrupts."""
    before = cpu_times()
    time.sleep(sample_seconds)
    after = cpu_times()

    def busy(cpu):
        spent = after[cpu][1] - before[cpu][1]
        return (after[cpu][0] - before[cpu][0]) / spent if spent else 0.0

    candidates = [c for c in allowed if c in before and c in after] or sorted(allowed)
    return min(sorted(candidates, reverse=True), key=busy)


@contextlib.contextmanager
def pinned(cpu):
    """Pins this process, and so every run it starts, to one CPU."""
    if cpu is None:
        yield
        return
    previous = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {cpu})
    try:
        yield
    finally:
        os.sched_setaffinity(0, previous)


def run_round(builds, outcome, rng, schedule, plan, timed_round, before_run, progress):
    """One run of every build; `timed_round` is None for a warm-up round."""
    order = list(builds)
    rng.shuffle(order)
    for build in order:
        before_run(build)
        placement = schedule.pick(build, timed_round)
        argv0 = "qlistbench" + "_" * rng.randint(0, plan.argv0_padding)
        command, executable = build.command(placement, argv0)
        try:
            means = run_once(command, plan.timeout, executable=executable)
        except (OSError, RunError) as error:
            failed = outcome.failed_runs.get(build.key, 0) + 1
            outcome.failed_runs[build.key] = failed
            if failed > plan.failures_allowed:
                outcome.failures[build.key] = f"run failed: {error}"
                builds.remove(build)
                progress.note(f"dropping {build.label} after {failed} failed runs: {error}")
            else:
                progress.note(f"{build.label}: run failed, not counted ({failed} of "
                              f"{plan.failures_allowed} allowed): {error}")
            continue
        if timed_round is not None:
            # Noted whole or not at all: a run half noted misaligns every column after it.
            with signals.deferred():
                for workload, mean in means.items():
                    outcome.means[build.key][workload].append(mean)
                runs = outcome.runs[build.key]
                runs["round"].append(timed_round)
                runs["layout"].append(placement)
                runs["argv0_length"].append(len(argv0) if build.platform == "linux" else None)


def measure(builds, reference_key, plan, progress=None, outcome=None):
    """Times the builds into `outcome` (a new one when None) and returns it. A
    signal ends the timing early: the outcome then holds the rounds done and
    says so. Without the reference or with fewer than two builds left, nothing
    is compared, and the timing stops."""
    progress = progress or Progress()
    rng = random.Random(plan.seed)
    rounds = planned_rounds(plan.rounds, plan.blocks, plan.placements_per_block)
    schedule = Schedule(rng, rounds, plan.blocks, plan.placements_per_block)
    active = list(builds)
    outcome = outcome if outcome is not None else Outcome()
    # What is set that can change a build or a run: the builds were kept from
    # it, the runs from what changes a run (runner.start).
    outcome.settings["environment"] = machine.environment()
    outcome.means.update({b.key: {w: [] for w in workloads.NAMES} for b in builds})
    outcome.runs.update({b.key: {"round": [], "layout": [], "argv0_length": []}
                         for b in builds})
    started = time.monotonic()
    total = plan.warmup + rounds
    done = 0
    try:
        with pinned(plan.cpu):
            for number in range(1, total + 1):
                warm = number <= plan.warmup
                # This round's runs, then the later rounds' of the builds still in.
                round_end = done + len(active)

                def before_run(build, number=number, warm=warm, round_end=round_end):
                    nonlocal done
                    done += 1
                    most = round_end + (total - number) * len(active)
                    kind = "warm-up round" if warm else "round"
                    progress.show(f"run {done} of at most {most} ({build.label}, {kind} {number})",
                                  done=done, most=most)

                timed = None if warm else outcome.rounds
                run_round(active, outcome, rng, schedule, plan, timed, before_run, progress)
                outcome.rounds += not warm
                if not any(b.key == reference_key for b in active):
                    outcome.stopped_because = (f"the reference build was dropped after "
                                               f"{outcome.rounds} rounds; the rounds before "
                                               "are kept")
                    break
                if len(active) < 2 <= len(builds):
                    outcome.stopped_because = (f"every other build was dropped after "
                                               f"{outcome.rounds} rounds: nothing left to "
                                               "compare")
                    break
                elapsed = time.monotonic() - started
                if warm and plan.max_seconds is not None and elapsed >= plan.max_seconds:
                    # The budget is the whole session's: a long warm-up spends it too.
                    outcome.stopped_because = (f"time budget of {plan.max_seconds:g} s reached "
                                               f"in warm-up round {number} of {plan.warmup}, "
                                               "before any timed round")
                    break
                if not warm and plan.max_seconds is not None and elapsed >= plan.max_seconds:
                    outcome.stopped_because = (f"time budget of {plan.max_seconds:g} s reached "
                                               f"after {outcome.rounds} of {rounds} rounds, in "
                                               f"block {schedule.block_of(outcome.rounds - 1) + 1}"
                                               f" of {plan.blocks}")
                    break
            else:
                outcome.stopped_because = f"all {rounds} rounds run"
    except Interrupted as signal:
        outcome.interrupted = signal.name
        outcome.stopped_because = f"interrupted by {signal.name} after {outcome.rounds} rounds"
    progress.done()
    outcome.seconds = time.monotonic() - started
    return settle(outcome, reference_key)


def settle(outcome, reference_key):
    """Leaves out the runs of the builds dropped for failing, but the
    reference's: without it nothing is compared, and its runs before it failed
    are as good as any. Safe to call twice."""
    for key in outcome.failures:
        if key != reference_key:
            outcome.means.pop(key, None)
            outcome.runs.pop(key, None)
    return outcome


@contextlib.contextmanager
def wine_servers(builds, timeout):
    """Keeps one wineserver alive per Windows build across its runs, after a
    discarded first start that creates the prefix; ends them however the
    comparison ends."""
    started = []
    try:
        for build in [b for b in builds if b.platform == "windows"]:
            env = build.wine_environment()
            started.append(env)
            try:
                command, executable = build.command(0, "qlistbench")
                run_once(command, max(timeout, 120.0), executable=executable)
            except (OSError, RunError):
                pass  # a failing build is reported by its timed runs
            run_to_end(["wineserver", "-p"], env=env)
        yield
    finally:
        for env in started:
            run_to_end(["wineserver", "-k"], env=env)
