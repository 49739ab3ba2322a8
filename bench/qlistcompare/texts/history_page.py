"""The page of `history` (--html): one self-contained HTML file whose every
saved text goes through Jinja2's autoescape, a chart per series with its
change points marked, the series that got slower first."""

import datetime
import math
from collections import Counter

from ..model import dates
from . import axis
from .history_report import change_line, interval_text, ratio_text, short, verdict_text
from .page import environment
from .safe import printable as safe

TEMPLATE = "history.html"
MOVED = "machine moved"


def moved(change):
    """Whether the series' data says the step is the machine's, not the code's."""
    return bool(getattr(change, "machine_moved", False))


def slowest(one):
    """The largest slow-down of the series' change points (1 where none)."""
    return max([c.size for c in one.changes if not moved(c) and c.size > 1], default=1.0)


def in_order(all_series):
    """The series that got slower first, the largest slow-down first; the
    others as they came."""
    return sorted(all_series, key=lambda one: -slowest(one))


def utc(text):
    found = dates.instant(text)
    return None if found is None else datetime.datetime.fromtimestamp(
        found, datetime.timezone.utc)


def session_times(points):
    """Each point's date as the page shows it, in UTC: the day alone, with
    its time (HH:MM, to the second where a minute holds two) where the day
    holds several sessions; an unreadable date as it was saved."""
    found = [utc(p.date) for p in points]
    days = Counter(f.date() for f in found if f)
    minutes = Counter(f.strftime("%Y-%m-%d %H:%M") for f in found if f)
    out = []
    for point, when in zip(points, found):
        if when is None:
            out.append(safe(str(point.date or "?")[:25]))
        elif days[when.date()] == 1:
            out.append(when.strftime("%Y-%m-%d"))
        elif minutes[when.strftime("%Y-%m-%d %H:%M")] == 1:
            out.append(when.strftime("%Y-%m-%d %H:%M UTC"))
        else:
            out.append(when.strftime("%Y-%m-%d %H:%M:%S UTC"))
    return out


def change_label(change):
    return (f"{MOVED} " if moved(change) else "") + f"×{change.size:.3f}"


def frame(one, width, height):
    """The chart's plot area and its log axis: (left, right, top, bottom, low, high)."""
    values = [v for p in one.points for v in (p.ratio, p.low, p.high)
              if v is not None and v > 0 and math.isfinite(v)] + [1.0]
    low, high = math.log(min(values)), math.log(max(values))
    pad = (high - low) * 0.08 or 0.01
    return 64, width - 12, 34, height - 66, low - pad, high + pad


def chart(one, when, width=760, height=270):
    """The series' chart as shapes for the page's SVG: the sessions along x
    (a commit label on as many as fit), each ratio a dot with its interval as
    a whisker on a log axis, round ticks, and each change point a rule with
    its size above it (dashed grey where the machine moved)."""
    left, right, top, bottom, low, high = frame(one, width, height)
    points = one.points
    step = (right - left) / max(len(points), 1)

    def x(i):
        return round(left + step * (i + 0.5), 1)

    def y(value):
        return round(top + (high - math.log(value)) / (high - low) * (bottom - top), 1)

    every = max(1, math.ceil(14 / step))
    rules = [round(left + step * c.index, 1) for c in one.changes]
    labels = axis.placed([(r, change_label(c)) for r, c in zip(rules, one.changes)],
                         left, right, (top - 20, top - 7))
    return {"width": width, "height": height, "left": left, "right": right, "top": top,
            "bottom": bottom, "middle": round((top + bottom) / 2, 1),
            "one": y(1.0) if low <= 0 <= high else None,
            "ticks": [(y(v), text)
                      for v, text in axis.round_ticks(math.exp(low), math.exp(high))],
            "whiskers": [(x(i), y(p.high), y(p.low)) for i, p in enumerate(points)
                         if p.low is not None and p.high is not None and p.low > 0],
            "dots": [(x(i), y(p.ratio), f"{short(p.commit)} {when[i]} {ratio_text(p)}")
                     for i, p in enumerate(points)],
            "labels": [(x(i) + 3, bottom + 6, short(p.commit))
                       for i, p in enumerate(points) if i % every == 0],
            "changes": [{"x": r, "moved": moved(c), "title": change_line(c).strip(" -"),
                         "label": change_label(c), "at": at}
                        for r, c, at in zip(rules, one.changes, labels)]}


def change_items(one, when):
    """Each change point in a line: its size, where, the commits either side."""
    out = []
    for change in one.changes:
        before, after = one.points[change.index - 1], one.points[change.index]
        out.append(f"{MOVED + ': ' if moved(change) else ''}change at session "
                   f"{change.index + 1} of {len(one.points)} ({when[change.index]}): "
                   f"×{change.size:.3f}, 95 % interval {change.low:.3f}–{change.high:.3f}, "
                   f"p = {change.p_value:.2g} ({change.before} sessions before, "
                   f"{change.after} after); last before: {short(before.commit)} "
                   f"({when[change.index - 1]}); first after: {short(after.commit)}")
    return out


def series_of(one, here):
    when = session_times(one.points)
    starts = {c.index: (MOVED + ": " if moved(c) else "") + change_line(c).strip(" -")
              for c in one.changes}
    rows = [{"change": starts.get(i), "date": when[i], "commit": short(p.commit),
             "ratio": ratio_text(p), "interval": interval_text(p), "verdict": verdict_text(p)}
            for i, p in enumerate(one.points)]
    return {"workload": safe(one.workload), "machine": safe(str(one.machine)),
            "here": bool(here) and one.machine == here, "sessions": len(one.points),
            "slower": slowest(one) > 1, "chart": chart(one, when), "rows": rows,
            "changes": change_items(one, when)}


def page(all_series, build, reference, here=None):
    """The page of the series (history --html)."""
    series = [series_of(one, here) for one in in_order(all_series)]
    return environment().get_template(TEMPLATE).render(
        build=safe(build), reference=safe(reference), series=series)
