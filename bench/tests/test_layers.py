"""The package's layers as docs/architecture.md states them, held against
the imports themselves: nothing imports upwards or sideways out of turn,
no two modules import each other round a circle, texts run no process and
measuring computes no statistics."""

import ast
import os
import re
import unittest

PACKAGE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                       "qlistcompare")

ARCHITECTURE = os.path.join(os.path.dirname(os.path.dirname(PACKAGE)), "docs", "architecture.md")


def floors():
    """The parts of each floor, from the ground up, as the page's table of
    floors names them: a part may import its own floor's parts only where
    SIDEWAYS lists it, and any part of a lower floor."""
    found = {}
    with open(ARCHITECTURE) as f:
        for line in f:
            row = re.match(r"\| (\d) \| (.*?) \|", line)
            if row:
                found[int(row.group(1))] = tuple(
                    name.removesuffix(".py").rstrip("/") for name in
                    re.findall(r"`([^`]+)`", row.group(2)))
    return tuple(found[n] for n in sorted(found))


FLOORS = floors()
SIDEWAYS = {("settings", "console"), ("options", "settings"), ("workspace", "console"),
            ("workspace", "settings"), ("exports", "console"), ("workspace", "exports"),
            ("exports", "charts"), ("options", "exports")}
# What a part may not import, though it stands above it.
NEVER = {"texts": ("processes.runner", "processes.git", "processes.environment",
                   "processes.signals", "processes.progress"),
         "measuring": ("figures",)}


def modules():
    """{dotted module name: path} of the package."""
    found = {}
    for folder, _, files in os.walk(PACKAGE):
        for name in files:
            if name.endswith(".py"):
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, os.path.dirname(PACKAGE))[:-3].replace(os.sep, ".")
                found[rel[:-len(".__init__")] if rel.endswith(".__init__") else rel] = path
    return found


def imports(module, path, known):
    """The package's modules `module` imports, at any depth of its code."""
    package = module if path.endswith("__init__.py") else module.rpartition(".")[0]
    found = set()
    with open(path) as f:
        tree = ast.parse(f.read())
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            found |= {a.name for a in node.names if a.name.split(".")[0] == "qlistcompare"}
        if not isinstance(node, ast.ImportFrom):
            continue
        if node.level:
            parts = package.split(".")[:len(package.split(".")) - node.level + 1]
            base = ".".join(parts + ([node.module] if node.module else []))
        elif (node.module or "").split(".")[0] == "qlistcompare":
            base = node.module
        else:
            continue
        for alias in node.names:
            whole = f"{base}.{alias.name}"
            found.add(whole if whole in known else base)
    return found - {module}


def part(module):
    """The layer part a module belongs to: its folder, or its own name at the top."""
    pieces = module.split(".")
    return pieces[1] if len(pieces) > 1 else ""


def floor(name):
    return next(i for i, names in enumerate(FLOORS) if name in names)


class Layers(unittest.TestCase):
    def setUp(self):
        self.known = modules()
        self.graph = {m: imports(m, p, self.known) for m, p in self.known.items()}

    def test_every_part_of_the_package_stands_on_a_floor(self):
        parts = {part(m) for m in self.known} - {""}
        self.assertEqual(parts - {name for names in FLOORS for name in names}, set())

    def test_every_module_is_named_on_the_architecture_page(self):
        with open(ARCHITECTURE) as f:
            page = f.read()
        unnamed = sorted(m for m in self.known if not m.endswith("__init__") and m != "qlistcompare"
                         and f"`{m.rpartition('.')[2]}" not in page)
        self.assertEqual(unnamed, [])

    def test_nothing_imports_upwards_or_sideways_out_of_turn(self):
        wrong = []
        for module, targets in self.graph.items():
            for target in targets:
                a, b = part(module), part(target)
                if a == b or b == "" or not a:
                    continue
                if floor(b) > floor(a) or (floor(b) == floor(a) and (a, b) not in SIDEWAYS):
                    wrong.append(f"{module} -> {target}")
                banned = ["qlistcompare." + name for name in NEVER.get(a, ())]
                if any(target == name or target.startswith(name + ".") for name in banned):
                    wrong.append(f"{module} -> {target} (never)")
        self.assertEqual(sorted(wrong), [])

    def test_no_circle_of_imports(self):
        # Depth-first search; a module met again while on the path closes a circle.
        state, circles = {}, []

        def visit(module, path):
            state[module] = "open"
            for target in sorted(self.graph.get(module, ())):
                if state.get(target) == "open":
                    circles.append(path[path.index(target):] + [target])
                elif target not in state:
                    visit(target, path + [target])
            state[module] = "done"

        for module in sorted(self.graph):
            if module not in state:
                visit(module, [module])
        self.assertEqual(circles, [])


if __name__ == "__main__":
    unittest.main()
