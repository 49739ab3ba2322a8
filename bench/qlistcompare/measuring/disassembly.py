"""A function's machine code as text, read back from the file it ran in with
binutils' nm and objdump, its addresses made relative so that the code of
two builds can be compared line by line; and the name of a function at an
address, where callgrind left one unnamed."""

import bisect
import functools
import re
import shutil
import subprocess

# Longer code is cut here: what a reader compares is the top of a function.
MAX_LINES = 2000
# The functions whose code is kept: per workload those with at least this share
# of its instructions, at most KEPT of them.
KEPT_SHARE = 0.005
KEPT = 8
# The version a shared library's dynamic symbol carries: "name@@Qt_6".
SYMBOL_VERSION = re.compile(r"@@?[A-Za-z0-9_.]+$")
INSTRUCTION = re.compile(r"^\s*[0-9a-f]+:\s*(.*)$")
TARGET = re.compile(r"\b[0-9a-f]+ <(.*)>$")  # names hold <> themselves
RIP_OFFSET = re.compile(r"-?0x[0-9a-f]+\(%rip\)")
# nm -C -S: address, size where known, type, name.
SYMBOL = re.compile(r"([0-9a-f]+) (?:([0-9a-f]+) )?[TtWi] (.+)")
# A name callgrind left: an address in the object.
ADDRESS = re.compile(r"0x([0-9a-fA-F]+)")


class Missing(Exception):
    """Why a function's code could not be read."""


@functools.lru_cache(maxsize=16)
def symbols(path, dynamic):
    """{demangled name: (address, size)} of the functions defined in `path`;
    a size of 0 where nm knows none."""
    command = ["nm", "-C", "-S", "--defined-only"] + (["-D"] if dynamic else []) + ["--", path]
    done = subprocess.run(command, capture_output=True, text=True, errors="replace",
                          timeout=60)
    found = {}
    for match in map(SYMBOL.fullmatch, done.stdout.splitlines()):
        if match:
            name = SYMBOL_VERSION.sub("", match.group(3))
            found.setdefault(name, (int(match.group(1), 16), int(match.group(2) or "0", 16)))
    return found


@functools.lru_cache(maxsize=64)
def by_address(path):
    """(sorted starts, [(start, end, name)]) of the functions of `path`, its
    own symbols or, stripped, its dynamic ones; of aliases at one address one
    name every time (a sized one, the shortest, then the first)."""
    try:
        found = symbols(path, False) or symbols(path, True)
    except (OSError, subprocess.TimeoutExpired):
        return [], []
    ranked = sorted(((start, start + size, name) for name, (start, size) in found.items()),
                    key=lambda s: (s[0], s[0] - s[1], len(s[2]), s[2]))
    chosen = [s for i, s in enumerate(ranked) if i == 0 or ranked[i - 1][0] != s[0]]
    return [s[0] for s in chosen], chosen


def named(name, path):
    """`name`, or where callgrind left a bare address in the object at `path`,
    the function that starts there or, of known size, holds it (with the
    offset into it); else the address as it was."""
    address = ADDRESS.fullmatch(name)
    if not address or not path:
        return name
    value = int(address.group(1), 16)
    starts, functions = by_address(path)
    at = bisect.bisect_right(starts, value) - 1
    if at < 0 or not (value == functions[at][0] or value < functions[at][1]):
        return name
    start, _, function = functions[at]
    return function if value == start else f"{function}+0x{value - start:x}"


def where(path, name):
    """(address, size) of function `name` in `path`: its own symbols first, then
    (for a shared library stripped of them) its dynamic ones."""
    for dynamic in (False, True):
        place = symbols(path, dynamic).get(name)
        if place and place[1]:
            return place
    raise Missing(f"no symbol for {name} in {path}")


def normalised(lines, name):
    """objdump's lines of one function, without addresses: a jump inside it
    reads <+0x2c>, a call reads <callee>, a %rip offset reads (%rip)."""
    out = []
    for line in lines:
        match = INSTRUCTION.match(line)
        if not match:
            continue
        text = TARGET.sub(lambda m: "<" + inside(m.group(1), name) + ">", match.group(1))
        out.append(RIP_OFFSET.sub("(%rip)", text).rstrip())
    return out


def inside(target, name):
    return target[len(name):] if target.startswith(name + "+") else target


def code(path, name):
    """The normalised code of function `name` in `path`: a line per instruction."""
    if shutil.which("objdump") is None or shutil.which("nm") is None:
        raise Missing("objdump and nm not found (Debian: binutils)")
    try:
        address, size = where(path, name)
        done = subprocess.run(
            ["objdump", "-d", "-C", "--no-show-raw-insn", f"--start-address={address:#x}",
             f"--stop-address={address + size:#x}", "--", path],
            capture_output=True, text=True, errors="replace", timeout=120)
    except (OSError, subprocess.SubprocessError) as error:
        raise Missing(f"objdump of {path} failed: {error}") from None
    lines = normalised(done.stdout.splitlines(), name)
    if not lines:
        raise Missing(f"objdump printed no code for {name} in {path}")
    if len(lines) > MAX_LINES:
        lines = lines[:MAX_LINES] + [f"... {len(lines) - MAX_LINES} more instructions"]
    return lines


def kept(functions):
    """(name, object) of the functions whose code a build keeps: each
    workload's biggest by their own instructions."""
    found = []
    for rows in functions.values():
        total = sum(row["own"]["Ir"] for row in rows) or 1
        for row in rows[:KEPT]:
            where = (row["name"], row["object"])
            if row["own"]["Ir"] >= KEPT_SHARE * total and where not in found:
                found.append(where)
    return found


def codes(functions, objects):
    """{function name: its normalised code's lines} of the functions `kept`
    keeps, and {function name: why its code is missing}."""
    found, missing = {}, {}
    for name, obj in kept(functions):
        path = objects.get(obj)
        try:
            if not path:
                raise Missing(f"no file for {obj}")
            found.setdefault(name, code(path, name))
        except Missing as reason:
            missing[name] = str(reason)
    return found, missing
