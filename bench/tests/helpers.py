"""Stand-ins shared by the tests: shell scripts in place of the program, Build
objects for them, and saved results made without running anything."""

import json
import os
import signal
import stat
import textwrap
import time

import numpy as np

from qlistcompare.building import builds, choice
from qlistcompare.commands import run
from qlistcompare.files import profiles, results
from qlistcompare.measuring import session
from qlistcompare.model import defaults, workloads

MEANS = [2.38853e-05, 6.90407e-05, 8.51618e-05]


def lines(factor=1.0):
    """The program's three lines, its means `factor` times the fixed ones."""
    return [workloads.LABELS[name] + f"{mean * factor:g}"
            for name, mean in zip(workloads.NAMES, MEANS)]


LINES = lines()


def printing(text_lines, end="\\r\\n"):
    return "".join(f"printf '{line}{end}'\n" for line in text_lines)


# The program never exits by itself: after its lines it waits.
WAITING = printing(LINES) + "exec sleep 60\n"


def forking(pids_file, factor=1.0):
    """A stand-in that starts a child of its own and notes its and the child's
    pid, as a program whose helper outlives it would."""
    return (f"sleep 300 &\necho $$ $! >> {pids_file}\n" + printing(lines(factor)) + "wait\n")


def fake_program(folder, name, body):
    """A shell script standing in for a build of the program."""
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + textwrap.dedent(body))
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


def stand_in(key, *programs):
    """A build whose layout variants are the given stand-in programs."""
    return builds.Build(key, f"Stand-in {key}", "x86-64", [],
                        placements=[{"pad": 32 * i, "program": p} for i, p in enumerate(programs)],
                        program=programs[0], info={"label": f"Stand-in {key}"})


class StandIns(choice.Catalogue):
    """A catalogue of stand-in builds, {key: program}, that are made already."""

    def __init__(self, programs):
        self.programs = programs

    def candidates(self, qt_prefixes, probe=True):
        return [stand_in(key, path) for key, path in self.programs.items()], set()

    def make(self, chosen, options, say):
        return list(chosen), {}

    def placed(self, build, pads, options):
        # A stand-in is the same script wherever its code would fall.
        return {pad: build.placements[0].get("built", build.program) for pad in pads}, None


def default_signals():
    """A preexec function: the signals the tool handles at their default
    actions in the child, as a user's shell gives them. A test runner started
    in the background or under nohup passes them ignored, and the tool keeps
    an ignored signal ignored."""
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
        signal.signal(sig, signal.SIG_DFL)


def started_pids(pids_file):
    try:
        with open(pids_file) as f:
            return [int(pid) for pid in f.read().split()]
    except FileNotFoundError:
        return []


def alive(pid):
    """Whether the process runs; a zombie that no one has reaped yet does not."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rpartition(")")[2].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False
    return state not in ("Z", "X")


def still_running(pids, within=60.0):
    """The pids still running after up to `within` seconds: a killed process
    takes a moment to die, the more so on a loaded machine."""
    deadline = time.monotonic() + within
    while True:
        running = [pid for pid in pids if alive(pid)]
        if not running or time.monotonic() > deadline:
            return running
        time.sleep(0.05)


LEVELS = {"Add-Clear": 20e-6, "Add-Sort1-Clear": 60e-6, "Add-Sort2-Clear": 70e-6}


def document(factors, seed, rounds=100, keys=("qt6-x86_64", "qt5-x86_64"), profile=None):
    """A results document for builds whose runs are `factors` times fixed
    levels, with a shared machine's right-skewed noise; summarised with
    `profile` when given."""
    rng = np.random.default_rng(seed)
    outcome = session.Outcome(rounds=rounds, stopped_because="test")
    for key, factor in zip(keys, factors):
        outcome.means[key] = {w: (LEVELS[w] * factor * (1 + rng.gamma(2.0, 0.02, rounds))).tolist()
                              for w in workloads.NAMES}
        # One placement in each block, as --layouts 1 runs.
        outcome.runs[key] = {"round": list(range(rounds)),
                             "layout": [r * defaults.BLOCKS // rounds for r in range(rounds)],
                             "argv0_length": [10] * rounds}
    made = [stand_in(key, *["/nonexistent/" + key] * defaults.BLOCKS) for key in keys]
    for build in made:
        build.placements_per_block = 1
    counts = {w: {"Ir": 1000 * (i + 1), "D1mr": 5} for i, w in enumerate(workloads.NAMES)}
    instructions = {keys[0]: {"repetitions": workloads.REPETITIONS, "counts": counts}}
    instructions.update({key: {"skipped": "valgrind not found"} for key in keys[1:]})
    return run.summarise(made, outcome, keys[0], instructions,
                         {"qt6-win32": "Qt for Windows not built"},
                         {"pinning": "runs not pinned"}, profile)


def saved(folder, name, factors, seed, **options):
    path = os.path.join(folder, name)
    results.save(document(factors, seed, **options), path)
    return path


def profile(folder, doc, ratio_tau2=0.0, log_tau2=0.0, floors=None, name="profile.json",
            block_var=None, states=(1.0, 1.0)):
    """A calibration profile of the machine that saved `doc`, every build and
    workload with these variances and its estimate in `doc` as its floor
    (or `floors[(workload, build)]`) and its quiet figure, every build but
    the reference with the usual noise per block `block_var`, and the
    reference with the range of `states` its sessions ran in (None: none);
    its path."""
    floors = floors or {}
    cells = {}
    for row in doc["summary"]:
        reference = row["build"] == doc["reference"]
        cells.setdefault(row["build"], {})[row["workload"]] = {
            "ratio_tau2": None if reference else ratio_tau2, "log_tau2": log_tau2,
            "floor": floors.get((row["workload"], row["build"]), row["estimate"]),
            "sessions": 12, "block_var": None if reference else block_var,
            "quiet": row["estimate"],
            **({"states": list(states) if states else None} if reference else {})}
    found = {"kind": profiles.KIND, "schema_version": profiles.SCHEMA_VERSION,
             "date": "2026-12-17", "sessions": 12, "calibrated": True,
             "text": "calibrated here on 2026-12-17: z RMS worst 1.10, holds the median 95 %, "
                     "A/A alarms 1 of 36 (≤ 4)",
             "fingerprint": {"machine": doc["machine"]["fingerprint"]}, "builds": cells}
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        json.dump(found, f)
    return path
