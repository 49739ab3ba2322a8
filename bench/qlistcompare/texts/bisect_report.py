"""What bisect says: a line per step as it ends, and at the end the answer
first (the commit, its ratio to its parent, how sure the whole is, where
its instructions changed), then the log of the steps."""

import math

from ..figures import explanation as explanation_figures
from ..figures import stats
from . import explanation, safe


def short(commit):
    return commit[:12]


def percent(level):
    """A level as a percentage, rounded down (what is said is "at least"), to
    the digits that tell it from 100."""
    for digits in (1, 2, 3):
        text = f"{math.floor(level * 100 * 10 ** digits + 1e-9) / 10 ** digits:.{digits}f}"
        if float(text) < 100:
            break
    return text.rstrip("0").rstrip(".")


def ratio_text(found):
    if found["low"] is None:
        return f"{found['ratio']:.3f}× (no interval)"
    return f"{found['ratio']:.3f}× ({found['low']:.3f}–{found['high']:.3f})"


def commit_text(doc, commit):
    """A commit of the range: its short hash, where it lies and its subject."""
    commits = [c["commit"] for c in doc["commits"]]
    if commit == doc["good"]:
        return f"{short(commit)} (GOOD)"
    position = commits.index(commit) + 1
    subject = safe.printable(doc["commits"][position - 1]["subject"])
    where = "BAD" if position == len(commits) else f"{position} of {len(commits)}"
    return f"{short(commit)} ({where}) {subject!r}"


def step_line(step, doc):
    """One timed step, as it is said when it ends and in the log: what it
    timed and decided, then its ratios."""
    took = f", {step['seconds']:.0f} s" if isinstance(step.get("seconds"), (int, float)) else ""
    cut = (step["session"].get("settings") or {}).get("interrupted")
    rounds = (f"{step['session']['settings'].get('rounds')} of {step['rounds']} rounds, cut "
              f"short by {safe.printable(str(cut))}" if cut else f"{step['rounds']} rounds")
    how = f"({rounds}{took}, at {percent(step['level'])} %)"
    head = f"step {step['number']}"
    if step["candidate"] is None:
        found = step["ratios"]["ends"]
        return (f"{head}: {short(step['commits'][0])} (GOOD) beside "
                f"{short(step['commits'][-1])} (BAD): {step['decision']} {how}\n    "
                + "\n    ".join(f"{w} {ratio_text(r)}" for w, r in found.items()))
    ratios = step["ratios"]
    again = ", timed again with twice the rounds" if step.get("attempt") else ""
    return (f"{head}: {commit_text(doc, step['commits'][1])}{again}: {step['decision']} "
            f"{how}\n    {ratio_text(ratios['to_low'])} the good end, "
            f"{ratio_text(ratios['to_high'])} the bad end")


def untimed_line(entry, doc):
    """A commit decided or skipped without a session."""
    head = f"not timed: {commit_text(doc, entry['commit'])}"
    if entry.get("same_as"):
        return (f"{head}: the same program, byte for byte, as {short(entry['same_as'])}'s: "
                f"{entry['decision']}")
    return f"{head}: could not be built ({safe.printable(entry['skipped'])}): skipped"


def confidence_line(doc):
    errors = [s["error"] for s in doc["steps"]]
    if not errors:
        return "no decision was timed"
    lowest = min(1 - e for e in errors)
    each = "the one decision" if len(errors) == 1 else f"each of {len(errors)} decisions"
    return (f"{each} at {percent(lowest)} % or more: the whole at least "
            f"{percent(doc['confidence'])} %")


def report(doc, verbose=False):
    """The answer, then the steps."""
    head = {"found": found_text, "no change": no_change_text, "spread": spread_text,
            "undecided": undecided_text}[doc["outcome"]](doc)
    return "\n\n".join([head, log_text(doc)])


def found_text(doc):
    culprit = doc["culprit"]
    lines = [f"First {'slower' if slower(doc) else 'faster'} commit: "
             f"{commit_text(doc, culprit['commit'])}"]
    if culprit.get("unbuilt"):
        lines[0] = (f"The change is in one of these commits, which could not be told "
                    f"apart: {', '.join(short(c) for c in culprit['unbuilt'])} (not built) "
                    f"and {commit_text(doc, culprit['commit'])}")
    if culprit.get("ratio"):
        lines.append(f"  {doc['workload']}: {ratio_text(culprit['ratio'])} its parent "
                     f"{short(culprit['good'])} at {percent(culprit['level'])} %, "
                     f"from step {culprit['step']}")
    lines.append(f"  {confidence_line(doc)}")
    lines += merge_lines(culprit.get("merge"))
    text = "\n".join(lines)
    return text + "\n\n" + instructions_text(doc)


