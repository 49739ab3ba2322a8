"""The texts of where two builds' instructions differ: the `explain`
command's tables, the disassembly diff of the top function, and the lines the
run and diff reports give each row with a verdict."""

import difflib

from ..figures import explanation
from ..model import defaults
from . import safe
from .columns import percent, table

VERDICTS = ("faster", "slower")
AGAINST = {
    "follows": "the time follows the instructions",
    "more": "the time moves more than the instructions do: memory, branches or code placement",
    "less": "the time moves less than the instructions do",
    "against": "the time moves against the instructions",
}


def short_name(name, parameters=False):
    """A function's name without its return type and template arguments, and
    without its parameters unless asked: "std::__introsort_loop",
    "QListData::append(int)"."""
    if name.startswith("(") or name.startswith("0x"):
        return name
    out, depth = [], 0
    for char in explanation.matched_name(name):
        if char == "<":
            depth += 1
        elif char == ">":
            depth = max(0, depth - 1)
        elif depth == 0:
            if char == "(" and not parameters:
                break
            out.append(char)
    text = "".join(out).strip()
    head, paren, tail = text.partition("(")
    return (head.rsplit(" ", 1)[-1] + paren + tail) or name


def side_of(part):
    return "after" if part.before is None else "before" if part.after is None else "both"


def shown_names(parts):
    """{name: how a table shows it}: short, with parameters where two short
    names of one side would read alike (overloads; one function under two
    signatures in two Qt versions stands on two sides already)."""
    short = {p.name: (short_name(p.name), side_of(p)) for p in parts}
    seen = list(short.values())
    return {name: short_name(name, parameters=True) if seen.count(key) > 1 else key[0]
            for name, key in short.items()}


def signed(value):
    return f"{value:+,.0f}"


def count(value):
    return "-" if value is None else f"{value:,.0f}"


def share(value):
    return "-" if value is None else percent(0.0 if abs(value) < 0.005 else value)


def headline(expl, before_label, after_label):
    if expl.same:
        return (f"{expl.workload}: {after_label} runs the instructions of {before_label} "
                f"within 0.1 % ({count(expl.after)} against {count(expl.before)} per "
                "repetition): nothing to explain by instructions.")
    more = "more" if expl.delta > 0 else "fewer"
    return (f"{expl.workload}: {after_label} runs {count(abs(expl.delta))} {more} instructions "
            f"per repetition than {before_label} ({signed_percent(expl.ratio - 1)}: "
            f"{count(expl.after)} against {count(expl.before)}).")


def signed_percent(value):
    return f"{value * 100:+.1f} %"


def explanation_text(expl, before_label, after_label, top=defaults.TOP_FUNCTIONS):
    """One workload's explanation: its headline, the top functions' share, and
    a table of the functions by their change, biggest first."""
    lines = [headline(expl, before_label, after_label)]
    inlined = [label for label, flag in zip((before_label, after_label), expl.inlined) if flag]
    if inlined:
        lines.append(f"{' and '.join(inlined)} inlined everything into the workload's own "
                     "function (as link-time optimisation does): no function below it to name.")
    shares = expl.top_share()
    if shares is not None:
        named = min(explanation.TOP, len(expl.parts))
        lines.append(("The top function makes" if named == 1
                      else f"The top {named} functions make")
                     + f" {percent(shares)} of the functions' changes added up as sizes (Share: "
                     "a function's signed part of that); data misses per repetition "
                     f"{signed(expl.misses['D1'])} D1, {signed(expl.misses['LL'])} LL.")
    rows = []
    names = shown_names(expl.parts[:top])
    for part in expl.parts[:top]:
        side = (f" [only {after_label}]" if part.before is None else
                f" [only {before_label}]" if part.after is None else "")
        rows.append([signed(part.delta), share(part.share), count(part.before),
                     count(part.after), signed(part.misses["D1"]), signed(part.misses["LL"]),
                     names[part.name] + side])
    if rows:
        lines += ["", table(["Change", "Share", "Before", "After", "D1 miss", "LL miss",
                             "Function"], rows, [True] * 6 + [False])]
        if len(expl.parts) > top:
            lines.append(f"({len(expl.parts) - top} more functions change by "
                         f"{count(sum(abs(p.delta) for p in expl.parts[top:]))} in all)")
    return "\n".join(safe.printable(line) for text in lines for line in text.split("\n"))


def saved_code(entry, name):
    """A build's saved code of a function (matched by name), or None."""
    return next((lines for full, lines in (entry.get("code") or {}).items()
                 if explanation.matched_name(full) == name), None)


def code_listing(entry, name, label):
    """One build's code of a function the other build has no function of."""
    lines = saved_code(entry, name)
    if lines is None:
        return f"(no code of {short_name(name)} saved for {label})"
    return "\n".join(safe.printable(line) for line in lines)


def code_diff(before_entry, after_entry, name, before_label, after_label, context=3,
              after_name=None):
    """The unified diff of one function's saved code in two builds (named
    `after_name` in the after build, where its name there differs), or a line
    saying which side has none."""
    found = [saved_code(before_entry, name), saved_code(after_entry, after_name or name)]
    missing = [label for label, text in zip((before_label, after_label), found) if text is None]
    if missing:
        return f"(no code of {short_name(name)} saved for {' or '.join(missing)})"
    diff = list(difflib.unified_diff(found[0], found[1],
                                     before_label, after_label, n=context, lineterm=""))
    if not diff:
        return f"(the code of {short_name(name)} is the same in both, addresses aside)"
    return "\n".join(safe.printable(line) for line in diff)


def against_text(found, label, workload):
    """How a row's time difference stands to its instructions, with numbers."""
    head = (f"- {workload}, {label}: time {found.time:.3f}×, ")
    if found.relation == "layout":
        text = (head + f"instructions equal within 0.1 % ({found.instructions:.4f}×): code "
                "layout or the micro-architecture, not more work")
        if found.placement_spread is not None:
            text += (f"; its code placements alone move its time by "
                     f"±{found.placement_spread * 100:.1f} %")
        return text
    return head + f"instructions {found.instructions:.3f}×: {AGAINST[found.relation]}"


def top_text(expl, top=explanation.TOP):
    parts = [p for p in expl.parts[:top] if p.share is not None]
    if expl.same or not parts:
        return ""
    names = shown_names(parts)
    return "; most in " + ", ".join(f"{names[p.name]} {signed(p.delta)}" for p in parts)


def finding_lines(findings, labels):
    """A line per row with a verdict: its time against its instructions, and
    where the instructions differ most."""
    lines = []
    for found in findings:
        row = found.row
        text = against_text(found.against, labels.get(row["build"], row["build"]),
                            row["workload"])
        if found.explanation is not None:
            text += top_text(found.explanation)
        lines.append(safe.printable(text) + ".")
    return lines


FINDINGS_HEADING = ("Time against instructions, for each row with a verdict (compare.py explain "
                    "FILE tells function by function):")
DIFF_FINDINGS_HEADING = ("Time against instructions, for each row with a verdict, each build "
                         "AFTER against BEFORE (compare.py explain BEFORE AFTER tells function "
                         "by function):")
