"""The axes of the pages' SVG charts: ticks at round values (steps of 1, 2
or 5 times a power of ten), each labelled with only the digits its step
needs, and labels thinned or set aside so that none covers another."""

import math

# The widest a character of the charts' 10px sans-serif runs, with room to
# spare: what the page code lays labels out by.
CHAR_WIDTH = 6.5


def step_of(low, high, count):
    """The round step giving about `count` ticks from `low` to `high`."""
    raw = (high - low) / count
    magnitude = 10 ** math.floor(math.log10(raw))
    return next(m * magnitude for m in (1, 2, 5, 10) if m * magnitude >= raw * (1 - 1e-9))


def digits(step):
    """The decimals a label needs to tell ticks `step` apart."""
    return max(0, -math.floor(math.log10(step) + 1e-9))


def round_ticks(low, high, count=5):
    """[(value, label)] of the round values from `low` to `high`."""
    if not high > low:
        high, low = low * 1.01 + 1e-9, low * 0.99 - 1e-9
    step = step_of(low, high, count)
    places = digits(step)
    first = math.ceil(low / step - 1e-9)
    found = []
    for n in range(first, math.floor(high / step + 1e-9) + 1):
        value = round(n * step, places + 1)
        found.append((value, f"{value:.{places}f}"))
    return found


def text_width(text):
    return CHAR_WIDTH * len(text)


def thinned(positions, gap):
    """Of `positions` (sorted, in pixels), those whose labels are at least
    `gap` apart: the first and the last always, the others where room is."""
    if len(positions) <= 2:
        return list(positions)
    kept = [positions[0]]
    for p in positions[1:-1]:
        if p - kept[-1] >= gap and positions[-1] - p >= gap:
            kept.append(p)
    return kept + [positions[-1]]


def placed(marks, left, right, rows):
    """Labels along the top of a chart: each (x, text) set just right of its
    rule, or left of it where the chart ends, in the first of `rows` (the
    baselines) where it covers no other label; None for one with no room.
    [(x, baseline, text-anchor) or None]."""
    taken = {row: [] for row in rows}
    out = []
    for x, text in marks:
        width = text_width(text)
        start, anchor = (x + 3, "start") if x + 3 + width <= right else (x - 3 - width, "end")
        start = max(start, left)
        span = (start - 2, start + width + 2)
        row = next((r for r in rows if all(span[1] <= a or span[0] >= b for a, b in taken[r])),
                   None)
        if row is None:
            out.append(None)
            continue
        taken[row].append(span)
        out.append((round(x + 3 if anchor == "start" else x - 3, 1), row, anchor))
    return out
