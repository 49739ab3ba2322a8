"""What a session does when the user does not say: one place, read by the
command line, the settings and the session's plan."""

import os

# The build the ratios are taken against.
REFERENCE = "qt6-x86_64"
# The rounds are cut into this many blocks, each with placements of its own.
BLOCKS = 20
# Code placements of each build in each block, drawn afresh every session.
PLACEMENTS_PER_BLOCK = 8
# Discarded rounds before the timed ones, and the timed rounds.
WARMUP = 3
ROUNDS = 1000
# Seconds after which the timing stops (None: no time budget), and those
# waited for one run's lines.
MAX_SECONDS = None
TIMEOUT = 30.0
# The boundary in bytes the builds align functions, loops and jumps to, as
# the build itself does when not told.
ALIGN_BYTES = 32
# Parallel compile jobs: the cores, at most 8.
JOBS = min(8, os.cpu_count() or 2)
# The sessions of a calibration.
SESSIONS = 12
# The functions each table of an explanation names.
TOP_FUNCTIONS = 8
# A bisection's decisions, all together, name a wrong commit at most this often.
BISECT_ERROR_RATE = 0.05
# A bisection's session of three builds times no more runs than a default
# session of two: its rounds are the default's, shared out.
BISECT_SESSION_BUILDS = 2
