"""Prose wrapped to the reader's width: a terminal's, or 100 columns in a
pipe or a file. Tables, code and diff lines are left as they are: a table
row broken in two is no row, and code is read column by column."""

import textwrap

# Where the output is no terminal: what the tables are made to fit.
WIDTH = 100


def prose(line):
    """Whether a line is prose: a sentence, or a bullet ("- ..."); not a table
    row, nor code or a diff's line (indented, or led by +, -, @)."""
    if not line or line[0] in " |+@\t" or line.startswith(("---", "+++")):
        return False
    return not line.startswith("-") or line.startswith("- ")


def wrapped(text, width=WIDTH):
    """`text` with each prose line longer than `width` broken at spaces; a
    bullet's further lines indented under its text. A word longer than the
    width (a path) stays whole."""
    out = []
    for line in text.split("\n"):
        if len(line) <= width or not prose(line):
            out.append(line)
            continue
        indent = "  " if line.startswith("- ") else ""
        out.append(textwrap.fill(line, width, subsequent_indent=indent, break_long_words=False,
                                 break_on_hyphens=False))
    return "\n".join(out)
