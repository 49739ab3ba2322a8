"""Names for the addresses callgrind could not name: the object's own symbol
table, or its dynamic one where it is stripped, read with nm. An address is
named only where a symbol of known size holds it or one starts at it; else
it stays an address."""

import bisect
import functools
import re
import shutil
import subprocess

from ..processes.runner import run_to_end

# nm -S: address, size (where known), type, name (demangled with -C).
LINE = re.compile(r"([0-9a-fA-F]+) (?:([0-9a-fA-F]+) )?[tTwWiI] (.+)")
ADDRESS = re.compile(r"0x([0-9a-fA-F]+)")


@functools.lru_cache(maxsize=64)
def table(object_path):
    """(sorted starts, [(start, end, name)]) of the object's code symbols; the
    end of one of unknown size is its start."""
    if shutil.which("nm") is None:
        return [], []
    found = []
    for dynamic in ([], ["-D"]):
        try:
            listed = run_to_end(["nm", "-S", "-C", "--defined-only", *dynamic, "--", object_path],
                                timeout=60, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                text=True)
        except (OSError, subprocess.TimeoutExpired):
            return [], []
        found = [(int(m.group(1), 16), int(m.group(2) or "0", 16), m.group(3))
                 for m in map(LINE.fullmatch, listed.stdout.splitlines()) if m]
        if found:
            break
    # Of aliases at one address, one name every time: a sized one, the shortest,
    # then the first.
    symbols = sorted({(start, start + size, name) for start, size, name in found},
                     key=lambda s: (s[0], -s[1], len(s[2]), s[2]))
    chosen = []
    for symbol in symbols:
        if not chosen or chosen[-1][0] != symbol[0]:
            chosen.append(symbol)
    return [s[0] for s in chosen], chosen


def named(name, object_path):
    """`name`, or where it is a bare address in `object_path`, the symbol that
    holds it (with the offset into it where it is not its start)."""
    address = ADDRESS.fullmatch(name)
    if not address or not object_path:
        return name
    value = int(address.group(1), 16)
    starts, symbols = table(object_path)
    at = bisect.bisect_right(starts, value) - 1
    if at < 0 or not (value == symbols[at][0] or value < symbols[at][1]):
        return name
    start, _, symbol = symbols[at]
    return symbol if value == start else f"{symbol}+0x{value - start:x}"
