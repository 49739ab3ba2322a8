#!/usr/bin/env python3
"""How well `compare.py bisect` finds a planted change, measured: in a
scratch clone of this tree, COMMITS commits after HEAD, each changing the
program's binary in a neutral way (a string no code reads), one of them
(at a fresh position each try) also making one workload slower; then
bisect over them, and whether it named that commit, in how many sessions.
--neutral plants nothing: the bisection should end with "no change".
--qtbase FOLDER does the same over Qt's own history: a git repository made
from that qtbase source (Debian's, unpacked), COMMITS commits after it, one
applying docs/qt-patches/growth.patch, bisected with --qt-source, QtCore
built cold (a cache folder of the try's own) at each step.

    bench/bisect_targets.py --tries 20 [--commits 32] [--neutral] [--spin N]
        [--out FOLDER] [--jobs J]
    bench/bisect_targets.py --qtbase FOLDER --tries 1 --commits 16

Each try's bisection file is kept in --out; a line per try, then the counts.
Tries run --jobs at a time, each in a scratch folder and build root of its
own, removed after it."""

import argparse
import concurrent.futures
import json
import os
import queue
import random
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
WORKLOADS = "src/workloads.cpp"
MARKED = "src/report.cpp"
# The backward copy is Add-Sort2-Clear's alone: a spin after it slows that
# workload and no other. SPIN turns of a volatile loop came to about 3 % here.
SPIN = 3900
COPY_END = "        work.append(*it);\n    }\n}\n"


