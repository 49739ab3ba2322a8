import io
import os
import shutil
import subprocess
import tempfile
import unittest

from qlistcompare.building import builds
from qlistcompare.measuring import session
from qlistcompare.model import workloads
from qlistcompare.processes import progress
from tests.helpers import LINES

COMPILER = "i686-w64-mingw32-g++-posix"

# Writes the three lines in the C runtime's text mode, as a Windows build of the
# program without binary standard output does (CR CR LF under Wine), then waits.
FAKE_PROGRAM = "#include <cstdio>\n#include <windows.h>\nint main() {\n" + "".join(
    f'    std::printf("{line}\\r\\n");\n' for line in LINES) + \
    "    std::fflush(stdout);\n    Sleep(INFINITE);\n}\n"


@unittest.skipIf(shutil.which(COMPILER) is None or shutil.which("wine") is None,
                 "needs g++-mingw-w64-i686 and wine")
class UnderWine(unittest.TestCase):
    def test_a_windows_build_is_timed_through_wine_and_stopped_every_run(self):
        folder = tempfile.mkdtemp()
        # Its Wine prefix alone is over half a gigabyte.
        self.addCleanup(shutil.rmtree, folder, True)
        source = os.path.join(folder, "fake.cpp")
        with open(source, "w") as f:
            f.write(FAKE_PROGRAM)
        program = os.path.join(folder, "src", "qlistbench.exe")
        os.makedirs(os.path.dirname(program))
        subprocess.run([COMPILER, "-O2", "-static", source, "-o", program], check=True)
        build = builds.Build("qt5-win32", "Qt 5 Win32", "i386", [], platform="windows",
                             build_dir=folder, program=program,
                             placements=[{"pad": 0, "program": program}])
        # A generous time-out: a loaded machine starts Wine slowly.
        plan = session.Plan(warmup=1, rounds=3, blocks=1, placements_per_block=1, timeout=120)
        with session.wine_servers([build], plan.timeout):
            outcome = session.measure([build], build.key, plan,
                                      progress=progress.Progress(io.StringIO()))
        self.assertEqual(outcome.failures, {})
        self.assertEqual(outcome.means[build.key]["Add-Clear"], [2.38853e-05] * 3)
        self.assertEqual(list(outcome.means[build.key]), workloads.NAMES)
        # Every run ended: nothing of this prefix's is left running.
        left = subprocess.run(["pgrep", "-f", program], capture_output=True, text=True)
        self.assertEqual(left.stdout, "")


if __name__ == "__main__":
    unittest.main()
