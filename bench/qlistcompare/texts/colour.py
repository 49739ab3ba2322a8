"""Colour for a report on a terminal: the verdicts of the headline and the
table, green where a build is faster, red where slower. Only where the
caller found a terminal that wants it (console.colour)."""

import re

GREEN, RED, BOLD, RESET = "\x1b[32m", "\x1b[31m", "\x1b[1m", "\x1b[0m"
WORDS = re.compile(r"(is faster on|is slower on|\| faster +(?= \|)|\| slower +(?= \|))")


def paint(text, on):
    """`text` with its verdicts coloured when `on`; as it is otherwise."""
    if not on:
        return text

    def coloured(match):
        found = match.group(0)
        colour = GREEN if "faster" in found else RED
        lead = "| " if found.startswith("|") else ""
        return lead + colour + found[len(lead):] + RESET

    return WORDS.sub(coloured, text)
