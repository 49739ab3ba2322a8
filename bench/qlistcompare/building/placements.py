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