def git(folder, *args):
    subprocess.run(["git", "-C", folder, "-c", "user.name=targets", "-c",
                    "user.email=targets@localhost", *args], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def scratch_history(folder, commits, planted, spin):
    """A clone of this tree's HEAD in `folder` with `commits` neutral commits
    after it, the one at `planted` (1-based, or None) also slower."""
    subprocess.run(["git", "clone", "-q", "--no-hardlinks", ROOT, folder], check=True)
    for number in range(1, commits + 1):
        with open(os.path.join(folder, MARKED), "a") as f:
            f.write(f'[[gnu::used]] static const char mark{number}[] = "{"x" * number}";\n')
        if number == planted:
            path = os.path.join(folder, WORKLOADS)
            with open(path) as f:
                text = f.read()
            at = text.index(COPY_END, text.index("void Workloads::backwardCopy"))
            spun = (COPY_END[:-2] + f"    for (volatile int spin = 0; spin < {spin}; "
                    "spin = spin + 1) {\n    }\n}\n")
            with open(path, "w") as f:
                f.write(text[:at] + spun + text[at + len(COPY_END):])
        git(folder, "commit", "-q", "-am", f"neutral {number}" + (
            " and a slower backward copy" if number == planted else ""))


# The CPUs the tries run on, one each: tries at once must not share one.
CPUS = queue.Queue()


GROWTH = os.path.join(ROOT, "docs", "qt-patches", "growth.patch")
NEUTRAL_QT = "dist/neutral-commits"


def qt_history(folder, source, commits, planted):
    """A git repository in `folder` of the qtbase `source`, then `commits`
    commits that each add a line to a file the build does not read, the one
    at `planted` also applying the growth patch."""
    shutil.copytree(source, folder, symlinks=True)
    git(folder, "init", "-q")
    git(folder, "add", "-A")
    git(folder, "commit", "-q", "-m", "qtbase as Debian ships it")
    for number in range(1, commits + 1):
        with open(os.path.join(folder, NEUTRAL_QT), "a") as f:
            f.write(f"neutral {number}\n")
        if number == planted:
            git(folder, "apply", GROWTH)
        git(folder, "add", "-A")
        git(folder, "commit", "-q", "-m", f"neutral {number}" + (
            " and the growth patch" if number == planted else ""))


def one_try(number, args, seed):
    cpu = CPUS.get()
    try:
        return pinned_try(number, args, seed, cpu)
    finally:
        CPUS.put(cpu)


def pinned_try(number, args, seed, cpu):
    rng = random.Random(seed)
    planted = None if args.neutral else rng.randint(1, args.commits)
    work = tempfile.mkdtemp(prefix="bisect-try-")
    try:
        repo = os.path.join(work, "repo")
        environment = dict(os.environ)
        if args.qtbase:
            qt_history(repo, args.qtbase, args.commits, planted)
            tool, more = ROOT, ["--qt-source", repo, "--jobs", str(args.qt_jobs)]
            environment["XDG_CACHE_HOME"] = os.path.join(work, "cache")
        else:
            scratch_history(repo, args.commits, planted, args.spin)
            tool, more = repo, ["--jobs", "2"]
        out = os.path.join(args.out, f"try-{number:02d}.json")
        began = time.monotonic()
        done = subprocess.run(
            [PYTHON, os.path.join(tool, "bench", "compare.py"), "bisect",
             f"HEAD~{args.commits}", "HEAD", "--build-root", os.path.join(work, "root"),
             "--json", out, "--cpu", str(cpu), "--no-store", *more, *args.extra],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, cwd=repo,
            env=environment)
        seconds = time.monotonic() - began
        with open(os.path.join(args.out, f"try-{number:02d}.txt"), "w") as f:
            f.write(done.stdout)
        return judged(number, out, repo, planted, args.commits, seconds, done.returncode)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def judged(number, out, repo, planted, commits, seconds, status):
    try:
        with open(out) as f:
            doc = json.load(f)
    except (OSError, ValueError):
        return {"try": number, "planted": planted, "status": status, "right": False,
                "sessions": None, "seconds": seconds, "outcome": "no file"}
    named = (doc.get("culprit") or {}).get("commit")
    position = next((i + 1 for i, c in enumerate(doc["commits"]) if c["commit"] == named),
                    None)
    right = (doc["outcome"] == "no change") if planted is None else position == planted
    return {"try": number, "planted": planted, "named": position, "outcome": doc["outcome"],
            "right": right, "sessions": len(doc["steps"]), "untimed": len(doc["untimed"]),
            "workload": doc.get("workload"), "seconds": round(seconds),
            "confidence": doc.get("confidence"), "status": status}


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--tries", type=int, default=20)
    p.add_argument("--commits", type=int, default=32)
    p.add_argument("--neutral", action="store_true")
    p.add_argument("--spin", type=int, default=SPIN)
    p.add_argument("--jobs", type=int, default=1)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--out", default="bisect-targets")
    p.add_argument("--qtbase", help="a qtbase source folder: bisect Qt's history instead")
    p.add_argument("--qt-jobs", type=int, default=os.cpu_count() or 2)
    p.add_argument("extra", nargs="*", help="more options for bisect, after --")
    args = p.parse_args()
    # Each try runs in its scratch folder.
    args.out = os.path.abspath(args.out)
    os.makedirs(args.out, exist_ok=True)
    for cpu in sorted(os.sched_getaffinity(0))[-args.jobs:]:
        CPUS.put(cpu)
    found = []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        running = [pool.submit(one_try, n, args, args.seed * 1000 + n)
                   for n in range(1, args.tries + 1)]
        for done in concurrent.futures.as_completed(running):
            result = done.result()
            found.append(result)
            print(json.dumps(result), flush=True)
    right = sum(r["right"] for r in found)
    sessions = [r["sessions"] for r in found if r["sessions"] is not None]
    print(f"right {right} of {len(found)}; timed sessions per try: most "
          f"{max(sessions, default=0)}, mean {sum(sessions) / max(len(sessions), 1):.1f}; "
          f"seconds per try: mean {sum(r['seconds'] for r in found) / max(len(found), 1):.0f}")
    return 0 if right == len(found) else 1


if __name__ == "__main__":
    sys.exit(main())
