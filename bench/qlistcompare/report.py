"""The tables on standard output and the chart through gnuplot."""

import os
import shutil
import subprocess

from . import WORKLOADS
from .callgrind import REPETITIONS

def table(header, rows, right):
    """A Markdown table with padded columns; `right` marks right-aligned ones."""
    widths = [max(len(row[i]) for row in rows + [header]) for i in range(len(header))]

    def line(cells):
        padded = [c.rjust(w) if r else c.ljust(w) for c, w, r in zip(cells, widths, right)]
        return "| " + " | ".join(padded) + " |"

    rule = "|" + "|".join(("-" * (w + 1) + ":") if r else ("-" * (w + 2))
                          for w, r in zip(widths, right)) + "|"
    return "\n".join([line(header), rule] + [line(row) for row in rows])


def interval(row):
    if row.get("verdict") == "reference":
        return "-"
    return f"{row['ci_low']:.3f}–{row['ci_high']:.3f}"


def warnings(row):
    return "; ".join(row["warnings"]) or "-"


def p_value(row):
    return "-" if row.get("p_value") is None else f"{row['p_value']:.2g}"


def time_table(rows, labels, estimator):
    header = ["Workload", "Build", f"{estimator} µs", "Runs", "Ratio", "95 % CI", "U test p",
              "Verdict", "Warning"]
    cells = [[row["workload"], labels.get(row["build"], row["build"]),
              f"{row['estimate'] * 1e6:.2f}", str(row["runs"]), f"{row['ratio']:.3f}",
              interval(row), p_value(row), row["verdict"], warnings(row)] for row in rows]
    return table(header, cells, [False, False, True, True, True, False, True, False, False])


def diff_table(rows, labels, estimator):
    header = ["Workload", "Build", f"Before {estimator} µs", f"After {estimator} µs",
              "After/before", "95 % CI", "U test p", "Verdict", "Warning"]
    cells = [[row["workload"], labels.get(row["build"], row["build"]),
              f"{row['before'] * 1e6:.2f}", f"{row['estimate'] * 1e6:.2f}",
              f"{row['ratio']:.3f}", interval(row), p_value(row), row["verdict"], warnings(row)]
             for row in rows]
    return table(header, cells, [False, False, True, True, True, False, True, False, False])


def per_repetition(value):
    return f"{value / REPETITIONS:,.1f}"


def instruction_table(instructions, order, labels, reference_key):
    """Instructions and data-cache misses of one repetition; builds without counts
    are listed with the reason."""
    reference = instructions.get(reference_key, {}).get("counts")
    rows = []
    missing = [f"{labels.get(key, key)}: {instructions.get(key, {}).get('skipped', 'not counted')}"
               for key in order if "counts" not in instructions.get(key, {})]
    for workload in WORKLOADS:
        for key in order:
            counts = instructions.get(key, {}).get("counts")
            if not counts:
                continue
            c = counts[workload]
            ratio = (f"{c['Ir'] / reference[workload]['Ir']:.3f}" if reference else "-")
            d1 = c.get("D1mr", 0) + c.get("D1mw", 0)
            ll = c.get("DLmr", 0) + c.get("DLmw", 0)
            cache = "D1mr" in c
            rows.append([workload, labels.get(key, key), per_repetition(c["Ir"]), ratio,
                         per_repetition(d1) if cache else "-",
                         per_repetition(ll) if cache else "-"])
    header = ["Workload", "Build", "Instructions", "Ratio", "D1 misses", "LL misses"]
    text = table(header, rows, [False, False, True, True, True, True]) if rows else ""
    return text, missing


def instruction_diff_table(before, after, order, labels):
    rows = []
    for workload in WORKLOADS:
        for key in order:
            old = before.get(key, {}).get("counts")
            new = after.get(key, {}).get("counts")
            if old and new:
                rows.append([workload, labels.get(key, key), per_repetition(old[workload]["Ir"]),
                             per_repetition(new[workload]["Ir"]),
                             f"{new[workload]['Ir'] / old[workload]['Ir']:.4f}"])
    header = ["Workload", "Build", "Before", "After", "After/before"]
    return table(header, rows, [False, False, True, True, True]) if rows else ""


def chart_data(rows, order, path):
    """One line per workload: per build its ratio and interval."""
    by_cell = {(row["workload"], row["build"]): row for row in rows}
    with open(path, "w") as f:
        for workload in WORKLOADS:
            cells = [f'"{workload}"']
            for key in order:
                row = by_cell[(workload, key)]
                cells += [f"{row['ratio']:.5f}", f"{row['ci_low']:.5f}", f"{row['ci_high']:.5f}"]
            f.write(" ".join(cells) + "\n")


def gnuplot_script(order, labels, data_path, chart_path, title):
    if chart_path.endswith(".svg"):
        terminal = 'set terminal svg size 960,540 dynamic enhanced font "sans,13" background "white"'
    else:
        terminal = 'set terminal pngcairo size 960,540 enhanced font "sans,11" background "white"'
    plots = []
    for i, key in enumerate(order):
        column = 2 + 3 * i
        xtic = ":xtic(1)" if i == 0 else ""
        label = labels.get(key, key).replace('"', "'")
        plots.append(f'"{data_path}" using {column}:{column + 1}:{column + 2}{xtic} '
                     f'title "{label}"')
    return "\n".join([
        terminal,
        f'set output "{chart_path}"',
        f'set title "{title}" noenhanced',
        'set ylabel "time relative to the reference"',
        f"set xrange [-0.5:{len(WORKLOADS) - 0.5}]",
        "set yrange [0:*]",
        "set grid ytics",
        "set key below horizontal",
        "set style data histograms",
        "set style histogram errorbars gap 2 lw 1.5",
        "set style fill solid 0.8 border -1",
        "set boxwidth 0.9",
        "set errorbars 1.5",
        "plot " + ", \\\n     ".join(plots),
        "",
    ])


def write_chart(rows, order, labels, work_dir, chart_path, title):
    """Writes the chart; returns None, or why it could not."""
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        return "gnuplot not found (Debian: apt-get install gnuplot-nox)"
    data_path = os.path.join(work_dir, "compare.dat")
    chart_data(rows, order, data_path)
    script_path = os.path.join(work_dir, "compare.gp")
    with open(script_path, "w") as f:
        f.write(gnuplot_script(order, labels, data_path, chart_path, title))
    os.makedirs(os.path.dirname(chart_path) or ".", exist_ok=True)
    result = subprocess.run([gnuplot, script_path], capture_output=True, text=True)
    return None if result.returncode == 0 else "gnuplot failed:\n" + result.stderr
