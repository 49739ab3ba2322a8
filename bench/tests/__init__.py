"""The tests never read or write the real calibration profiles or rescued
sessions: each run of them gets a data and a state folder of its own, which
the commands they start inherit."""

import os
import tempfile

os.environ["XDG_DATA_HOME"] = tempfile.mkdtemp(prefix="qlistcompare-data-")
os.environ["XDG_STATE_HOME"] = tempfile.mkdtemp(prefix="qlistcompare-state-")
