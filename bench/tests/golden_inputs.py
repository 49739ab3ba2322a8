"""The golden inputs of the schema the code writes: two sessions as
`run --control --json` saves them, and the profile of the machine they ran
on, from a calibration of twelve such sessions. The runs are made up here
from fixed seeds on a made-up machine, and go through the session's own
placements, rounds and summary, so that the files hold what a real
session's would. After a change of the saved file's schema:

    cd bench && python3 -m tests.golden_inputs

then the golden test with QLISTBENCH_UPDATE_GOLDEN=1; read both diffs."""

import dataclasses
import io
import os
import tempfile
from unittest import mock

import numpy as np

from qlistcompare.building import builds, choice, placements
from qlistcompare.commands import calibrate, run
from qlistcompare.figures import calibration
from qlistcompare.files import profiles, results
from qlistcompare.measuring import machine, session
from qlistcompare.model import axes, workloads
from qlistcompare.processes import progress
from qlistcompare.settings import Settings

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")
NAMES = {"before": "schema3-before.json", "after": "schema3-after.json",
         "profile": "schema3-profile.json"}

MACHINE = {"cpu_model": "Test CPU @ 3.00GHz", "cores": 4, "kernel": "6.1.0-test-amd64",
           "c_library": "glibc 2.36"}
FACTS = {"cpu_model": MACHINE["cpu_model"], "cores": 4,
         "system": "Linux-6.1.0-test-amd64-x86_64-with-glibc2.36",
         "load_average": [0.42, 0.35, 0.3], "fingerprint": MACHINE}
USER_ROOT = "/home/user/qlistbench/build/compare"
SETTINGS = Settings("run", reference="qt6-x86_64", placements_per_block=2, rounds=240,
                    warmup=3, cpu=3, control=True, callgrind=True)
PINNING = "runs pinned to CPU 3"
COMMIT = "4f1c2a9e0b7d3c6a8e5f1b2d9c0a7e6f3b4d5c1a"

# One repetition on the machine's fast state, of Qt 6; Qt 5 takes `factor` times as long.
LEVELS = {"Add-Clear": 12.5e-6, "Add-Sort1-Clear": 41.9e-6, "Add-Sort2-Clear": 50.2e-6}
# Callgrind's counts of Qt 6 over the 20 repetitions.
COUNTS = {"Add-Clear": {"Ir": 3973456, "D1mr": 118, "D1mw": 2, "DLmr": 3, "DLmw": 1},
          "Add-Sort1-Clear": {"Ir": 10842682, "D1mr": 118, "D1mw": 2, "DLmr": 3, "DLmw": 1},
          "Add-Sort2-Clear": {"Ir": 12462000, "D1mr": 118, "D1mw": 2, "DLmr": 3, "DLmw": 1}}
# Timed rounds in which the machine ran in its slow state, 35 % slower: all
# of block 6 and a third of block 14 (12 rounds each, 6 runs of each placement).
SLOW_ROUNDS, SLOW = set(range(60, 72)) | set(range(160, 164)), 1.35


def made_builds():
    """Qt 6 (the reference), Qt 5 and the reference's copy, as `run` has them
    once they are made."""
    made = []
    for key, label, qt in (("qt6-x86_64", "Qt 6 x86-64", "6.4.2"),
                           ("qt5-x86_64", "Qt 5 x86-64", "5.15.8")):
        build = builds.Build(key, label, "x86-64", [f"-DQLISTBENCH_QT_MAJOR={key[2]}"],
                             build_dir=f"{USER_ROOT}/{key}",
                             program=f"{USER_ROOT}/{key}/src/qlistbench")
        build.info = {"label": label, "platform": "linux", "qt_version": qt,
                      "compiler": "/usr/bin/c++", "compiler_id": "GNU",
                      "compiler_version": "12.2.0", "architecture": "x86-64",
                      "build_type": "Release", "flags": "-O3 -DNDEBUG", "align_code": "ON",
                      "align_bytes": "32", "lto": "OFF",
                      "axes": {"base": key, "qt": key[:3], "arch": "x86-64", "platform": "linux",
                               **axes.of_build(build.axes), "commit": None}}
        made.append(build)
    return made + [builds.control_copy(made[0])]


class Placed(choice.Catalogue):
    """Each build's programs at each pad: empty files, which nothing starts."""

    def __init__(self, folder):
        self.folder = folder

    def placed(self, build, pads, settings):
        found = {}
        for pad in pads:
            found[pad] = os.path.join(self.folder, f"{build.key}-pad{pad}")
            open(found[pad], "w").close()
        return found, None


