#!/usr/bin/python3
"""Compares qlistbench across Qt 5, Qt 6, x86-64, i386 and 32-bit Windows builds:
times with intervals and verdicts, and exact instruction counts.

    bench/compare.py [--builds KEYS] [--reference KEY] [--qt PREFIX] [--json FILE] ...
    bench/compare.py --diff BEFORE.json AFTER.json
"""

import os
import sys

try:
    import scipy.stats
except ImportError:
    sys.exit("compare: this needs scipy: install Debian's python3-scipy "
             "(apt-get install python3-scipy) and run it with Debian's /usr/bin/python3")
del scipy  # only checked for here

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from qlistcompare.cli import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