def merge_lines(merge):
    """Where the culprit is a merge: the side it brought in, and how to bisect it."""
    if not merge:
        return []
    first, second = (short(c) for c in merge["parents"][:2])
    return [f"  It is a merge: the change came in with the {merge['side']} commits of "
            f"{first}..{second} (its second parent's side); bisect them with:",
            f"    {safe.printable(merge['command'])}"]


def slower(doc):
    first = doc["steps"][0]["ratios"]["ends"].get(doc["workload"])
    return first is None or first["ratio"] > 1


def instructions_text(doc):
    culprit = doc["culprit"]
    entries = culprit.get("instructions")
    if not entries:
        return "Its instructions were not counted (--no-callgrind, or no session timed both)."
    before, after = (entries[k] for k in culprit["keys"])
    if not culprit.get("explained"):
        return "Its instructions: " + "; ".join(
            e.get("skipped", "no counts by function") for e in (before, after))
    found = explanation_figures.explain(before, after, doc["workload"])
    # Short hashes: the table's column of functions names them.
    return explanation.explanation_text(found, culprit["good"][:8], culprit["commit"][:8])


def no_change_text(doc):
    if not doc["steps"]:
        bad = doc["commits"][-1]["commit"]
        return (f"No change between GOOD {short(doc['good'])} and BAD {short(bad)}: they build "
                "the same program, byte for byte, so nothing was timed")
    step = doc["steps"][0]
    lines = [f"No change between GOOD {short(step['commits'][0])} and BAD "
             f"{short(step['commits'][-1])}: one session of {step['rounds']} rounds, each "
             f"workload at {percent(step['level'])} %"]
    for workload, found in step["ratios"]["ends"].items():
        # The smallest change the interval would have told from none: its half-width.
        seen = stats.half_width(found["ratio"], found["low"], found["high"])
        could = (f"a change past about ±{seen:.1%} would have been seen" if math.isfinite(seen)
                 else "no interval: too few blocks")
        lines.append(f"  {workload}: {ratio_text(found)}: {could}")
    return "\n".join(lines)


def spread_text(doc):
    step = doc["steps"][-1]
    return (f"The change is spread over several commits between {short(step['commits'][0])} "
            f"and {short(step['commits'][2])}: {commit_text(doc, step['commits'][1])} is "
            f"unlike either end and lies between them (step {step['number']}); the commits "
            f"measured are in the steps below.\n  {confidence_line(doc)}")


def undecided_text(doc):
    step = doc["steps"][-1]
    if step["candidate"] is None:
        ends = step["ratios"]["ends"]
        untold = [w for w, r in ends.items() if r["verdict"] not in stats.VERDICTS]
        elsewhere = ", and no change elsewhere" if len(untold) < len(ends) else ""
        return (f"Could not tell GOOD {short(step['commits'][0])} from BAD "
                f"{short(step['commits'][-1])}: no verdict on {', '.join(untold)} "
                f"({ends[untold[0]]['verdict']}){elsewhere}; nothing was bisected.")
    judged = all(r["verdict"] in stats.VERDICTS for r in step["ratios"].values())
    why = ("its session had too few fast blocks to judge it" if not judged
           else "it was like both ends" if step["decision"] == "unclear"
           else "it was unlike either end, and not between them")
    return (f"Could not decide {commit_text(doc, step['commits'][1])}: timed twice, "
            f"{why}. The change lies between {short(step['commits'][0])} and "
            f"{short(step['commits'][2])}.")


def log_text(doc):
    commits = len(doc["commits"])
    workload = f", {doc['workload']}" if doc.get("workload") else ""
    entries = sorted([(s["number"], 0, step_line(s, doc)) for s in doc["steps"]]
                     + [(e.get("after_step", 0), 1, untimed_line(e, doc))
                        for e in doc["untimed"]])
    return "\n".join([f"Steps ({commits} commits after {short(doc['good'])}{workload}):"]
                     + [f"  {line}" for _, _, line in entries])