def timed(made, seed, factor, machine_speed, settings):
    """(the builds placed, the outcome of one session's rounds): Qt 5
    `factor` times as slow as Qt 6, on a machine `machine_speed` times as
    slow as its fast state; where each program falls moves it a little, the
    same program alike."""
    rng = np.random.default_rng(seed)
    built, _ = run.place(made, settings, seed, Placed(settings.build_root), lambda text: None)
    where = {p["program"]: (b, p["pad"]) for b in built for p in b.placements}
    layout = {(program, w, pad): rng.normal(0, 0.004) for program in ("qt6-x86_64", "qt5-x86_64")
              for pad in placements.pads(settings.align) for w in workloads.NAMES}
    calls = [0]

    def run_once(command, timeout, executable=None):
        build, pad = where[executable]
        timed_round = calls[0] // len(built) - SETTINGS.warmup
        calls[0] += 1
        state = SLOW if timed_round in SLOW_ROUNDS else 1.0
        own = factor if build.key == "qt5-x86_64" else dict.fromkeys(workloads.NAMES, 1.0)
        return {w: LEVELS[w] * own[w] * machine_speed * state
                * np.exp(layout[(build.copy_of or build.key, w, pad)])
                * (1 + rng.gamma(2.0, 0.01)) for w in workloads.NAMES}

    outcome = session.Outcome(settings=run.saved_settings(settings, 3, PINNING, seed))
    # Not pinned here, whatever the saved settings say.
    with mock.patch.object(session, "run_once", run_once):
        session.measure(built, settings.reference, run.plan_of(settings, None, seed),
                        progress=progress.Progress(io.StringIO()), outcome=outcome)
    outcome.seconds = round(calls[0] * 0.031, 1)
    return built, outcome


def instructions(qt5):
    """Per build: its counts; Qt 5's are `qt5` times Qt 6's, the copy's its reference's."""
    counts = {"qt6-x86_64": COUNTS,
              "qt5-x86_64": {w: dict(c, Ir=round(c["Ir"] * qt5)) for w, c in COUNTS.items()}}
    found = {key: {"repetitions": workloads.REPETITIONS, "counts": c} for key, c in counts.items()}
    found["qt6-x86_64-copy"] = dict(found["qt6-x86_64"])
    return found


SKIPPED = {"qt5-win32": builds.WINDOWS_QT_MISSING, "qt6-win32": builds.WINDOWS_QT_MISSING}


def saved_session(seed, date, factor, qt5_counts, machine_speed=1.0, profile_path=None):
    """A session's document as `run` saves it, with the profile at
    `profile_path` as this machine's (None: the machine has none yet)."""
    # Nothing of the machine that makes them: its facts, its commit and
    # what is set in its environment are the made-up machine's.
    with tempfile.TemporaryDirectory() as folder, \
            mock.patch.object(machine, "facts", lambda: dict(FACTS)), \
            mock.patch.object(machine, "commit", lambda: COMMIT), \
            mock.patch.object(machine, "environment", lambda: {}, create=True):
        built, outcome = timed(made_builds(), seed, factor, machine_speed,
                               dataclasses.replace(SETTINGS, build_root=folder))
        profile = profiles.load(profile_path) if profile_path else None
        doc = run.summarise(built, outcome, SETTINGS.reference, instructions(qt5_counts),
                            dict(SKIPPED), outcome.settings, profile)
        doc["date"] = date
        found = run.note_calibration(doc, profile_path or os.path.join(folder, "none.json"))
    if profile_path:
        # Where `run` finds this machine's profile.
        found["profile"] = os.path.join("/home/user/.local/share/qlistcompare",
                                        os.path.basename(profiles.default_path(MACHINE)))
    return doc


def qt5_factor(ratio, rng=None, sd=0.0):
    """Qt 5's factor over Qt 6 per workload: `ratio`, moved between sessions by `sd`."""
    return {w: ratio * (1 + (rng.normal(0, sd) if rng else 0.0)) for w in workloads.NAMES}


def main():
    rng = np.random.default_rng(2026)
    # A calibration of a machine whose speed moved by up to 10 % between
    # sessions; Qt 5's ratio moves 0.05 %.
    sessions = [saved_session(400 + n, f"2026-12-17T{8 + n // 2:02d}:{30 * (n % 2):02d}:00+0000",
                              qt5_factor(1.79, rng, 0.0005), 1.07, rng.uniform(1.0, 1.1))
                for n in range(12)]
    paths = [f"{USER_ROOT}/calibration/session-{n:02d}.json" for n in range(1, 13)]
    figures = calibrate.calibration_figures(sessions)
    profile = profiles.make(figures, calibration.summary(figures), sessions, paths,
                            calibration.machine_variances(sessions), MACHINE)
    profile_path = os.path.join(HERE, NAMES["profile"])
    profiles.save(profile, profile_path)
    # Before: Qt 5 at its usual 1.79. After: Qt 5 changed to within 2 % of
    # Qt 6, with its instructions, on a machine 8 % slower than its fast state.
    results.save(saved_session(9, "2026-12-18T10:00:00+0000", qt5_factor(1.79), 1.07,
                               profile_path=profile_path), os.path.join(HERE, NAMES["before"]))
    results.save(saved_session(10, "2026-12-18T11:00:00+0000", qt5_factor(1.02), 1.0005,
                               machine_speed=1.08, profile_path=profile_path),
                 os.path.join(HERE, NAMES["after"]))


if __name__ == "__main__":
    main()
