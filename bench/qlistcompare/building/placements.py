"""Where each build's code falls, drawn afresh in every session: identical code
times differently by where it is placed, so a placement is a random draw, not a
setting. Each build, the A/A copy too, draws its own placements for each block
of rounds, and a block's figure is the mean over its placements: the blocks
then carry the spread of placements as well as the machine's, and their t
interval covers both."""

import random

# Padding ahead of the code: multiples of the functions' alignment below a
# page, which moves every function over each offset within a page that its
# alignment allows (a pad between two multiples lands where the next one does).
SPAN = 4096


def pads(align):
    return range(0, SPAN, align)


def draw(key, count, seed, align):
    """`count` pads for the build `key`, reproducible from the session's seed
    and independent between builds; distinct while the page has room, and
    beyond it each pad again before any a third time."""
    rng = random.Random(f"{seed} placements {key}")
    out = []
    while len(out) < count:
        out += rng.sample(pads(align), min(count - len(out), len(pads(align))))
    return out


def planned_rounds(rounds, blocks, placements_per_block):
    """Timed rounds rounded up so that every block holds whole cycles of its
    placements."""
    unit = blocks * placements_per_block
    return unit * -(-rounds // unit)


class Schedule:
    """Each build's placement in each timed round: block b of the rounds runs
    the build's placements b*K .. b*K+K-1, each once per cycle of K rounds in a
    fresh random order. Warm-up rounds run a placement at random."""

    def __init__(self, rng, rounds, blocks, placements_per_block):
        self.rng = rng
        self.placements_per_block = placements_per_block
        self.rounds_per_block = rounds // blocks
        self.orders = {}

    def block_of(self, timed_round):
        return timed_round // self.rounds_per_block

    def pick(self, build, timed_round):
        if timed_round is None:
            return self.rng.randrange(len(build.placements))
        first = self.block_of(timed_round) * self.placements_per_block
        step = timed_round % self.placements_per_block
        if step == 0 or build.key not in self.orders:
            order = list(range(first, first + self.placements_per_block))
            self.rng.shuffle(order)
            self.orders[build.key] = order
        return self.orders[build.key][step]
