#!/usr/bin/env python3
"""How the nightly job behaves over a history, measured: in a scratch clone
of this tree, NIGHTS commits after HEAD, each changing the program's binary
in a neutral way (a string no code reads); `nightly` run after each one, in
shortened sessions, with an SQLite store of the run's own. What each night's
exit status was, a line a night.

    bench/nightly_targets.py --scenario identical --load 5,11,17,23
    bench/nightly_targets.py --scenario step --step-night 20
    bench/nightly_targets.py --scenario drift --drift-from 20 --drift-nights 6

identical: nothing slower (spinning processes on the --load nights);
step: a slower backward copy (about 3 %) lands on --step-night;
drift: that workload slower by about 0.5 % more on each of --drift-nights
nights from --drift-from on."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import bisect_targets

# About 0.5 % of Add-Sort2-Clear, as bisect_targets.SPIN is about 3 %.
DRIFT_SPIN = bisect_targets.SPIN // 6
SESSION = ["--rounds", "200", "--placements", "2", "--no-callgrind"]


def spun(repo, spin):
    """The backward copy with `spin` turns of a volatile loop after it (0: none)."""
    path = os.path.join(repo, bisect_targets.WORKLOADS)
    with open(path) as f:
        text = f.read()
    start = text.index("void Workloads::backwardCopy")
    end = text.index("\n}\n", start) + 3
    body = text[start:end]
    if "volatile int spin" in body:
        body = body[:body.index("    for (volatile int spin")] + "}\n"
    if spin:
        body = (body[:-2] + f"    for (volatile int spin = 0; spin < {spin}; "
                "spin = spin + 1) {\n    }\n}\n")
    with open(path, "w") as f:
        f.write(text[:start] + body + text[end:])


def spin_of(args, night):
    if args.scenario == "step":
        return bisect_targets.SPIN if night >= args.step_night else 0
    if args.scenario == "drift":
        steps = min(max(night - args.drift_from + 1, 0), args.drift_nights)
        return DRIFT_SPIN * steps
    return 0


def commit_night(repo, night, spin):
    with open(os.path.join(repo, bisect_targets.MARKED), "a") as f:
        f.write(f'[[gnu::used]] static const char night{night}[] = "{"x" * night}";\n')
    spun(repo, spin)
    bisect_targets.git(repo, "commit", "-q", "-am", f"night {night}")


def loaded(night, args):
    """--spinners spinning processes on a --load night: the machine is shared."""
    if night not in args.load:
        return []
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"])
            for _ in range(args.spinners)]


def one_night(repo, work, night, args):
    spinning = loaded(night, args)
    try:
        done = subprocess.run(
            [bisect_targets.PYTHON, os.path.join(repo, "bench", "compare.py"), "nightly",
             "--store", os.path.join(work, "store.sqlite"), "--build-root",
             os.path.join(work, "root"), *SESSION, *args.extra],
            cwd=repo, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    finally:
        for process in spinning:
            process.kill()
            process.wait()
    with open(os.path.join(args.out, f"night-{night:02d}.txt"), "w") as f:
        f.write(done.stdout)
    return done.returncode


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--scenario", choices=("identical", "step", "drift"), default="identical")
    p.add_argument("--nights", type=int, default=30)
    p.add_argument("--step-night", type=int, default=20)
    p.add_argument("--drift-from", type=int, default=20)
    p.add_argument("--drift-nights", type=int, default=6)
    p.add_argument("--load", type=lambda t: {int(n) for n in t.split(",") if n}, default=set())
    p.add_argument("--spinners", type=int, default=4)
    p.add_argument("--out", default="nightly-targets")
    p.add_argument("extra", nargs="*", help="more options for nightly, after --")
    args = p.parse_args()
    args.out = os.path.abspath(args.out)
    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="nightly-targets-")
    try:
        repo = os.path.join(work, "repo")
        subprocess.run(["git", "clone", "-q", "--no-hardlinks", bisect_targets.ROOT, repo],
                       check=True)
        failing = []
        for night in range(1, args.nights + 1):
            commit_night(repo, night, spin_of(args, night))
            status = one_night(repo, work, night, args)
            print(f"night {night:2d}: exit {status}"
                  + (" (loaded)" if night in args.load else ""), flush=True)
            failing += [night] if status else []
        print(f"{args.scenario}: failing nights {failing or 'none'}")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
