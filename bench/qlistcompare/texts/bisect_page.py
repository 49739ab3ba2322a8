"""The bisection's page (--html): one self-contained HTML file, no script and
nothing fetched: the answer, the ratios along the range as an inline SVG
chart (each commit timed, over the good end of its session, with its
interval), and the log of the steps. Every text from the saved file goes
through Jinja2's autoescape."""

import math

from . import bisect_report
from .page import environment

TEMPLATE = "bisect.html"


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


def chart(doc, width=760, height=260):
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
    left, right, top, bottom = 60, 20, 20, 40

    def x(position):
        return round(left + (width - left - right) * position / last, 1)

    def y(value):
        return round(top + (height - top - bottom) * (high - math.log(value)) / (high - low), 1)

    marks = [{"x": x(p), "y": y(r), "low": y(lo or r), "high": y(hi or r), "label": label,
              "ratio": f"{r:.3f}"} for p, r, lo, hi, label in found]
    return {"width": width, "height": height, "marks": marks, "one": y(1.0), "left": left,
            "right": width - right, "bottom": height - bottom,
            "ticks": [{"x": x(p), "text": str(p)}
                      for p in sorted({0, last, *(m[0] for m in found)})]}


def page(doc):
    template = environment().get_template(TEMPLATE)
    answer, _, log = bisect_report.report(doc).partition("\n\nSteps")
    return template.render(title="Bisection", answer=answer, log="Steps" + log,
                           chart=chart(doc), workload=doc.get("workload") or "")
