"""One build's runs of one workload (`Runs`) and what its blocks make of
them: each block's figure, the estimate and its standard error, how far
the placements move them, which blocks the machine spent in its quiet state
and which runs in its slow one.

Runs of one session are not independent: the machine drifts between speed
states over minutes, and one process can be fast or slow throughout. So the
rounds are cut into BLOCKS blocks of consecutive rounds, and the blocks, not
the runs, are the independent units. Each build runs placements of its code
drawn for each block alone (placements.py), and a block's figure is the mean
over them of each placement's figure, the mean log of its FASTEST fastest
runs in the block: a t interval over the blocks then covers where the code
fell as well as the machine's noise, less what the pads' lasting effects
add to the blocks but not to the session's mean (`mean_variance`).

Files saved before placements were drawn per block ran the same few
placements in every block; their blocks are spans of rounds and a block's
figure its fastest run over all of them."""

import math
import warnings
from dataclasses import dataclass, field

import numpy as np

from ..model.defaults import BLOCKS

# Files that do not say how many blocks their session had were cut into ten.
OLD_BLOCKS = 10

# A run is in the machine's slow state when it is this much slower than the
# fastest run of its build, workload and placement.
SLOW_FACTOR = 1.25
# A block is in the machine's quiet state when the two builds' figures there
# lie, on average over the pair, within this factor of their fastest such
# block; the figures are over those blocks alone, since the ratio between two
# builds differs between the machine's states.
QUIET_STATE = 1.2

# Runs a placement's figure is over: its fastest few, not its fastest alone.
# On a machine whose runs scatter widely the fastest of seven is itself the
# noisiest of them (an A/A interval of ±4 to 6 % where three give ±2 %), and
# three of seven still leave the slow state's runs out.
FASTEST = 3

# The estimator's id, as a saved file records it (texts/estimators.py has its words).
ESTIMATOR = f"fast-{FASTEST}"


@dataclass
class Runs:
    """One build's runs of one workload, in the order they were taken."""

    values: np.ndarray
    rounds: np.ndarray  # the round of each run, 0 for the first timed round
    placements: np.ndarray  # the placement of each run (its index in the build's)
    # Rounds per cycle: every variant runs once in each cycle of that many rounds.
    cycle: int = 1
    # Placements drawn for each block: a run's block is then its placement's,
    # placement // placements_per_block. 0 for files whose blocks are spans of rounds.
    placements_per_block: int = 0
    blocks: int = BLOCKS  # as many as the session that took the runs had
    # The pad of each placement (by its index), where known: placements of
    # one pad are one program at one place.
    pads: tuple = None
    # The block figures made of the runs, by (rounds, blocks): `block_logs`.
    figures: dict = field(default_factory=dict, repr=False, compare=False)

    @classmethod
    def of(cls, values, rounds=None, placements=None, cycle=1, placements_per_block=0,
           blocks=BLOCKS, pads=None):
        values = np.asarray(values, dtype=float)
        rounds = np.arange(len(values)) if rounds is None else np.asarray(rounds, dtype=int)
        placements = (np.zeros(len(values), dtype=int) if placements is None
                      else np.asarray(placements))
        return cls(values, rounds, placements, cycle, placements_per_block, blocks,
                   None if pads is None else tuple(pads))


