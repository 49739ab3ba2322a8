"""The report page (--html): one self-contained HTML file, no script and
nothing fetched, with the headline, the table, the ratios chart with every
build named, each block's ratio against time, the machine's speed across the
session, the instruction counts, and the settings and provenance. Every
text from a saved file goes through Jinja2's autoescape; the charts are
inline SVG drawn from the same rows as the table."""

import json
import math
import os

import jinja2

from ..figures import blocks
from ..figures import explanation as explanation_figures
from ..figures import samples
from ..figures.intervals import control_keys
from ..model import fields, workloads
from . import diff_report, estimators, explanation, headline, report
from .columns import interval, per_repetition

TEMPLATE = "page.html"
COLOURS = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2",
           "#7f7f7f", "#bcbd22", "#17becf"]


def environment():
    return jinja2.Environment(loader=jinja2.FileSystemLoader(os.path.dirname(__file__)),
                              autoescape=True, undefined=jinja2.StrictUndefined)


def one_line(text):
    return " ".join(text.split())


def ratio_chart(rows, labels, reference=None, width=760):
    """A dot per row at its ratio with its interval as a whisker, on a log
    axis around 1, each row named by its workload and build."""
    shown = [r for r in headline.in_order(rows) if r["build"] != reference
             and r["ratio"] is not None and math.isfinite(r["ratio"])]
    if not shown:
        return None
    values = [1.0] + [v for r in shown for v in (r["ratio"], r["ci_low"], r["ci_high"])
                      if v is not None]
    low, high = math.log(min(values)), math.log(max(values))
    pad = max(0.01, (high - low) * 0.08)
    low, high = low - pad, high + pad
    left, right, step, top = 300, 20, 22, 30
    span = width - left - right

    def x(value):
        return round(left + span * (math.log(value) - low) / (high - low), 1)

    keys = list(dict.fromkeys(r["build"] for r in shown))
    marks = []
    for number, row in enumerate(shown):
        y = top + step * number + step / 2
        marks.append({
            "y": y, "x": x(row["ratio"]), "label": f"{labels.get(row['build'], row['build'])}, "
            f"{row['workload']}", "ratio": f"{row['ratio']:.3f}",
            "low": x(row["ci_low"]) if row["ci_low"] is not None else None,
            "high": x(row["ci_high"]) if row["ci_high"] is not None else None,
            "colour": COLOURS[keys.index(row["build"]) % len(COLOURS)],
            "verdict": row["verdict"]})
    ticks = nice_ticks(math.exp(low), math.exp(high))
    return {"width": width, "height": top + step * len(shown) + 40, "left": left,
            "right": width - right, "top": top, "bottom": top + step * len(shown),
            "one": x(1.0), "marks": marks,
            "ticks": [{"x": x(t), "text": f"{t:.3g}"} for t in ticks]}


def nice_ticks(low, high, count=6):
    """About `count` round values from `low` to `high`."""
    raw = (high - low) / count
    magnitude = 10 ** math.floor(math.log10(raw))
    step = next(m * magnitude for m in (1, 2, 2.5, 5, 10) if m * magnitude >= raw)
    start = math.ceil(low / step) * step
    found = []
    value = start
    while value <= high + 1e-12:
        found.append(round(value, 10))
        value += step
    return found


