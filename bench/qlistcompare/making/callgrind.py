"""Exact instruction counts (and simulated cache misses) of one repetition of
each workload, from one run of a build under callgrind."""

import os
import shutil
import subprocess

from ..model import workloads
from .runner import RunError, parse, read_lines, start, stop

FUNCTIONS = workloads.FUNCTIONS
# Instructions, then the D1 and last-level data misses from --cache-sim.
EVENTS = ["Ir", "D1mr", "D1mw", "DLmr", "DLmw"]
# One fixed cache (size, associativity, line size) rather than the host's, so
# that miss counts compare across machines: 32 KiB L1s, an 8 MiB last level.
CACHES = ["--I1=32768,8,64", "--D1=32768,8,64", "--LL=8388608,16,64"]


def valgrind_command(program, out_file, cache_sim=True):
    # Without address randomisation the simulated cache sees the same addresses
    # in every run, so its miss counts repeat too.
    command = ["setarch", "-R"] if shutil.which("setarch") else []
    command += ["valgrind", "--tool=callgrind", "--collect-atstart=no",
                f"--callgrind-out-file={out_file}"]
    # The workload functions never call one another, so each collected event
    # falls within exactly one of them.
    command += [f"--toggle-collect={name}(*" for name in FUNCTIONS.values()]
    if cache_sim:
        command += ["--cache-sim=yes"] + CACHES
    return command + [program]


def cost_line(line):
    """The event costs of a cost line (its first field is the position)."""
    fields = line.split()
    return [int(v) for v in fields[1:]]


def add(total, costs):
    for i, value in enumerate(costs):
        total[i] += value


def function_name(text, names):
    """Resolves callgrind's name compression: '(id) name' defines, '(id)' refers."""
    text = text.strip()
    if text.startswith("("):
        ident, _, rest = text.partition(")")
        ident += ")"
        if rest.strip():
            names[ident] = rest.strip()
        return names.get(ident, ident)
    return text


def inclusive_costs(lines):
    """(events, {function name: inclusive costs}, summary) of a callgrind out file.

    Under fn= come the function's own cost lines and, after each calls= line,
    the inclusive cost of that call: their sum is the function's inclusive cost."""
    events, summary = [], None
    names, totals = {}, {}
    current = None
    for line in lines:
        if line.startswith("events:"):
            events = line.split()[1:]
        elif line.startswith("summary:"):
            summary = [int(v) for v in line.split()[1:]]
        elif line.startswith("fn="):
            current = function_name(line[3:], names)
            totals.setdefault(current, [0] * len(events))
        elif line.startswith("cfn="):
            function_name(line[4:], names)
        elif line[:1].isdigit() or line[:1] in "+-*":
            if current is not None:
                add(totals[current], cost_line(line))
    return events, totals, summary


def workload_counts(events, totals, summary):
    """Per workload, per event of EVENTS: the count over all its repetitions."""
    counts = {}
    grand = [0] * len(events)
    for workload in workloads.NAMES:
        prefix = FUNCTIONS[workload] + "("
        found = [name for name in totals if name.startswith(prefix)]
        if not found:
            raise RunError(f"no costs for {FUNCTIONS[workload]} in the callgrind output")
        per_event = [0] * len(events)
        for name in found:
            add(per_event, totals[name])
        add(grand, per_event)
        counts[workload] = {event: per_event[events.index(event)]
                            for event in EVENTS if event in events}
    if summary is not None and grand != summary[:len(grand)]:
        raise RunError(f"the workloads' costs {grand} do not add up to the summary {summary}")
    return counts


def count(program, work_dir, timeout=300.0, cache_sim=True):
    """Runs `program` once under callgrind; per workload the counts of its repetitions."""
    out_file = os.path.join(work_dir, "callgrind.out")
    if os.path.exists(out_file):
        os.remove(out_file)
    log_path = os.path.join(work_dir, "callgrind.log")
    with open(log_path, "w") as log:
        process = start(valgrind_command(program, out_file, cache_sim), stdout=subprocess.PIPE,
                        stderr=log)
        try:
            lines = read_lines(process.stdout, len(workloads.NAMES), timeout)
        finally:
            # callgrind writes its out file when the program dies of SIGTERM.
            stop(process, grace=60.0)
            process.stdout.close()
    if len(lines) < len(workloads.NAMES) and unknown_instruction(log_path):
        raise RunError("valgrind does not know an instruction this build uses (as -march=native "
                       f"may bring): {unknown_instruction(log_path)}")
    parse(lines)
    if not os.path.isfile(out_file):
        raise RunError(f"callgrind wrote no {out_file} (see {log_path})")
    with open(out_file, errors="replace") as f:
        costs = inclusive_costs(f)
    try:
        return workload_counts(*costs)
    except RunError as error:
        if costs[2] and not any(costs[2]):
            # Nothing was collected: no workload function was ever entered.
            raise RunError(f"{error}; none of the workload functions was entered, as when "
                           "link-time optimisation inlines them into main") from None
        raise


def unknown_instruction(log_path):
    """valgrind's line about an instruction it cannot decode, or None."""
    try:
        with open(log_path, errors="replace") as f:
            for line in f:
                if "unhandled instruction bytes" in line:
                    return line.strip()
    except OSError:
        pass
    return None
