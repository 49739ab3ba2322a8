"""The comparison's list of workloads against the program's table.

    workload_facts_match.py FACTS_PROGRAM

FACTS_PROGRAM (workload_facts.cpp) prints what the program's table says: the
repetitions, the divisor, and per workload the function callgrind counts it by
and its label. They must be what bench/qlistcompare/model/workloads.py says: the same
labels and functions in the same order, and REPETITIONS both the count and the
divisor, since the comparison takes each line, and each count divided by
REPETITIONS, as one repetition's. Exits 0 when they agree, 1 with every
difference when they do not.
"""

import os
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "bench"))
from qlistcompare.model import workloads  # noqa: E402


def program_facts(program):
    """(repetitions, divisor, [(function, label)]) as the program's table has them."""
    out = subprocess.run([program], stdout=subprocess.PIPE, check=True, timeout=60).stdout
    values, table = {}, []
    for line in out.decode().splitlines():
        key, _, rest = line.partition("\t")
        if key == "workload":
            function, _, label = rest.partition("\t")
            table.append((function.partition("(")[0], label))
        else:
            values[key] = float(rest)
    return values["repetitions"], values["divisor"], table


def differences(repetitions, divisor, table):
    """Each way the program's facts differ from the comparison's, as a sentence."""
    found = []
    if repetitions != workloads.REPETITIONS:
        found.append(f"the program repeats each workload {repetitions:g} times, "
                     f"the comparison expects {workloads.REPETITIONS}")
    if divisor != workloads.REPETITIONS:
        found.append(f"the program divides each interval by {divisor:g}, "
                     f"the comparison expects {workloads.REPETITIONS}")
    expected = [(workloads.FUNCTIONS[name], workloads.LABELS[name]) for name in workloads.NAMES]
    if len(table) != len(expected):
        found.append(f"the program has {len(table)} workloads, the comparison {len(expected)}")
    for number, (program, comparison) in enumerate(zip(table, expected), 1):
        if program != comparison:
            found.append(f"workload {number}: the program times {program[0]} as {program[1]!r}, "
                         f"the comparison expects {comparison[0]} as {comparison[1]!r}")
    return found


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    found = differences(*program_facts(argv[1]))
    for difference in found:
        print("FAIL:", difference)
    if not found:
        print(f"{len(workloads.NAMES)} workloads agree: labels, functions, "
              f"{workloads.REPETITIONS} repetitions and the divisor")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
