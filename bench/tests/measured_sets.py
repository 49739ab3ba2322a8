"""The figures docs/measuring.md gives of the two saved sets of sessions in
docs/data/sets.tar.xz (a quiet set and a busy set of 18 sessions each), made
by the commands the docs give for them, in the order they give them. The
docs test compares each line with the docs; `python3 -m tests.measured_sets`
prints them.

Each set's first 6 sessions make its profile, as `calibrate --from` makes
one; its other 12 are judged with that profile, and with the other set's,
as a session with it gives its rows (bench/rejudge.py)."""

import contextlib
import glob
import io
import os
import subprocess
import sys
import tarfile
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
BENCH = os.path.dirname(HERE)
ROOT = os.path.dirname(BENCH)
SETS = os.path.join(ROOT, "docs", "data", "sets.tar.xz")
TOOLS = os.path.join(ROOT, "..", "shared", "tools")

sys.path.insert(0, BENCH)

import numpy as np  # noqa: E402
from scipy import stats as scipy_stats  # noqa: E402

import diff_pairs  # noqa: E402
import rejudge  # noqa: E402
import table_error_rate  # noqa: E402
from qlistcompare import cli  # noqa: E402
from qlistcompare.figures import analysis, samples, state, stats  # noqa: E402
from qlistcompare.files import results  # noqa: E402
from qlistcompare.model import workloads  # noqa: E402

# (name, the set judged, the profile's set)
JUDGED = [("quiet", "quiet", "quiet"), ("busy", "busy", "busy"),
          ("quiet, busy profile", "quiet", "busy"), ("busy, quiet profile", "busy", "quiet")]


def printed(function, *args):
    """What `function(*args)` prints, standard output and error together."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
        function(*args)
    return out.getvalue()


def tool(name, *files):
    """The last line a tool of ../shared/tools prints of `files`; None without it."""
    path = os.path.join(TOOLS, name)
    if not os.path.exists(path):
        return None
    found = subprocess.run(["/usr/bin/python3", path, *files], capture_output=True, text=True)
    return found.stdout.strip().splitlines()[-1]


def sessions(folder, name, part):
    """The sessions of a set: its first 6 ("profile"), its other 12
    ("judged") or all of them ("all")."""
    found = sorted(glob.glob(os.path.join(folder, name, "s-*.json")))
    return {"profile": found[:6], "judged": found[6:]}.get(part, found)


def unpack(archive, folder):
    """The archive's regular files under `folder`, each by a plain relative name."""
    with tarfile.open(archive) as packed:
        for member in packed.getmembers():
            parts = member.name.split("/")
            if not member.isfile() or member.name.startswith("/") or ".." in parts:
                continue
            path = os.path.join(folder, *parts)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with packed.extractfile(member) as source, open(path, "wb") as target:
                target.write(source.read())


def state_slopes(folder):
    """Qt 5 / Qt 6's block ln ratio on Add-Clear against a state read from
    the same blocks (the pair's mean ln level) and from a program outside
    the ratio (the A/A copy's): the least-squares slopes over a set's blocks."""
    ratios, own, copy = [], [], []
    for path in sorted(glob.glob(os.path.join(folder, "s-*.json"))):
        doc = results.load(path)
        runs = [analysis.saved_series(doc, key, "Add-Clear")
                for key in ("qt5-x86_64", "qt6-x86_64", "qt6-x86_64-copy")]
        rounds = samples.total_rounds(*runs)
        sample, baseline, control = (samples.block_logs(r, rounds) for r in runs)
        ratios.append(sample - baseline)
        own.append((sample + baseline) / 2)
        copy.append(control)
    d = np.concatenate(ratios)
    fits = [scipy_stats.linregress(np.concatenate(x), d) for x in (own, copy)]
    return (f"slope on the pair's own level {fits[0].slope:+.2f} ± {fits[0].stderr:.2f}, "
            f"on the A/A copy's {fits[1].slope:+.2f} ± {fits[1].stderr:.2f}, over {len(d)} "
            "blocks")


