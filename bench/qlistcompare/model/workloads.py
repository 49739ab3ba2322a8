"""What the comparison knows of the program's workloads: their names in the
order they run, the labels of their lines, the repetitions each line is the
mean of, and the functions that callgrind counts them by."""

REPETITIONS = 20
# Seconds: a mean below this is no measured time (no counter ticks that fast).
SHORTEST = 1e-12

# (name, label of its line, function of one repetition)
_TABLE = [
    ("Add-Clear", "QList Add-Clear Time: ", "Workloads::addClear"),
    ("Add-Sort1-Clear", "QList Add-Sort1-Clear Time: ", "Workloads::addSort1Clear"),
    ("Add-Sort2-Clear", "QList Add-Sort2-Clear Time: ", "Workloads::addSort2Clear"),
]

NAMES = [name for name, _, _ in _TABLE]
LABELS = {name: label for name, label, _ in _TABLE}
FUNCTIONS = {name: function for name, _, function in _TABLE}
