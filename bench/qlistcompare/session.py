"""The timed runs: builds interleaved in a fresh random order every round,
warm-up rounds discarded, pinned to one CPU, stopped when every ratio is
precise enough or at a cap."""

import contextlib
import os
import random
import subprocess
import sys
import time
from dataclasses import dataclass, field

from . import WORKLOADS, stats
from .runner import RunError, run_once


@dataclass
class Plan:
    cpu: int = None  # None: not pinned
    warmup: int = 3
    min_rounds: int = 100
    max_rounds: int = 1000
    check_every: int = 50
    target: float = 0.01  # largest relative half-width of any ratio's interval
    timeout: float = 30.0
    seed: int = None
    # A build is dropped at its third failed run: a single start that hangs
    # (seen now and then under Wine) should not cost it the whole comparison.
    failures_allowed: int = 2


@dataclass
class Outcome:
    means: dict = field(default_factory=dict)  # key -> workload -> [seconds]
    failures: dict = field(default_factory=dict)  # key -> why it was dropped
    failed_runs: dict = field(default_factory=dict)  # key -> runs that failed
    rounds: int = 0
    stopped_because: str = ""
    seconds: float = 0.0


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


class Progress:
    """One line on standard error: in place on a terminal, every few seconds elsewhere."""

    def __init__(self, stream=sys.stderr, every=5.0):
        self.stream = stream
        self.tty = stream.isatty()
        self.every = 0.2 if self.tty else every
        self.start = time.monotonic()
        self.last = float("-inf")

    def show(self, text, force=False):
        now = time.monotonic()
        if not force and now - self.last < self.every:
            return
        self.last = now
        line = f"compare: {text}, {now - self.start:.0f} s"
        self.stream.write(("\r" + line + "\x1b[K") if self.tty else line + "\n")
        self.stream.flush()

    def note(self, text):
        """A message of its own line, after the progress line."""
        self.stream.write(("\n" if self.tty else "") + "compare: " + text + "\n")
        self.stream.flush()

    def done(self):
        if self.tty:
            self.stream.write("\n")
            self.stream.flush()


def largest_half_width(means, reference_key, percentile):
    worst = 0.0
    for key, per_workload in means.items():
        if key == reference_key:
            continue
        for workload in WORKLOADS:
            comparison = stats.compare(per_workload[workload], means[reference_key][workload],
                                       percentile)
            worst = max(worst, comparison.half_width())
    return worst


def run_round(builds, outcome, rng, plan, record, before_run, progress):
    order = list(builds)
    rng.shuffle(order)
    for build in order:
        before_run(build)
        try:
            means = run_once(build.command(), plan.timeout)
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
        if record:
            for workload, mean in means.items():
                outcome.means[build.key][workload].append(mean)


def measure(builds, reference_key, plan, percentile=stats.PERCENTILE, progress=None):
    """Times the builds; the reference is needed for the stopping rule."""
    progress = progress or Progress()
    rng = random.Random(plan.seed)
    active = list(builds)
    outcome = Outcome(means={b.key: {w: [] for w in WORKLOADS} for b in builds})
    started = time.monotonic()
    total = plan.warmup + plan.max_rounds
    done = 0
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
                progress.show(f"run {done} of at most {most} ({build.label}, {kind} {number})")

            run_round(active, outcome, rng, plan, not warm, before_run, progress)
            if not any(b.key == reference_key for b in active):
                outcome.stopped_because = "the reference build failed"
                break
            if warm:
                continue
            outcome.rounds += 1
            if outcome.rounds >= plan.min_rounds and outcome.rounds % plan.check_every == 0:
                worst = largest_half_width({b.key: outcome.means[b.key] for b in active},
                                           reference_key, percentile)
                if worst <= plan.target:
                    outcome.stopped_because = (f"every ratio's interval within "
                                               f"±{worst:.1%} after {outcome.rounds} rounds")
                    break
        else:
            outcome.stopped_because = f"cap of {plan.max_rounds} rounds reached"
    progress.done()
    for key in outcome.failures:
        outcome.means.pop(key, None)
    outcome.seconds = time.monotonic() - started
    return outcome


@contextlib.contextmanager
def wine_servers(builds, timeout):
    """Keeps one wineserver alive per Windows build across its runs, after a
    discarded first start that creates the prefix."""
    started = []
    try:
        for build in [b for b in builds if b.platform == "windows"]:
            env = dict(os.environ, WINEPREFIX=build.wineprefix(), WINEDEBUG="-all",
                       WINEARCH="win32")
            try:
                run_once(build.command(), max(timeout, 120.0))
            except (OSError, RunError):
                pass  # a failing build is reported by its timed runs
            subprocess.run(["wineserver", "-p"], env=env, check=False)
            started.append(env)
        yield
    finally:
        for env in started:
            subprocess.run(["wineserver", "-k"], env=env, check=False)
