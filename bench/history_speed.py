#!/usr/bin/env python3
"""How `history` does on synthetic histories drawn from the A/A rows of real
saved sessions (bench/tests/data/aa_rows.json): how often a planted 3 % step
is found at its session (within one), how often a flat history shows a
change point, and how long 1,000 sessions take, from the rows read out of a
store to the report printed. The store is the one in memory of the tests,
or with --sqlite a new SQLite file for each history, and the 1,000
sessions' history then timed as a user runs it: compare.py history in a
process of its own, start to end.

    /usr/bin/python3 bench/history_speed.py [--draws N] [--sqlite]
"""

import argparse
import contextlib
import io
import os
import subprocess
import sys
import tempfile
import time
from collections import Counter

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from qlistcompare.commands import history  # noqa: E402
from qlistcompare.figures import steps  # noqa: E402
from qlistcompare.files import fingerprints, store  # noqa: E402
from tests import history_draws  # noqa: E402
from tests.fake_store import MACHINE, FakeStore  # noqa: E402
from tests.test_history import settings_of  # noqa: E402

HERE = fingerprints.machine_id(MACHINE)


def store_maker(sqlite):
    """A new empty store per call: the tests' in memory, or an SQLite file."""
    if not sqlite:
        return FakeStore
    folder = tempfile.mkdtemp(prefix="history-speed-")
    names = iter(range(10 ** 6))
    return lambda: store.open_store(f"sqlite:{folder}/{next(names)}.sqlite")


def targets(make_store, draws, rng):
    aa = history_draws.aa_sessions()
    settings = settings_of(["--machine", HERE])
    found, false, extra = Counter(), Counter(), Counter()
    for _ in range(draws):
        at = int(rng.integers(10, 51))
        with make_store() as store:
            history_draws.fill(store, history_draws.draw(rng, aa, 60, at))
            for one in history.gathered(store, settings, HERE).series:
                near = [c for c in one.changes if abs(c.index - at) <= 1]
                found[one.workload] += bool(near)
                extra[one.workload] += len(one.changes) - len(near)
    for _ in range(draws):
        with make_store() as store:
            history_draws.fill(store, history_draws.draw(rng, aa, 100))
            for one in history.gathered(store, settings, HERE).series:
                false[one.workload] += bool(one.changes)
    return found, extra, false


def timed(make_store, count, step_at, rng):
    """Seconds of `history` over `count` stored sessions (3 workloads each):
    in this process for the store in memory, else compare.py history run on
    the store's file."""
    with make_store() as kept:
        history_draws.fill(kept, history_draws.draw(rng, history_draws.aa_sessions(), count,
                                                    step_at))
        where = getattr(kept, "where", None)
        start = time.perf_counter()
        if where is None:
            with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(
                    io.StringIO()):
                status = history.history(settings_of(["--machine", HERE]), kept)
            return time.perf_counter() - start, status
    command = [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                            "compare.py"), "history", "--store", where,
               "--machine", HERE]
    start = time.perf_counter()
    status = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=dict(os.environ, XDG_DATA_HOME=tempfile.mkdtemp())).returncode
    return time.perf_counter() - start, status


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--draws", type=int, default=20)
    p.add_argument("--sqlite", action="store_true",
                   help="a new SQLite file for each history (default: the tests' store in memory)")
    args = p.parse_args()
    rng = np.random.default_rng(2027)
    make_store = store_maker(args.sqlite)
    found, extra, false = targets(make_store, args.draws, rng)
    print(f"level {steps.ALPHA}, smallest step {steps.SMALLEST} sd, at least "
          f"{steps.MIN_SIZE} sessions either side")
    for name in sorted(found):
        print(f"{name}: 3 % step in 60 sessions found within one session in {found[name]} of "
              f"{args.draws} draws ({extra[name]} other change points); flat 100 sessions: "
              f"a false change point in {false[name]} of {args.draws}")
    for label, step_at in (("flat", None), ("a 3 % step at session 600", 600)):
        seconds, status = timed(make_store, 1000, step_at, rng)
        print(f"1,000 sessions, {label}: {seconds:.2f} s (exit status {status})")


if __name__ == "__main__":
    main()
