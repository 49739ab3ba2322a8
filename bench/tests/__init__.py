"""The tests never read or write the real calibration profiles, rescued
sessions or results store: each test gets a data folder of its own (a run
reads the machine's spread from the store, so one test's sessions would
widen the next one's), each run of them a state folder, which the commands
they start inherit, and no store named by the environment. Every temporary
file of the run, the tests' own and those of the programs they start, goes
under one folder that is removed when the run ends, so that a run leaves
nothing behind."""

import atexit
import os
import shutil
import stat
import sys
import tempfile
import unittest

# A developer's own store (or a fleet's server) would receive the tests' sessions.
STORE_VARIABLE = "QLISTBENCH_STORE"
os.environ.pop(STORE_VARIABLE, None)


@atexit.register
def _no_store_left_named():
    # Registered first, so run last: a test that set the variable and left it
    # sent every later test's sessions there, and the run fails.
    if STORE_VARIABLE in os.environ:
        sys.stderr.write(f"tests: a test left {STORE_VARIABLE} set; the tests after it kept "
                         "their sessions there\n")
        sys.stderr.flush()
        os._exit(1)


RUN_FOLDER = tempfile.mkdtemp(prefix="qlistcompare-tests-")
tempfile.tempdir = RUN_FOLDER
os.environ["TMPDIR"] = RUN_FOLDER
os.environ["XDG_DATA_HOME"] = tempfile.mkdtemp(prefix="qlistcompare-data-")
os.environ["XDG_STATE_HOME"] = tempfile.mkdtemp(prefix="qlistcompare-state-")
_run_test = unittest.TestCase.run


def _run_with_a_data_folder_of_its_own(self, result=None):
    before = os.environ["XDG_DATA_HOME"]
    os.environ["XDG_DATA_HOME"] = tempfile.mkdtemp(prefix="qlistcompare-data-")
    try:
        return _run_test(self, result)
    finally:
        os.environ["XDG_DATA_HOME"] = before


unittest.TestCase.run = _run_with_a_data_folder_of_its_own


def _writable_again(function, path, _):
    # Some tests take away write permission to see a refusal.
    os.chmod(os.path.dirname(path), stat.S_IRWXU)
    if os.path.isdir(path) and not os.path.islink(path):
        os.chmod(path, stat.S_IRWXU)
    function(path)


@atexit.register
def _remove_run_folder():
    shutil.rmtree(RUN_FOLDER, onerror=lambda *error: _retry(*error))


def _retry(function, path, info):
    try:
        _writable_again(function, path, info)
    except OSError:
        pass
