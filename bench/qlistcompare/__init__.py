"""Builds qlistbench in several configurations, times them interleaved, counts
their instructions under callgrind, and reports ratios to a reference build."""
