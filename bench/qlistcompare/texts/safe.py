"""Text from a saved file made fit for a terminal: a label, key, warning or
date holding an escape sequence, a newline or a bidi override would retitle
the window, clear the screen, forge a table's rows or reorder what it shows.
Each such character is shown as its escape (\\x1b, \\x0a, \\u202e) instead, and a
backslash as two, so that no text prints as another's escape does; every
other character, µ and – among them, stays as it is, so that a report of an
ordinary file is the same text."""

import dataclasses
import unicodedata

# Controls (C0, DEL, C1), format characters (bidi marks and overrides,
# zero-width ones), lone surrogates and the line and paragraph separators.
UNPRINTABLE = {"Cc", "Cf", "Cs", "Zl", "Zp"}


def escape(char):
    code = ord(char)
    if code < 0x100:
        return f"\\x{code:02x}"
    return f"\\u{code:04x}" if code < 0x10000 else f"\\U{code:08x}"


def printable(text):
    """`text` with every character a terminal would act on shown as its escape:
    the last guard of what is printed, which leaves printable text as it is."""
    if text.isprintable():
        return text
    return "".join(escape(c) if unicodedata.category(c) in UNPRINTABLE else c for c in text)


def unambiguous(text):
    """`text` printable, and its backslashes doubled: two different texts of a
    saved file never print alike (a key holding an escape character and one
    holding its escape's letters)."""
    return printable(text.replace("\\", "\\\\"))


def printable_all(value, made=unambiguous):
    """A saved document, row, label table or dataclass of them, with every
    string (dictionary keys too) made printable (by `made`); numbers and None
    as they are. One string maps to one text, and two to two, so keys that
    matched still match and no two merge."""
    if isinstance(value, str):
        return made(value)
    if isinstance(value, dict):
        return {printable_all(k, made): printable_all(v, made) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(printable_all(v, made) for v in value)
    if isinstance(value, set):
        return {printable_all(v, made) for v in value}
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return dataclasses.replace(value, **{f.name: printable_all(getattr(value, f.name), made)
                                             for f in dataclasses.fields(value) if f.init})
    return value
