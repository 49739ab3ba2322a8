"""The chart as text: its data and its gnuplot script (charts.py runs it).
gnuplot only ever sees file names of its own, in a private folder, and every
text as a single-quoted string: no path or label, however odd, can become
part of a command."""

from ..model import workloads
from . import estimators

DATA = "compare.dat"
SCRIPT = "compare.gp"
IMAGE = {".png": "chart.png", ".svg": "chart.svg"}
GNUPLOT_MISSING = "gnuplot not found (Debian: apt-get install gnuplot-nox)"


def quoted(text):
    """A gnuplot single-quoted string: no escapes, no substitution inside; a
    quote is doubled, and control characters, which could end the line, go."""
    text = "".join(c if c.isprintable() else " " for c in text)
    return "'" + text.replace("'", "''") + "'"


def title(labels, reference_key):
    return (f"QList<int>: time of one repetition relative to {labels[reference_key]} "
            f"({estimators.current_short()}; whiskers: 95 % interval)")


def data(rows, order):
    """One line per workload: per build its ratio and interval."""
    by_cell = {(row["workload"], row["build"]): row for row in rows}
    lines = []
    for workload in workloads.NAMES:
        cells = [f'"{workload}"']
        for key in order:
            row = by_cell[(workload, key)]
            low = row["ci_low"] if row["ci_low"] is not None else row["ratio"]
            high = row["ci_high"] if row["ci_high"] is not None else row["ratio"]
            cells += [f"{row['ratio']:.5f}", f"{low:.5f}", f"{high:.5f}"]
        lines.append(" ".join(cells))
    return "\n".join(lines) + "\n"


# One colour per group of builds (the caller's: a base and its compiler);
# the builds of a group (other flags, revisions) take that colour in another
# fill, so that a dozen builds still read as a few groups.
COLOURS = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2",
           "#7f7f7f"]
FILLS = ["solid 0.8", "pattern 4", "pattern 5", "pattern 2", "pattern 6", "pattern 7",
         "pattern 1", "pattern 3"]


def groups(doc_builds):
    """{key: group}: a build's colour in the chart, one per base and compiler;
    its flags and revision take fills of that colour."""
    out = {}
    for key, build in doc_builds.items():
        axes = build.get("axes") or {}
        out[key] = f"{axes.get('base', key)} {axes.get('compiler', '')}"
    return out


def styles(order, bases):
    """Per build in `order`: (colour, fill), by its group in `bases` ({key: group})."""
    seen, out = {}, {}
    for key in order:
        base = bases.get(key, key)
        group = seen.setdefault(base, [len(seen), 0])
        out[key] = (COLOURS[group[0] % len(COLOURS)], FILLS[group[1] % len(FILLS)])
        group[1] += 1
    return out


def y_range(rows, order):
    """The ratio axis around 1: from below the lowest interval to above the
    highest, 1 always inside, so that a gap of a few per cent shows."""
    keys = set(order)
    values = [1.0] + [v for row in rows if row["build"] in keys
                      for v in (row["ratio"], row["ci_low"], row["ci_high"]) if v is not None]
    low, high = min(values), max(values)
    pad = max(0.01, (high - low) * 0.15)
    return f"set yrange [{max(0.0, low - pad):.4f}:{high + pad:.4f}]"


def script(order, labels, chart_title, image, bases=None, rows=None):
    """The gnuplot script that draws DATA into `image`, a name of IMAGE's;
    `bases` ({key: group}) groups the builds by colour; with the `rows`, the
    axis is drawn around 1."""
    # Wider with more builds, so that each keeps a bar of readable width.
    width = 960 + 60 * max(0, len(order) - 4)
    if image.endswith(".svg"):
        terminal = (f'set terminal svg size {width},540 dynamic enhanced font "sans,13" '
                    'background "white"')
    else:
        terminal = (f'set terminal pngcairo size {width},540 enhanced font "sans,11" '
                    'background "white"')
    look = styles(order, bases or {})
    plots = []
    for i, key in enumerate(order):
        column = 2 + 3 * i
        xtic = ":xtic(1)" if i == 0 else ""
        colour, fill = look[key]
        plots.append(f"{quoted(DATA)} using {column}:{column + 1}:{column + 2}{xtic} "
                     f"title {quoted(labels.get(key, key))} noenhanced "
                     f"lc rgb {quoted(colour)} fs {fill} border -1")
    return "\n".join([
        terminal,
        f"set output {quoted(image)}",
        f"set title {quoted(chart_title)} noenhanced",
        'set ylabel "time relative to the reference"',
        f"set xrange [-0.5:{len(workloads.NAMES) - 0.5}]",
        y_range(rows, order) if rows else "set yrange [0:*]",
        "set arrow from graph 0, first 1 to graph 1, first 1 nohead dt 2 lw 1.5 front",
        "set grid ytics",
        "set key below horizontal maxcols 4",
        "set style data histograms",
        "set style histogram errorbars gap 2 lw 1.5",
        "set style fill solid 0.8 border -1",
        "set boxwidth 0.9",
        "set errorbars 1.5",
        "plot " + ", \\\n     ".join(plots),
        "",
    ])
