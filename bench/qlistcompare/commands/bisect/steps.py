"""What a bisection's steps share: the build key of a commit, the rounds of
a step, and what one step's session decides (when it is timed, and again
when a resumed bisection reads it back)."""

import math

from ...building import qtsource
from ...figures import bisection
from ...measuring import schedule
from ...model import defaults


def short(commit):
    return commit[:12]


def key_of(settings, build, commit):
    """The build key of the bisected `build` at `commit`."""
    if settings.qt_history:
        return qtsource.keys(f"{settings.qt_history}@{short(commit)}", ())[0]
    return f"{build}@{short(commit)}"


def sources_of(settings, commits):
    if not settings.qt_history:
        return ()
    return tuple(f"{settings.qt_history}@{short(c)}" for c in commits)


def step_rounds(settings, builds):
    """The rounds of a session of `builds` builds: --rounds as given, else as
    many as keep its runs within those of a default session of two builds."""
    if settings.rounds is not None:
        return settings.rounds
    cycle = defaults.BLOCKS * settings.placements_per_block
    runs = defaults.BISECT_SESSION_BUILDS * schedule.planned_rounds(
        defaults.ROUNDS, defaults.BLOCKS, settings.placements_per_block)
    return max(cycle, runs // builds // cycle * cycle)


def step_error(commits, number, error_rate):
    """The error step `number` of a bisection of `commits` may make."""
    planned = bisection.planned_decisions(commits)
    return bisection.decision_errors(planned, number, error_rate)[-1]


def judged(candidate, keys, session, workload, error):
    """{level, ratios, decision} that a step's session says at `error`: of
    the two ends (candidate None) on `workload` or on each, else of the
    candidate beside the ends on `workload`."""
    if candidate is None:
        found = bisection.ends(session, keys[0], keys[-1], workload, error)
        return {"level": found.level,
                "ratios": {"ends": {w: figures(c) for w, c in found.ratios.items()}},
                "decision": found.decision()}
    level = 1 - error
    step = bisection.judge(session, keys[1], keys[0], keys[2], workload, level)
    return {"level": level, "ratios": {"to_low": figures(step.to_low),
                                       "to_high": figures(step.to_high)},
            "decision": step.decision}


def most_moved(ends):
    """Of the ends' {workload: figures}, the workload whose ratio moved most,
    or None where none moved."""
    moved = [w for w, found in ends.items() if found["verdict"] in ("slower", "faster")]
    return max(moved, key=lambda w: abs(math.log(ends[w]["ratio"])), default=None)


def figures(found):
    """A Comparison as the saved file keeps it."""
    return {"ratio": found.ratio, "low": found.low, "high": found.high,
            "verdict": found.verdict}


def same_figures(saved, found):
    """Whether saved figures are those judged again (floats as JSON keeps them)."""
    if saved.keys() != found.keys():
        return False
    for name, value in found.items():
        if isinstance(value, dict):
            if not isinstance(saved[name], dict) or not same_figures(saved[name], value):
                return False
        elif isinstance(value, float) and isinstance(saved[name], (int, float)):
            if not math.isclose(saved[name], value, rel_tol=1e-9):
                return False
        elif saved[name] != value:
            return False
    return True
