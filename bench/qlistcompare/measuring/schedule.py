"""Which placement of each build runs in each round: the timed rounds cut
into blocks of whole cycles of their placements, each cycle in a fresh order."""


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