def states_line(folder):
    """Of judged sessions: how many ran in their profile's states, the range
    of their states, and Add-Clear's cross-build ratio and median half-width."""
    docs = [results.load(p) for p in sorted(glob.glob(os.path.join(folder, "*.json")))]
    states = [state.middle(d["calibration"]["states"]) for d in docs]
    rows = [r for d in docs for r in d["summary"]
            if r["workload"] == "Add-Clear" and r["build"] == "qt5-x86_64"]
    ratios = [r["ratio"] for r in rows]
    widths = [stats.half_width(r["ratio"], r["ci_low"], r["ci_high"]) for r in rows]
    inside = sum(len(d["calibration"]["covered"]) == len(workloads.NAMES) for d in docs)
    return (f"{inside} of {len(docs)} sessions in the profile's states; states "
            f"{min(states):.3f}–{max(states):.3f}; Add-Clear {min(ratios):.3f}–{max(ratios):.3f}, "
            f"median half-width ±{float(np.median(widths)):.2%}")


def derive(folder):
    """{what: the line that made it} for every figure the docs give of the sets."""
    unpack(SETS, folder)
    out = {}
    for name in ("quiet", "busy"):
        profile = os.path.join(folder, f"{name}-profile.json")
        text = printed(cli.main, ["calibrate", "--from", *sessions(folder, name, "profile"),
                                  "--profile", profile, "--build-root",
                                  os.path.join(folder, "root")])
        out[f"calibrate {name}"] = next(line for line in text.splitlines()
                                        if "alibrated" in line and ":" in line
                                        and not line.startswith("compare:"))
    for name, judged, by in JUDGED:
        target = os.path.join(folder, "judged", name.replace(", ", "-").replace(" ", "-"))
        printed(rejudge.main, ["--out", target, "--profile",
                               os.path.join(folder, f"{by}-profile.json"),
                               *sessions(folder, judged, "judged")])
        files = sorted(glob.glob(os.path.join(target, "*.json")))
        out[f"interval-check {name}"] = tool("interval-check.py", *files)
        out[f"measured-check {name}"] = tool("measured-check.py", *files)
        if judged == by:
            out[f"planted {name}"] = printed(table_error_rate.main,
                                             ["--planted", "0.03", *files]).strip()
            out[f"gate {name}"] = printed(table_error_rate.main,
                                          ["--gate", "0.02", *files]).strip()
    for name in ("quiet", "busy"):
        out[f"state slopes {name}"] = state_slopes(os.path.join(folder, name))
        target = os.path.join(folder, "judged", "rejudged", name)
        printed(rejudge.main, ["--out", target, *sessions(folder, name, "all")])
        out[f"interval-check {name}, no profile"] = tool(
            "interval-check.py", *sorted(glob.glob(os.path.join(target, "*.json"))))
    for name, _, _ in JUDGED:
        out[f"states {name}"] = states_line(os.path.join(
            folder, "judged", name.replace(", ", "-").replace(" ", "-")))
    # Sessions the profiles were not made from: the 7th to 12th of each set.
    quiet = sessions(folder, "quiet", "judged")[:6]
    busy = sessions(folder, "busy", "judged")[:6]
    pairs = [("quiet", "quiet", quiet), ("busy", "busy", busy),
             ("mixed, quiet profile", "quiet", quiet[:3] + busy[:3]),
             ("mixed, busy profile", "busy", quiet[:3] + busy[:3])]
    for name, by, files in pairs:
        profile = os.path.join(folder, f"{by}-profile.json")
        judged = []
        for path in files:
            # The sets' files share names: each judged into a folder of its set.
            target = os.path.join(folder, "pairs", name, os.path.basename(os.path.dirname(path)))
            printed(rejudge.main, ["--out", target, "--profile", profile, path])
            judged.append(os.path.join(target, os.path.basename(path)))
        out[f"diff {name}"] = printed(diff_pairs.main, ["--profile", profile, *judged]).strip()
    return out


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as scratch:
        for what, line in derive(scratch).items():
            print(f"{what}:\n{line}\n")
