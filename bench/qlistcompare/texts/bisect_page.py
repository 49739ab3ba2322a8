"""The bisection's page (--html): one self-contained HTML file, no script and
nothing fetched: the answer, the ratios along the range as an inline SVG
chart (each commit timed, over the good end of its session, with its
interval, on round ticks, the culprit marked), the culprit's instructions as
a table, and the log of the steps. Every text from the saved file goes
through Jinja2's autoescape."""

import math

from ..figures import explanation as explanation_figures
from ..model import defaults
from . import axis, bisect_report, explanation
from .page import environment
from .safe import printable

TEMPLATE = "bisect.html"
COLUMNS = ("Change", "Share", "Before", "After", "D1 miss", "LL miss", "Function")


def points(doc):
    """(position in the range, ratio to the good end, low, high, label) of
    the good end, each candidate timed and the bad end."""
    workload = doc.get("workload")
    commits = [doc["good"]] + [c["commit"] for c in doc["commits"]]
    found = [(0, 1.0, 1.0, 1.0, f"{bisect_report.short(doc['good'])} GOOD")]
    first = doc["steps"][0]["ratios"]["ends"].get(workload) if doc["steps"] else None
    if first:
        found.append((len(commits) - 1, first["ratio"], first["low"], first["high"],
                      f"{bisect_report.short(commits[-1])} BAD"))
    for step in doc["steps"][1:]:
        r = step["ratios"]["to_low"]
        position = commits.index(step["commits"][1])
        found.append((position, r["ratio"], r["low"], r["high"],
                      f"{bisect_report.short(step['commits'][1])}: {step['decision']}"))
    return found


def culprit_of(doc):
    """(position in the range, label) of the commit found, or None."""
    culprit = doc.get("culprit") if doc.get("outcome") == "found" else None
    commits = [doc["good"]] + [c["commit"] for c in doc["commits"]]
    if not culprit or culprit.get("commit") not in commits:
        return None
    which = "slower" if bisect_report.slower(doc) else "faster"
    return (commits.index(culprit["commit"]),
            f"first {which}: {bisect_report.short(printable(culprit['commit']))}")


def x_ticks(found, last, x):
    """The positions along x worth a label, as many as fit."""
    wanted = sorted({0, last, *(p[0] for p in found)})
    kept = set(axis.thinned([x(p) for p in wanted], 24))
    return [{"x": x(p), "text": str(p)} for p in wanted if x(p) in kept]


def chart(doc, width=760, height=280):
    """The SVG marks of the ratios along the range, on a log axis; None with
    nothing to draw."""
    found = [p for p in points(doc) if p[1] and p[1] > 0]
    if len(found) < 2:
        return None
    values = [v for p in found for v in p[1:4] if v]
    low, high = math.log(min(values)), math.log(max(values))
    pad = max(0.005, (high - low) * 0.1)
    low, high = low - pad, high + pad
    last = max(len(doc["commits"]), 1)
    left, right, top, bottom = 64, width - 20, 30, height - 44

    def x(position):
        # Set in from the axis, that the good end's dot leaves its tick labels clear.
        return round(left + 12 + (right - left - 12) * position / last, 1)

    def y(value):
        return round(top + (bottom - top) * (high - math.log(value)) / (high - low), 1)

    culprit = culprit_of(doc)
    marks = [{"x": x(p), "y": y(r), "low": y(lo or r), "high": y(hi or r), "label": label,
              "ratio": f"{r:.3f}", "culprit": bool(culprit) and p == culprit[0]}
             for p, r, lo, hi, label in found]
    mark = None
    if culprit:
        [at] = axis.placed([(x(culprit[0]), culprit[1])], left, right, (top - 12,))
        mark = {"x": x(culprit[0]), "text": culprit[1], "at": at}
    return {"width": width, "height": height, "marks": marks, "one": y(1.0), "left": left,
            "right": right, "top": top, "bottom": bottom, "middle": round((top + bottom) / 2, 1),
            "yticks": [{"y": y(v), "text": text}
                       for v, text in axis.round_ticks(math.exp(low), math.exp(high))],
            "ticks": x_ticks(found, last, x), "culprit": mark}


def explain_rows(doc, top=defaults.TOP_FUNCTIONS):
    """The culprit's functions by their change, biggest first, as cells; []
    where its instructions were not explained."""
    culprit = doc.get("culprit") or {}
    if doc.get("outcome") != "found" or not culprit.get("explained"):
        return []
    before, after = (culprit["instructions"][k] for k in culprit["keys"])
    found = explanation_figures.explain(before, after, doc["workload"])
    labels = culprit["good"][:8], culprit["commit"][:8]
    names = explanation.shown_names(found.parts[:top])
    rows = []
    for part in found.parts[:top]:
        side = (f" [only {labels[1]}]" if part.before is None else
                f" [only {labels[0]}]" if part.after is None else "")
        rows.append([explanation.signed(part.delta), explanation.share(part.share),
                     explanation.count(part.before), explanation.count(part.after),
                     explanation.signed(part.misses["D1"]), explanation.signed(part.misses["LL"]),
                     printable(names[part.name] + side)])
    return rows


def answer_parts(answer, rows):
    """The answer's text before and after its table of functions, which the
    page shows as a table of `rows` in place of the text's."""
    lines = answer.split("\n")
    table = [i for i, line in enumerate(lines) if line.startswith("|")]
    if not rows or not table:
        return answer, ""
    return ("\n".join(lines[:table[0]]).rstrip("\n"),
            "\n".join(lines[table[-1] + 1:]).strip("\n"))


def page(doc):
    template = environment().get_template(TEMPLATE)
    answer, _, log = bisect_report.report(doc).partition("\n\nSteps")
    rows = explain_rows(doc)
    before, after = answer_parts(answer, rows)
    return template.render(title="Bisection", answer=before, after=after, columns=COLUMNS,
                           rows=rows, log="Steps" + log, chart=chart(doc),
                           workload=doc.get("workload") or "")