def line_chart(series, labels, limit=None, width=760, height=260):
    """One polyline per named series of per-block values (None: no point),
    the block's number along x; a dashed line at 1 and at `limit`."""
    named = {name: values for name, values in series.items()
             if any(v is not None for v in values)}
    if not named:
        return None
    values = [v for vs in named.values() for v in vs if v is not None] + [1.0]
    if limit:
        values.append(limit)
    low, high = min(values), max(values)
    pad = max(0.005, (high - low) * 0.08)
    low, high = low - pad, high + pad
    left, right, top, bottom = 60, 20, 20, height - 60
    count = max(len(v) for v in named.values())

    def x(number):
        return round(left + (width - left - right) * number / max(1, count - 1), 1)

    def y(value):
        return round(bottom - (bottom - top) * (value - low) / (high - low), 1)

    lines = []
    for number, (name, vs) in enumerate(named.items()):
        points = " ".join(f"{x(i)},{y(v)}" for i, v in enumerate(vs) if v is not None)
        lines.append({"points": points, "label": labels.get(name, name),
                      "colour": COLOURS[number % len(COLOURS)],
                      "dots": [{"x": x(i), "y": y(v), "value": f"{v:.3f}", "block": i + 1}
                               for i, v in enumerate(vs) if v is not None]})
    return {"width": width, "height": height + 18 * ((len(lines) + 2) // 3), "left": left,
            "right": width - right, "top": top, "bottom": bottom, "lines": lines,
            "one": y(1.0) if low <= 1.0 <= high else None,
            "limit": y(limit) if limit and low <= limit <= high else None,
            "ticks": [{"y": y(t), "text": f"{t:.3g}"} for t in nice_ticks(low, high, 5)],
            "xticks": [{"x": x(i), "text": str(i + 1)} for i in range(count)
                       if count <= 20 or i % 5 == 0]}


def cell(field, row, labels):
    """A row's cell in a field's column of the table, with its HTML class: a
    figure as its field shows it, right-aligned where it is ("n"), the ratio
    marked for the page's readers; the build by its label, the interval of
    the two ends and the verdict in words, as the report's tables have them."""
    value = row.get(field.name)
    if field.name == "build":
        return {"class": None, "text": labels.get(value, value)}
    if field.name == "ci_low":
        return {"class": "n", "text": interval(row)}
    if field.name == "verdict":
        word = headline.verdict_word(row)
        return {"class": word, "text": word}
    mark = " ratio" if field.name == "ratio" else ""
    return {"class": "n" + mark if field.right else None,
            "text": "-" if value is None else field.show(value)}


def table(table_fields, rows, labels):
    """The table's columns (model/fields.py) and its rows' cells."""
    shown = fields.on_page(table_fields)
    return {"columns": [f.page for f in shown],
            "rows": [{"workload": r["workload"], "key": r["build"],
                      "cells": [cell(f, r, labels) for f in shown]} for r in rows]}


def instruction_rows(instructions, order, labels, reference):
    out = []
    for workload in workloads.NAMES:
        for key in order:
            counts = instructions.get(key, {}).get("counts")
            if counts:
                ratio = explanation_figures.instruction_ratio(
                    instructions[key], instructions.get(reference), workload)
                out.append({"workload": workload, "build": labels.get(key, key),
                            "count": per_repetition(counts[workload]["Ir"]),
                            "ratio": "-" if ratio is None else f"{ratio:.3f}"})
    return out


def settings_of(doc):
    """The settings and provenance of a session, as name and text."""
    settings = doc.get("settings") or {}
    facts = doc.get("machine") or {}
    found = [("date", doc.get("date")), ("commit", doc.get("commit")),
             ("estimator", estimators.sentence(doc)),
             ("CPU", facts.get("cpu_model")), ("cores", facts.get("cores"))]
    found += [(name, json.dumps(value) if not isinstance(value, str) else value)
              for name, value in settings.items() if name not in ("environment",)]
    environment = settings.get("environment")
    if environment:
        found.append(("environment", ", ".join(f"{k}={v}" for k, v in sorted(
            environment.items())) or "none"))
    for key, build in doc["builds"].items():
        info = {k: v for k, v in build.items() if k in ("compiler", "qt_version", "toolchain",
                                                        "axes", "flags", "qt")}
        if info:
            found.append((f"build {key}", json.dumps(info, sort_keys=True)))
    return found


def why_items(findings, labels, top=5):
    """Per row with a verdict: its line of time against instructions, its top
    functions and the code diff of the top function both builds have."""
    items = []
    for found in findings:
        item = {"line": explanation.finding_lines([found], labels)[0], "parts": [], "code": ""}
        expl = found.explanation
        if expl is not None and not expl.same:
            names = explanation.shown_names(expl.parts[:top])
            item["parts"] = [{"name": names[p.name], "change": explanation.signed(p.delta),
                              "share": explanation.share(p.share),
                              "side": explanation.side_of(p)} for p in expl.parts[:top]]
            matched = expl.top_matched()
            if matched and found.entries:
                item["code"] = explanation.code_diff(*found.entries, matched, "before", "after",
                                                     after_name=expl.after_name(matched))
        items.append(item)
    return items


def render(headline, **values):
    """The page; `headline` as the report's lines: a lead line, then items."""
    lines = [one_line(line) for line in headline]
    return environment().get_template(TEMPLATE).render(
        lead=lines[0] if lines else "", items=[line[2:] for line in lines[1:]], **values)


def session_page(doc, labels, work_dir=None):
    """The page of a saved session."""
    labels = {key: build.get("label", key) for key, build in doc["builds"].items()} | {
        k: v for k, v in labels.items() if k in doc["builds"]}
    rows = doc["summary"]
    order = list(doc["builds"])
    block_charts = []
    for workload in workloads.NAMES:
        chart = line_chart(blocks.block_ratios(doc, workload), labels)
        if chart:
            block_charts.append({"workload": workload, "chart": chart})
    speed = line_chart(blocks.machine_speed(doc), {w: w for w in workloads.NAMES},
                       limit=samples.QUIET_STATE)
    return render(
        title=f"qlistbench: {', '.join(labels.get(k, k) for k in order)}",
        headline=headline.session_lines(rows, labels, doc["reference"], report.calibrated(doc),
                                        (doc.get("calibration") or {}).get("store")),
        error_rate=one_line(" ".join(headline.error_rate_lines(rows, control_keys(doc)))),
        warnings=[one_line(line) for line in headline.state_lines(doc.get("calibration"))
                  + headline.warning_lines(rows) + headline.note_lines(rows, labels)],
        reference=labels.get(doc["reference"], doc["reference"]),
        table=table(fields.SUMMARY, rows, labels),
        chart=ratio_chart(rows, labels, doc["reference"]),
        block_charts=block_charts, speed=speed, quiet_state=samples.QUIET_STATE,
        instructions=instruction_rows(doc.get("instructions", {}), order, labels,
                                      doc["reference"]),
        why=why_items(explanation_figures.session_findings(doc), labels),
        skipped=[(labels.get(k, k), v.splitlines()[0] if v else "")
                 for k, v in doc.get("skipped", {}).items()],
        settings=[("session", settings_of(doc))])


def diff_page(paths, found):
    """The page of a diff of two saved sessions."""
    rows, labels = found.rows, found.labels
    same = found.before["reference"] == found.after["reference"]
    return render(
        title=f"qlistbench: {os.path.basename(paths[1])} over {os.path.basename(paths[0])}",
        headline=headline.diff_lines(rows, labels, found.after["reference"] if same else None),
        error_rate=one_line(" ".join(headline.error_rate_lines(rows,
                                                               control_keys(found.after)))),
        warnings=[one_line(line) for line in diff_report.caveats(
            found.before, found.after, rows, labels, found.coverage, found.slower)],
        reference=None, table=table(fields.DIFF, rows, labels),
        chart=ratio_chart(rows, labels), block_charts=[], speed=None,
        quiet_state=samples.QUIET_STATE, instructions=[], skipped=[],
        why=why_items(explanation_figures.diff_findings(rows, found.before, found.after),
                      labels),
        settings=[(f"BEFORE {paths[0]}", settings_of(found.before)),
                  (f"AFTER {paths[1]}", settings_of(found.after))])
