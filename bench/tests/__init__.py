"""The tests never read or write the real calibration profiles: each run of
them gets a data folder of its own, which the commands they start inherit."""

import os
import tempfile

os.environ["XDG_DATA_HOME"] = tempfile.mkdtemp(prefix="qlistcompare-data-")
