"""Reading callgrind's out files: each function's own (exclusive) and
inclusive costs, dump by dump.

callgrind compresses names: "(id) name" defines an id, "(id)" refers to it,
and the definitions carry over from one dump of a run to the next, so a run's
dumps are read in order with one table of names."""

import os
import re
from dataclasses import dataclass, field

# Recursion levels are told apart as "name'2", "name'3": one function still.
RECURSION = re.compile(r"'\d+$")


@dataclass
class FunctionCost:
    name: str
    object_path: str  # the file the code lives in, as callgrind names it
    own: list  # per event: the function's own cost
    calls: list  # per event: the inclusive cost of what it calls, itself excepted

    @property
    def object(self):
        return os.path.basename(self.object_path)

    @property
    def inclusive(self):
        return [a + b for a, b in zip(self.own, self.calls)]


@dataclass
class Dump:
    events: list = field(default_factory=list)
    summary: list = None
    trigger: str = ""
    # (name, object) -> FunctionCost: two objects may hold functions of one
    # name, "(below main)" of the C library and of the program among them.
    functions: dict = field(default_factory=dict)

    def named(self, name):
        """The FunctionCosts of that name, in every object."""
        return [cost for cost in self.functions.values() if cost.name == name]

    def totals(self):
        """Per event: the sum of every function's own cost."""
        total = [0] * len(self.events)
        for cost in self.functions.values():
            for i, value in enumerate(cost.own):
                total[i] += value
        return total


class Names:
    """callgrind's compressed names of one run: functions and objects."""

    def __init__(self):
        self.ids = {}

    def resolve(self, kind, text):
        text = text.strip()
        if not text.startswith("("):
            return text
        ident, _, rest = text.partition(")")
        key = (kind, ident + ")")
        if rest.strip():
            self.ids[key] = rest.strip()
        return self.ids.get(key, key[1])


def cost_values(line, width):
    """The event costs of a cost line (its first field is the position);
    events left out at the end are 0."""
    values = [int(v) for v in line.split()[1:]]
    return (values + [0] * width)[:width]


def add(total, costs):
    for i, value in enumerate(costs):
        total[i] += value


def function_name(name):
    return RECURSION.sub("", name)


def read_dump(lines, names):
    """The Dump of one out file's lines."""
    dump = Dump()
    obj = callee = None
    current = None
    in_call = False
    for line in lines:
        line = line.rstrip("\n")
        if line.startswith("events:"):
            dump.events = line.split()[1:]
        elif line.startswith("summary:"):
            dump.summary = cost_values(line, len(dump.events))
        elif line.startswith("desc: Trigger:"):
            dump.trigger = line.partition("Trigger:")[2].strip()
        elif line.startswith("ob="):
            obj = names.resolve("ob", line[3:])
        elif line.startswith("cob="):
            names.resolve("ob", line[4:])
        elif line.startswith("fn="):
            name = function_name(names.resolve("fn", line[3:]))
            key = (name, obj or "???")
            current = dump.functions.get(key)
            if current is None:
                width = len(dump.events)
                current = dump.functions[key] = FunctionCost(
                    name, key[1], [0] * width, [0] * width)
        elif line.startswith("cfn="):
            callee = function_name(names.resolve("fn", line[4:]))
        elif line.startswith("calls="):
            in_call = True
        elif current is not None and (line[:1].isdigit() or line[:1] in "+-*"):
            costs = cost_values(line, len(dump.events))
            if not in_call:
                add(current.own, costs)
            elif callee != current.name:
                # A call of itself is inside its own inclusive cost already.
                add(current.calls, costs)
            in_call = False
    return dump


def read_dumps(paths):
    """The Dumps of one run's out files, read in the order given."""
    names = Names()
    dumps = []
    for path in paths:
        with open(path, errors="replace") as f:
            dumps.append(read_dump(f, names))
    return dumps


def dump_files(out_file):
    """One run's out files in the order they were written: out_file.1,
    out_file.2, ..., then out_file itself (written when the run ends)."""
    folder, base = os.path.split(out_file)
    numbered = []
    for name in os.listdir(folder or "."):
        suffix = name[len(base) + 1:]
        if name.startswith(base + ".") and suffix.isdigit():
            numbered.append((int(suffix), os.path.join(folder, name)))
    return [path for _, path in sorted(numbered)] + (
        [out_file] if os.path.isfile(out_file) else [])
