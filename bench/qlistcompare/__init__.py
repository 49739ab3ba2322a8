"""Builds qlistbench in several configurations, times them interleaved, counts
their instructions under callgrind, and reports ratios to a reference build."""

# The tool's version; the files it saves carry their own schema version.
VERSION = "1.1"
