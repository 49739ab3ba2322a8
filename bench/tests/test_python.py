import os
import subprocess
import sys
import tempfile
import unittest

COMPARE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "compare.py")


def venv_python():
    """A Python without scipy: a venv that does not see Debian's packages."""
    folder = tempfile.mkdtemp()
    made = subprocess.run([sys.executable, "-m", "venv", "--without-pip", folder],
                          capture_output=True)
    python = os.path.join(folder, "bin", "python3")
    return python if made.returncode == 0 and os.path.exists(python) else None


@unittest.skipUnless(os.path.exists("/usr/bin/python3"), "needs Debian's python3")
class FindsItsPython(unittest.TestCase):
    def test_a_python_without_scipy_hands_over_to_debians_and_says_so(self):
        python = venv_python()
        if python is None:
            self.skipTest("cannot make a venv here")
        env = dict(os.environ)
        env.pop("QLISTBENCH_REEXEC", None)
        ran = subprocess.run([python, COMPARE, "list"], capture_output=True, text=True, env=env)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        self.assertIn(f"{python} has no scipy; running under /usr/bin/python3", ran.stderr)
        self.assertIn("qt6-x86_64", ran.stdout)
        # Once handed over, it does not try again: the message is all that is left.
        env["QLISTBENCH_REEXEC"] = "1"
        ran = subprocess.run([python, COMPARE, "list"], capture_output=True, text=True, env=env)
        self.assertNotEqual(ran.returncode, 0)
        self.assertIn("this needs scipy", ran.stderr)
        self.assertNotIn("Traceback", ran.stderr)


if __name__ == "__main__":
    unittest.main()
