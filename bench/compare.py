#!/usr/bin/python3
"""Compares qlistbench across Qt 5, Qt 6, x86-64, i386 and 32-bit Windows builds:
times with intervals and verdicts, and exact instruction counts.

    bench/compare.py [run] [--builds KEYS] [--reference KEY] [--json FILE] ...
    bench/compare.py diff BEFORE.json AFTER.json
    bench/compare.py list
    bench/compare.py calibrate [--sessions K] [--builds KEYS] [--json FILE]
"""

import os
import sys

DEBIAN_PYTHON = "/usr/bin/python3"

try:
    import scipy.stats  # noqa: F401  only checked for here
except ImportError:
    # A pyenv, conda or venv Python first on PATH often lacks scipy while
    # Debian's has it.
    # A venv's python links to Debian's but does not see its packages, so the
    # paths are compared as they are; the variable stops a second attempt.
    if os.path.abspath(sys.executable) != DEBIAN_PYTHON and os.path.exists(DEBIAN_PYTHON) \
            and not os.environ.get("QLISTBENCH_REEXEC"):
        import subprocess

        if subprocess.run([DEBIAN_PYTHON, "-c", "import scipy.stats"],
                          capture_output=True).returncode == 0:
            print(f"compare: {sys.executable} has no scipy; running under {DEBIAN_PYTHON}",
                  file=sys.stderr, flush=True)
            os.environ["QLISTBENCH_REEXEC"] = "1"
            os.execv(DEBIAN_PYTHON, [DEBIAN_PYTHON, os.path.abspath(__file__)] + sys.argv[1:])
    sys.exit("compare: this needs scipy: install Debian's python3-scipy "
             "(apt-get install python3-scipy) and run it with Debian's /usr/bin/python3")

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from qlistcompare.cli import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
