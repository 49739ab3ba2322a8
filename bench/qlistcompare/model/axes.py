"""The axes a build varies along beyond its Qt and architecture: compiler,
flags and source. A key names them in a fixed order after its base:
qt6-x86_64 (GCC, default flags, the working tree), qt6-x86_64-clang16,
qt5-i386-gcc-O2, qt6-x86_64-clang16-O3native@HEAD~1. The compiler is named
whenever the flags are, so that every key reads the same way."""

import re
from dataclasses import dataclass, replace
from typing import Callable

DEFAULT_COMPILER = "gcc"
DEFAULT_FLAGS = "default"


@dataclass(frozen=True)
class Compiler:
    name: str  # as --compilers takes it
    label: str
    cxx: str = None  # None: the build's own default (GCC, or MinGW's for Windows)
    llvm_tools: str = None  # the version suffix of the LLVM tools link-time optimisation needs

    @property
    def llvm_ar(self):
        return f"llvm-ar-{self.llvm_tools}"

    @property
    def llvm_ranlib(self):
        return f"llvm-ranlib-{self.llvm_tools}"


COMPILERS = {c.name: c for c in [
    Compiler("gcc", "GCC"),
    Compiler("clang-14", "Clang 14", "clang++-14", "14"),
    Compiler("clang-15", "Clang 15", "clang++-15", "15"),
    Compiler("clang-16", "Clang 16", "clang++-16", "16"),
]}


@dataclass(frozen=True)
class Flags:
    name: str  # as --flags takes it
    label: str
    cmake_args: tuple


FLAGS = {f.name: f for f in [
    Flags("default", "default flags", ()),
    Flags("O2", "-O2", ("-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG",)),
    Flags("O3-native", "-O3 -march=native",
          ("-DCMAKE_CXX_FLAGS_RELEASE=-O3 -march=native -DNDEBUG",)),
    Flags("lto", "LTO", ("-DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON",)),
]}


# A revision as --revs takes it; "worktree" is the tree as it is now.
WORKTREE = "worktree"

# Of the A/A control's key after the key of the build it copies. No other
# build's key ends so (choice.choose, revisions): the control's runs are its own.
COPY_SUFFIX = "-copy"


def table_values(table, option):
    """A parser of a comma-separated option of the table's names."""
    return lambda text: values(text, table, option)


def revisions(text, option="--revs"):
    """The revisions of --revs, None for the working tree; ValueError naming
    one that could be read as an option, a key's axis or the A/A control's mark."""
    names = [r.strip() for r in text.split(",") if r.strip()]
    if not names:
        raise ValueError(f"{option}: {text!r} names no revision")
    bad = [r for r in names if r.startswith("-") or "@" in r]
    if bad:
        raise ValueError(f"{option}: {bad[0]!r} is not a revision")
    copies = [r for r in names if r.endswith(COPY_SUFFIX)]
    if copies:
        raise ValueError(f"{option}: {copies[0]!r} ends as the A/A control's key does "
                         f"({COPY_SUFFIX}); name that commit another way (its hash)")
    return [None if r == WORKTREE else r for r in names]


@dataclass(frozen=True)
class Axis:
    """One axis a build varies along: its name (the field of Axes and the
    key of a saved build's axes), the option and setting that list its values,
    how they are parsed, its default and the option's help."""

    name: str
    plural: str  # the option's name without its dashes, and the setting's
    parse: Callable[[str], list]  # ValueError naming the option
    default: object
    help: str
    metavar: str = None

    @property
    def option(self):
        return "--" + self.plural


def token(name):
    """An axis value as a key spells it: clang-16 is clang16, O3-native O3native."""
    return name.replace("-", "")


_BY_TOKEN = {token(name): ("compiler", name) for name in COMPILERS}
_BY_TOKEN.update({token(name): ("flags", name) for name in FLAGS})


@dataclass(frozen=True)
class Axes:
    compiler: str = DEFAULT_COMPILER
    flags: str = DEFAULT_FLAGS
    rev: str = None  # a git revision; None is the working tree as it is

    @property
    def plain(self):
        return self == Axes()

    def suffix(self):
        named = self.compiler != DEFAULT_COMPILER or self.flags != DEFAULT_FLAGS
        text = "-" + token(self.compiler) if named else ""
        text += "-" + token(self.flags) if self.flags != DEFAULT_FLAGS else ""
        return text + (f"@{self.rev}" if self.rev else "")

    def label(self):
        parts = []
        if self.compiler != DEFAULT_COMPILER:
            parts.append(COMPILERS[self.compiler].label)
        if self.flags != DEFAULT_FLAGS:
            parts.append(FLAGS[self.flags].label)
        if self.rev:
            parts.append(f"@{self.rev}")
        return " ".join(parts)

    def but(self, **changes):
        return replace(self, **{k: v for k, v in changes.items() if v is not None})


def split(key, base_keys):
    """(base key, Axes) of a build key; KeyError naming the key otherwise."""
    name, at, rev = key.partition("@")
    if at and not rev:
        raise KeyError(key)
    for base in sorted(base_keys, key=len, reverse=True):
        if name != base and not name.startswith(base + "-"):
            continue
        values = {}
        for part in name[len(base) + 1:].split("-") if name != base else []:
            axis, value = _BY_TOKEN.get(part, (None, None))
            # Each axis once, the compiler before the flags.
            if axis is None or axis in values or (axis == "compiler" and "flags" in values):
                break
            values[axis] = value
        else:
            return base, Axes(rev=rev or None, **values)
    raise KeyError(key)


def key_of(base, axes):
    return base + axes.suffix()


def program_of(key):
    """A build key without its revision, its copy's mark and the patches of
    a Qt built from source (+NAME): the program it builds, up to its source."""
    key = key[:-len(COPY_SUFFIX)] if key.endswith(COPY_SUFFIX) else key
    return re.sub(r"\+[A-Za-z0-9_]+", "", key.partition("@")[0])


def same_program(key, other):
    """Whether two keys name one build of the code at two revisions, or a build
    and its copy."""
    return program_of(key) == program_of(other)


def values(text, table, option):
    """The axis values of a comma-separated option; ValueError naming the unknown."""
    names = [v.strip() for v in text.split(",") if v.strip()]
    unknown = [n for n in names if n not in table]
    if not names or unknown:
        raise ValueError(f"{option}: unknown {', '.join(unknown) or repr(text)}; known: "
                         f"{', '.join(table)}")
    return names


# Every axis, in the order a key names them.
AXES = (
    Axis("compiler", "compilers", table_values(COMPILERS, "--compilers"), DEFAULT_COMPILER,
         "compare each build (or the reference alone, without --builds) with each of these "
         f"compilers: {', '.join(COMPILERS)}"),
    Axis("flags", "flags", table_values(FLAGS, "--flags"), DEFAULT_FLAGS,
         f"the same with each of these flags: {', '.join(FLAGS)}"),
    Axis("rev", "revs", revisions, None,
         "the same with each of these git revisions of this tree, 'worktree' for the tree as "
         "it is (e.g. HEAD~1,worktree: before and after in one session); keys take a "
         "revision as KEY@REV", metavar="REVS"),
)

# What a build is besides its compiler, as the ranking groups builds by: its
# Qt and architecture, and every other axis. Saved as a list in this order.
GROUP = ("qt", "arch") + tuple(a.name for a in AXES if a.name != "compiler")


def named_group(group):
    """{name: value} of a group saved as a list in GROUP's order."""
    return dict(zip(GROUP, group))


def of_build(axes):
    """{axis name: value} of an Axes, as a saved build names them."""
    return {a.name: getattr(axes, a.name) for a in AXES}
