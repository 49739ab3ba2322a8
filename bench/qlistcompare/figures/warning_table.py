"""Every warning a row of the report can carry: its name, when it applies, its
short text in the row and the sentence that explains it under the table. The
figures come in as Facts; nothing here measures."""

from dataclasses import dataclass
from typing import Callable

from . import samples
from ..model import defaults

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
    # For a ratio over both states: slow / fast, where they disagree.
    state_gap: float = None


@dataclass(frozen=True)
class Warning:
    name: str
    applies: Callable[[Facts], bool]
    text: Callable[[Facts], str]
    explains: str


TABLE = [
    Warning("split", lambda f: f.slow_share >= SLOW_SHARE,
            lambda f: f"split: {f.slow_share * 100:.0f} % slow",
            f"that share of the runs is over {samples.SLOW_FACTOR:g} times the fastest, a slow "
            "group"),
    Warning("wide", lambda f: f.spread > 1 + WIDE_SPREAD,
            lambda f: f"wide: p90/p10 {f.spread:.2f}",
            "the slowest tenth starts that many times above the fastest tenth"),
    Warning("states", lambda f: f.slow_blocks > 0,
            lambda f: f"states: {f.slow_blocks} of {f.blocks} blocks slow",
            "blocks the machine spent in its slow state, left out of the figures"),
    Warning("state-dependent", lambda f: f.state_gap is not None,
            lambda f: f"state-dependent: {(f.state_gap - 1) * 100:+.1f} % when slow",
            "a ratio of one build's own code (another revision, or its copy) is over fast and "
            "slow blocks alike, and here it differs between them: the figure mixes the two"),
]

ADVICE = ("other work on the machine disturbs the runs: stop it or wait for it, pin the runs "
          "to an idle CPU with --cpu, or allow more runs with --rounds; the ratios hold "
          "only within their intervals")


def marks(facts):
    """The short texts of the warnings that apply, in the table's order."""
    return [w.text(facts) for w in TABLE if w.applies(facts)]


def explanation():
    """What each warning's short text means, for the note under a table."""
    return "; ".join(f"{w.name}: {w.explains}" for w in TABLE)
