"""What where the code falls adds to a session's blocks and to its mean,
held against the draw itself: every pad before any again, K to a block, out
of the pads the alignment allows."""

import unittest

import numpy as np

from qlistcompare.building import placements
from qlistcompare.figures import samples


def simulated(pads, per_block, blocks, draws=4000, seed=3):
    """(mean sample variance of the blocks' pad means, variance of the
    session's mean) over sessions drawn as a session draws them, of a pad
    table of variance 1 (ddof 1)."""
    rng = np.random.default_rng(seed)
    effects = rng.normal(size=pads)
    effects = (effects - effects.mean()) / effects.std(ddof=1)
    spreads, means = [], []
    for _ in range(draws):
        drawn = placements.draw("k", per_block * blocks, int(rng.integers(1 << 30)),
                                placements.SPAN // pads)
        found = effects[np.asarray(drawn) // (placements.SPAN // pads)].reshape(blocks, per_block)
        spreads.append(np.var(found.mean(axis=1), ddof=1))
        means.append(found.mean())
    return float(np.mean(spreads)), float(np.var(means))


class PadsPart(unittest.TestCase):
    def test_the_terms_are_those_of_the_draw(self):
        cases = [
            # (pads, per block, blocks): the default, whole rounds only, fewer than the pads
            (128, 8, 20), (128, 8, 16), (128, 2, 20), (64, 4, 20),
        ]
        for pads, k, blocks in cases:
            with self.subTest(pads=pads, per_block=k, blocks=blocks):
                found = samples.PlacementNoise(spread=1.0, noise=0.0, per_block=k, pads=pads,
                                               used=k * blocks)
                block, mean = samples.placement_terms(found, blocks)
                spread, session = simulated(pads, k, blocks)
                self.assertAlmostEqual(block, spread, delta=0.03 * spread)
                self.assertAlmostEqual(mean, session, delta=0.05 * session + 1e-6)


if __name__ == "__main__":
    unittest.main()
