"""Exact instruction counts (and simulated cache misses) of one repetition of
each workload, from one run of a build under callgrind, in all and by
function."""

import os
import shutil
import subprocess
from dataclasses import dataclass

from ..files import callgrind_out
from ..model import workloads
from ..processes.runner import start, stop
from . import disassembly
from .runs import RunError, parse, read_lines

FUNCTIONS = workloads.FUNCTIONS
# Instructions, then the D1 and last-level data misses from --cache-sim.
EVENTS = ["Ir", "D1mr", "D1mw", "DLmr", "DLmw"]
# One fixed cache (size, associativity, line size) rather than the host's, so
# that miss counts compare across machines: 32 KiB L1s, an 8 MiB last level.
CACHES = ["--I1=32768,8,64", "--D1=32768,8,64", "--LL=8388608,16,64"]
# The program reads the clock right before and after each workload's
# repetitions, outside them: a dump at each read holds one workload's costs
# alone, function by function, or nothing. The C library's function is never
# inlined, as the program's own timer is under link-time optimisation. (A dump
# option on the workload functions themselves would displace their
# --toggle-collect: callgrind keeps one option per function.)
DUMP_AT = "clock_gettime*"


def valgrind_command(program, out_file, cache_sim=True):
    # Without address randomisation the simulated cache sees the same addresses
    # in every run, so its miss counts repeat too.
    command = ["setarch", "-R"] if shutil.which("setarch") else []
    command += ["valgrind", "--tool=callgrind", "--collect-atstart=no",
                f"--callgrind-out-file={out_file}"]
    # The workload functions never call one another, so each collected event
    # falls within exactly one of them.
    command += [f"--toggle-collect={name}(*" for name in FUNCTIONS.values()]
    command += [f"--dump-before={DUMP_AT}"]
    if cache_sim:
        command += ["--cache-sim=yes"] + CACHES
    return command + [program]


def workload_of(dump):
    """The one workload whose function a dump holds, or None (none, or several)."""
    found = [w for w in workloads.NAMES if workload_function(dump, w)]
    return found[0] if len(found) == 1 else None


def workload_function(dump, workload):
    prefix = FUNCTIONS[workload] + "("
    return [cost for cost in dump.functions.values() if cost.name.startswith(prefix)]


def event_values(dump, values):
    return {event: values[dump.events.index(event)] for event in EVENTS if event in dump.events}


def workload_counts(dumps):
    """Per workload, per event of EVENTS: the count over all its repetitions,
    its function's inclusive cost summed over the run's dumps."""
    for dump in dumps:
        if dump.summary is not None and dump.totals() != dump.summary:
            raise RunError(f"the functions' costs {dump.totals()} do not add up to the "
                           f"summary {dump.summary}")
    counts = {}
    for workload in workloads.NAMES:
        total, events = None, None
        for dump in dumps:
            for cost in workload_function(dump, workload):
                total = total or [0] * len(dump.events)
                callgrind_out.add(total, cost.inclusive)
                events = dump
        if total is None:
            raise RunError(f"no costs for {FUNCTIONS[workload]} in the callgrind output")
        counts[workload] = event_values(events, total)
    return counts


def function_rows(dump):
    """A dump's functions, most instructions of their own first, as saved."""
    rows = []
    for cost in dump.functions.values():
        own, inclusive = event_values(dump, cost.own), event_values(dump, cost.inclusive)
        if own.get("Ir") or inclusive.get("Ir"):
            rows.append({"name": disassembly.named(cost.name, cost.object_path),
                         "object": cost.object, "own": own, "inclusive": inclusive})
    rows.sort(key=lambda row: (-row["own"]["Ir"], row["name"], row["object"]))
    return rows


def function_counts(dumps):
    """Per workload: its functions' costs over all its repetitions, or None
    for every workload when the run's dumps do not each hold one workload."""
    by_workload = {}
    for dump in dumps:
        workload = workload_of(dump)
        if workload is None:
            if any(dump.totals()):
                return None
            continue
        if workload in by_workload:
            return None
        by_workload[workload] = function_rows(dump)
    return by_workload if list(by_workload) == workloads.NAMES else None


def count(program, work_dir, timeout=300.0, cache_sim=True):
    """Runs `program` once under callgrind: (per workload the counts of its
    repetitions, per workload its functions' costs or None, the objects the
    code ran in by name)."""
    out_file = os.path.join(work_dir, "callgrind.out")
    for old in callgrind_out.dump_files(out_file):
        os.remove(old)
    log_path = os.path.join(work_dir, "callgrind.log")
    with open(log_path, "w") as log:
        process = start(valgrind_command(program, out_file, cache_sim), stdout=subprocess.PIPE,
                        stderr=log)
        try:
            lines = read_lines(process.stdout, len(workloads.NAMES), timeout)
        finally:
            # callgrind writes its last out file when the program dies of SIGTERM.
            stop(process, grace=60.0)
            process.stdout.close()
    if len(lines) < len(workloads.NAMES) and unknown_instruction(log_path):
        raise RunError("valgrind does not know an instruction this build uses (as -march=native "
                       f"may bring): {unknown_instruction(log_path)}")
    parse(lines)
    paths = callgrind_out.dump_files(out_file)
    if not paths:
        raise RunError(f"callgrind wrote no {out_file} (see {log_path})")
    dumps = callgrind_out.read_dumps(paths)
    try:
        counts = workload_counts(dumps)
    except RunError as error:
        if not any(any(dump.totals()) for dump in dumps):
            # Nothing was collected: no workload function was ever entered.
            raise RunError(f"{error}; none of the workload functions was entered, as when "
                           "link-time optimisation inlines them into main") from None
        raise
    return Counted(counts, function_counts(dumps), objects_of(dumps))


@dataclass
class Counted:
    """What one callgrind run of a build counted."""
    counts: dict
    functions: dict  # None when the run could not be told apart by workload
    objects: dict  # an object's name as saved -> its path, to read its code back


def objects_of(dumps):
    return {cost.object: cost.object_path for dump in dumps
            for cost in dump.functions.values()}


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
