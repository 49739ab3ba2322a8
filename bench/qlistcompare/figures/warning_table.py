"""Every warning a row of the report can carry, each one entry: its name,
when it applies, the figures it carries, its short text in the row, what it
says of the rows it marks below the table, and the sentence that explains
its short text. A saved row keeps a warning as its name and figures, and
the reports word it when they print it; older files hold each warning's
short text, which is printed as it is. The figures come in as Facts;
nothing here measures."""

from dataclasses import dataclass
from typing import Callable

from ..model import defaults
from . import samples

# A slow group this large, of all the runs, flags a split.
SLOW_SHARE = 0.2
# (p90 - p10) / p10 above this flags a wide spread.
WIDE_SPREAD = 0.3


@dataclass
class Facts:
    """What the warnings look at, for one build and workload."""

    slow_share: float = 0.0  # share of the runs in the machine's slow state
    spread: float = 1.0  # p90 / p10 of the runs
    slow_blocks: int = 0  # blocks left out as the machine's slow state
    blocks: int = defaults.BLOCKS
    # For a ratio over both states: slow / quiet, where they disagree.
    state_gap: float = None


@dataclass(frozen=True)
class Warning:
    name: str
    applies: Callable[[Facts], bool]
    figures: tuple  # the Facts it carries, by name, as a saved row keeps them
    text: Callable[[dict], str]  # its short text, of its saved record
    means: str  # what it says of the rows it marks, in words a reader knows
    explains: str  # what its short text means


TABLE = [
    Warning("split", lambda f: f.slow_share >= SLOW_SHARE, ("slow_share",),
            lambda w: f"split: {w['slow_share'] * 100:.0f} % slow",
            "a group of their runs ran slow",
            f"that share of the runs is over {samples.SLOW_FACTOR:g} times the fastest, a slow "
            "group"),
    Warning("wide", lambda f: f.spread > 1 + WIDE_SPREAD, ("spread",),
            lambda w: f"wide: p90/p10 {w['spread']:.2f}",
            "their runs spread widely",
            "the slowest tenth starts that many times above the fastest tenth"),
    Warning("states", lambda f: f.slow_blocks > 0, ("slow_blocks", "blocks"),
            lambda w: f"states: {w['slow_blocks']} of {w['blocks']} blocks slow",
            "some blocks of rounds ran while the machine was busy and are left out",
            "blocks the machine spent in its slow state, left out of the figures"),
    Warning("state-dependent", lambda f: f.state_gap is not None, ("state_gap",),
            lambda w: f"state-dependent: {(w['state_gap'] - 1) * 100:+.1f} % when slow",
            "the ratio differs between a quiet and a busy machine",
            "a ratio of one build's own code (another revision, or its copy) is over quiet and "
            "slow blocks alike, and here it differs between them: the figure mixes the two"),
]
BY_NAME = {w.name: w for w in TABLE}

ADVICE = ("other work on the machine disturbs the runs: stop it or wait for it, pin the runs "
          "to an idle CPU with --cpu, or allow more runs with --rounds; the ratios hold "
          "only within their intervals")


def marks(facts):
    """The warnings that apply, in the table's order, as a saved row keeps
    them: each its name and the figures it carries."""
    return [dict(name=w.name, **{figure: getattr(facts, figure) for figure in w.figures})
            for w in TABLE if w.applies(facts)]


def name_of(mark):
    """A saved warning's name: its record's, or the words before the colon of
    an older file's text."""
    return mark.split(":", 1)[0] if isinstance(mark, str) else mark["name"]


def text_of(mark):
    """A saved warning's short text: worded from its record, or an older
    file's text as it is. A record this version cannot word (a name it does
    not know, a figure missing or null) is its name."""
    if isinstance(mark, str):
        return mark
    entry = BY_NAME.get(mark["name"])
    try:
        return entry.text(mark) if entry else mark["name"]
    except (KeyError, TypeError, ValueError):
        return mark["name"]


def means(name):
    """What a warning says of the rows it marks; a name this version does not
    know (older files' "layouts") is said as it is."""
    entry = BY_NAME.get(name)
    return entry.means if entry else name


def explanation():
    """What each warning's short text means, for the note under a table."""
    return "; ".join(f"{w.name}: {w.explains}" for w in TABLE)
