"""One spelling of compilers, flags and build keys, and the nearest known
names to an unknown one. A key names a compiler or flags as one token
(qt6-x86_64-clang14-O3native); the same names with their dash (clang-14,
O3-native) are taken too, and either is printed as the key spells it."""

import difflib

from . import axes


def token_of(name, table):
    """The table's name of an axis value spelt either way (clang14 or
    clang-14); the value as it is when it names nothing there."""
    for known in table:
        if axes.token(known).lower() == axes.token(name).lower():
            return known
    return name


def axis_values(text, table):
    """A comma-separated list of axis values with each spelt as the table
    names it, for the axis's own parser (which names the unknown)."""
    return ",".join(token_of(v.strip(), table) for v in text.split(","))


def key(text):
    """A build key with every compiler and flags name spelt as a key spells
    it: qt6-x86_64-clang-14-O3-native@HEAD~1 is qt6-x86_64-clang14-O3native@HEAD~1."""
    name, at, rev = text.partition("@")
    for known in list(axes.COMPILERS) + list(axes.FLAGS):
        spelt = axes.token(known)
        if spelt == known:
            continue
        parts = name.split("-")
        wanted = known.split("-")
        found = []
        i = 0
        while i < len(parts):
            if parts[i:i + len(wanted)] == wanted and i > 0:
                found.append(spelt)
                i += len(wanted)
            else:
                found.append(parts[i])
                i += 1
        name = "-".join(found)
    return name + at + rev


def every_key(base_keys):
    """The keys a base can be spelt with along the compilers and flags (no
    revision): what an unknown key is matched against."""
    keys = []
    for base in base_keys:
        for compiler in axes.COMPILERS:
            for flags in axes.FLAGS:
                keys.append(axes.key_of(base, axes.Axes(compiler=compiler, flags=flags)))
    return list(dict.fromkeys(keys))


def nearest(word, known, count=1):
    """The known names closest to `word`, best first; [] when none is close."""
    return difflib.get_close_matches(word, known, n=count, cutoff=0.6)


def did_you_mean(word, known):
    """"; did you mean X?" for the known name nearest to `word`, else ""."""
    found = nearest(word, known)
    return f"; did you mean {found[0]}?" if found else ""