def block_numbers(rounds, total_rounds, blocks=BLOCKS, cycle=1):
    """The block of each round: BLOCKS spans of consecutive whole cycles, as equal
    as can be, so that every block holds each variant alike. Rounds of an
    unfinished last cycle fall into the last block."""
    cycles = max(total_rounds // cycle, 1)
    return np.minimum((np.asarray(rounds) // cycle) * blocks // cycles, blocks - 1)


def _block_minima(values, numbers, blocks):
    """Per block: the log of the fastest of `values` in it; NaN for one without."""
    out = np.full(blocks, np.nan)
    for block in range(blocks):
        in_block = values[numbers == block]
        if len(in_block):
            out[block] = math.log(in_block.min())
    return out


def placement_logs(runs):
    """{placement: the mean log of its FASTEST fastest runs (all, if fewer)}."""
    def fastest(placement):
        return np.sort(runs.values[runs.placements == placement])[:FASTEST]

    return {int(p): float(np.mean(np.log(fastest(p)))) for p in np.unique(runs.placements)}


def _by_block(runs, blocks):
    """Per block: its placements' figures (`placement_logs`)."""
    out = [[] for _ in range(blocks)]
    for placement, log in placement_logs(runs).items():
        if placement // runs.placements_per_block < blocks:
            out[placement // runs.placements_per_block].append(log)
    return out


def block_logs(runs, total_rounds, blocks=None):
    """Per block: the mean of its placements' figures (NaN for a block without
    runs); in older files, the log of the block's fastest run. Computed once
    per build and session cut: every figure of a row, and of the rows that
    pair it, reads the same blocks."""
    blocks = blocks or runs.blocks
    key = (total_rounds, blocks)
    if key not in runs.figures:
        if runs.placements_per_block:
            logs = np.array([np.mean(found) if found else np.nan
                             for found in _by_block(runs, blocks)])
        else:
            numbers = block_numbers(runs.rounds, total_rounds, blocks, runs.cycle)
            logs = _block_minima(runs.values, numbers, blocks)
        logs.flags.writeable = False  # shared by every caller
        runs.figures[key] = logs
    return runs.figures[key]


def placement_spread(runs, blocks=None):
    """How far one placement alone moves a build's figure: the standard
    deviation of a placement's log about its block's mean, pooled over the
    blocks (the noise of a placement's figure included); None without two
    placements in a block."""
    if not runs.placements_per_block:
        return None
    squares, df = 0.0, 0
    for logs in _by_block(runs, blocks or runs.blocks):
        if len(logs) > 1:
            squares += float(np.sum(np.square(np.subtract(logs, np.mean(logs)))))
            df += len(logs) - 1
    return math.sqrt(squares / df) if df else None


@dataclass(frozen=True)
class PlacementNoise:
    """What a build's placement figures hold, over the blocks of a session:
    `spread`, the pooled variance of a placement's log about its block's
    mean (where its code fell and its figure's noise together), over
    `spread_df`; `within_pad`, the variance of one pad's deviations between
    the blocks it ran in, over `within_df`; `noise`, the figure's noise
    alone, solved from the two (at least 0: below, the pads' part would be
    taken larger than the spread, and the blocks' variance left smaller than
    the estimates can show); the placements per block; the pads a session
    draws from and how many placements were run."""

    spread: float
    noise: float
    per_block: int
    pads: int
    used: int
    within_pad: float = 0.0
    spread_df: int = 1
    within_df: int = 1

    @property
    def placed(self):
        """The variance of where a placement's code fell, between pads."""
        return self.spread - self.noise


def _deviations(runs, keep):
    """({pad: [its placements' logs less their blocks' means]}, pooled
    within-block variance, its degrees of freedom, placements used) over the
    blocks in `keep`."""
    by_pad, squares, df, used = {}, 0.0, 0, 0
    logs = placement_logs(runs)
    per_block = runs.placements_per_block
    for block in np.flatnonzero(keep):
        mine = [i for i in range(block * per_block, (block + 1) * per_block) if i in logs]
        if len(mine) < 2:
            continue
        found = np.array([logs[i] for i in mine])
        squares += float(np.sum(np.square(found - found.mean())))
        df += len(found) - 1
        used += len(found)
        for i, log in zip(mine, found - found.mean()):
            by_pad.setdefault(runs.pads[i], []).append(float(log))
    return by_pad, squares, df, used


def placement_noise(runs, keep):
    """A PlacementNoise of the blocks in `keep`, or None: without placements
    drawn per block, their pads, or a pad run in two blocks.

    A pad run in several blocks is one program at one place: its deviations
    from their blocks' means differ by the figure's noise alone, its own
    effect cancelling. With K placements a block, their variance is
    (K-1)/K² of the pads' variance plus (K-1)/K of the noise, and the
    within-block spread is the sum of the two: solved for the noise."""
    if (not runs.placements_per_block or runs.pads is None
            or len(runs.pads) < int(runs.placements.max(initial=0)) + 1):
        return None
    by_pad, squares, df, used = _deviations(runs, keep)
    repeated = [v for v in by_pad.values() if len(v) > 1]
    if not df or not repeated:
        return None
    k = runs.placements_per_block
    spread = squares / df
    within_df = sum(len(v) - 1 for v in repeated)
    within_pad = (sum(float(np.sum(np.square(np.subtract(v, np.mean(v))))) for v in repeated)
                  / within_df)
    noise = min(max((k * k * within_pad - (k - 1) * spread) / (k - 1) ** 2, 0.0), spread)
    # A pad runs twice only once every pad has run: those drawn are all there are.
    return PlacementNoise(spread, noise, k, len(set(runs.pads)), used, within_pad, df,
                          within_df)


def placement_terms(found, blocks):
    """(what the placements add to the expected variance of `blocks` block
    logs, what they add to the session's mean log), each as a multiple of
    the pads' variance: (block coefficient, mean coefficient).

    A session draws every one of the P pads before any again, K to a block,
    so its blocks' pads partition whole rounds of the pads and then n of
    them once more. The blocks' means then vary, about the session's, by
    (B S²(P-K)/(KP) - n(P-n) S²/(P K² B)) / (B-1), S² the pads' variance:
    the whole rounds add nothing to the session's mean, and only the n
    pads drawn once more move it, by n(P-n) S² / (P used²)."""
    k, pads, used = found.per_block, found.pads, found.used
    if pads <= 1 or blocks < 2:
        return 0.0, 0.0
    extra = used % pads
    each = (pads - k) / (k * pads) if pads > k else 0.0
    block = (blocks * each - extra * (pads - extra) / (pads * k * k * blocks)) / (blocks - 1)
    mean = extra * (pads - extra) / pads / used ** 2
    return max(block, 0.0), mean


# What the pads' effects are taken out of a block's variance leaves at least
# this share of it: both are estimated, and their difference can come out as
# nothing by chance, which would give an interval of nothing. Where the pads
# move a block's figure by 12 % and the machine by 1 %, the share is 1/140.
# As a width, the interval is at least a twentieth of the blocks' own.
LEAST_LEFT = 1 / 400


def mean_variance(d, sample, baseline, keep):
    """The variance of the mean of a pair's block log ratios `d` (over the
    blocks in `keep`) between sessions of these binaries. The blocks' own
    variance over their number, less what the pads' effects add to it and
    plus what they add to the mean (`placement_terms`); the blocks' part
    never below what the placements' own noise alone gives, nor below
    LEAST_LEFT of the blocks' own. Without what that needs
    (`placement_noise`), the blocks' own variance over their number.

    Its t interval keeps the blocks less one as degrees of freedom. Those of
    the difference (Welch-Satterthwaite) fall towards 1 wherever the pads'
    part is near the blocks' whole: intervals then either burst (±10 % on
    an A/A Add-Clear row of ±2 %) or fall to the floor, and the saved sets'
    sessions differed 2.7 times as far as such intervals said."""
    naive = float(np.var(d, ddof=1))
    blocks = len(d)
    found = [placement_noise(runs, keep) for runs in (sample, baseline)]
    if None in found:
        return naive / blocks
    terms = [placement_terms(f, blocks) for f in found]
    noise = sum(f.noise / f.per_block for f in found)
    block = max(naive - sum(t[0] * f.placed for t, f in zip(terms, found)), noise,
                naive * LEAST_LEFT)
    return block / blocks + sum(t[1] * f.placed for t, f in zip(terms, found))


def total_rounds(*runs):
    return int(max(int(r.rounds.max()) + 1 for r in runs if len(r.values)))


def quiet_blocks(logs_by_build):
    """Which blocks are in the machine's quiet state, from the block logs of one
    workload of the builds compared (a pair, or one build alone)."""
    with warnings.catch_warnings():
        # Blocks without runs (a session cut short) are NaN, and stay so.
        warnings.simplefilter("ignore", RuntimeWarning)
        state = np.mean([logs - np.nanmedian(logs) for logs in logs_by_build], axis=0)
    finite = np.isfinite(state)
    if not finite.any():
        return finite
    return finite & (state <= np.nanmin(state) + math.log(QUIET_STATE))


def pair_quiet_blocks(sample, baseline, blocks=None):
    """quiet_blocks of two builds' Runs of one workload."""
    rounds = total_rounds(sample, baseline)
    return quiet_blocks([block_logs(sample, rounds, blocks), block_logs(baseline, rounds, blocks)])


def kept_logs(runs, rounds=None, blocks=None, keep=None):
    logs = block_logs(runs, rounds or total_rounds(runs), blocks)
    return logs if keep is None else logs[keep]


def estimate(runs, rounds=None, blocks=None, keep=None):
    """Seconds: the geometric mean of the (kept) blocks' figures."""
    return float(math.exp(np.nanmean(kept_logs(runs, rounds, blocks, keep))))


def log_standard_error(runs, rounds=None, blocks=None, keep=None):
    """The standard error of ln(estimate) over the (kept) blocks; None below two."""
    logs = kept_logs(runs, rounds, blocks, keep)
    logs = logs[np.isfinite(logs)]
    return float(np.std(logs, ddof=1) / math.sqrt(len(logs))) if len(logs) >= 2 else None


def block_ratios(sample, baseline, blocks=None):
    """Per block: ln(sample / baseline), NaN for a block either lacks."""
    rounds = total_rounds(sample, baseline)
    return block_logs(sample, rounds, blocks) - block_logs(baseline, rounds, blocks)


def slow_runs(runs):
    """True for each run in the slow state: over SLOW_FACTOR times the fastest run
    of its layout variant."""
    slow = np.zeros(len(runs.values), dtype=bool)
    for placement in np.unique(runs.placements):
        mine = runs.placements == placement
        slow[mine] = runs.values[mine] > runs.values[mine].min() * SLOW_FACTOR
    return slow


def slow_share(runs):
    """The share of the runs in the slow state; 0 without runs."""
    slow = slow_runs(runs)
    return float(slow.mean()) if len(slow) else 0.0


def spread(runs):
    """p90 / p10 of the runs."""
    return float(np.percentile(runs.values, 90) / np.percentile(runs.values, 10))
