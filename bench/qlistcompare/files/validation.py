"""What a saved session must hold to be read, whichever version saved it:
each field the figures and reports read is checked, and the first that
fails is named with what to do. A profile's checks (profiles.py) are made
of the same pieces: fields, a fingerprint and a calibration's summary."""

from ..model import fields, values, workloads

# What a session's file says it is; files saved before say nothing.
KIND = "qlistcompare session"
# Files of schema 1 hold no rounds or layouts per run; diff still reads them,
# taking each run as its own round. Files of schema 2 ran the same placements
# in every block. Files of any schema may hold a row's warnings, and their
# calibration's line, as the texts older versions saved in place of the data
# they are worded from; either is read.
READABLE_VERSIONS = (1, 2, 3)


class ResultsError(ValueError):
    """A saved file that cannot be used, naming the first bad field."""


# What to do about a file that fails a check, unless the check says otherwise.
REMAKE = "save it again with compare.py run --json"


def need(condition, where, problem, fix=REMAKE):
    if not condition:
        raise ResultsError(f"{where}: {problem}; {fix}")


def check_fields(record, where, checks):
    """Each present field of `record` passes its check; `checks` maps a field to
    (check, what it must be, whether it must be present)."""
    for name, (check, what, required) in checks.items():
        if name not in record:
            need(not required, f"{where}.{name}", "missing")
            continue
        need(check(record[name]), f"{where}.{name}", f"{record[name]!r} is not {what}")


ENVIRONMENT = "an object of a text per variable"
SCALAR = "a text, a number or null"
SCALARS = "an object of texts, numbers or nulls"
# What a build's record says of it, each printed or compared as it is.
BUILD_WORDS = ("platform", "qt_version", "compiler", "compiler_id", "compiler_version",
               "architecture", "build_type", "flags", "align_code", "align_bytes", "lto",
               "qt_dir", "tree")


def scalar(value):
    return value is None or values.text(value) or isinstance(value, bool) or values.number(value)


def scalars(value):
    return isinstance(value, dict) and all(map(scalar, value.values()))


def environment(value):
    """Whether a saved value is the variables of an environment with their values."""
    return isinstance(value, dict) and all(map(values.text, value.values()))


def toolchain(value):
    return isinstance(value, dict) and values.text(value.get("file")) \
        and value.get("tree") in ("revision", "working tree")


def _check_build(build, where):
    need(isinstance(build, dict), where, "not an object")
    means = build.get("means")
    need(isinstance(means, dict), f"{where}.means", "missing or not an object")
    count = None
    for workload in workloads.NAMES:
        times = means.get(workload)
        need(isinstance(times, list), f"{where}.means.{workload}", "missing")
        need(len(times) >= 2, f"{where}.means.{workload}",
             f"{len(times)} runs; at least 2 are needed")
        need(all(map(fields.TIME, times)), f"{where}.means.{workload}",
             f"holds a time that is not {fields.SECONDS}")
        need(count is None or len(times) == count, f"{where}.means.{workload}",
             f"{len(times)} runs where the first workload has {count}")
        count = len(times)
    pads = build.get("layout_pads")
    if pads is not None:
        need(isinstance(pads, list) and pads and all(values.whole(p) for p in pads),
             f"{where}.layout_pads", "not a list of whole numbers of 0 or more")
    check_fields(build, where, {"label": (values.text, "a text", False),
                                "placements_per_block": (
                                    lambda v: values.whole(v) and v <= MOST_BLOCKS,
                                    f"a whole number up to {MOST_BLOCKS}", False),
                                "environment": (environment, ENVIRONMENT, False),
                                "axes": (values.optional(scalars), SCALARS, False),
                                **{name: (scalar, SCALAR, False) for name in BUILD_WORDS},
                                "toolchain": (values.optional(toolchain),
                                              "null or a toolchain file and its tree", False)})
    runs = build.get("runs")
    if runs is None:
        return
    need(isinstance(runs, dict), f"{where}.runs", "not an object")
    for name in ("round", "layout"):
        column = runs.get(name)
        need(isinstance(column, list) and len(column) == count
             and all(map(values.whole_up_to(values.MOST_RUNS), column)),
             f"{where}.runs.{name}", "not one whole number of 0 or more per run")
    layouts = len(pads) if pads else 1
    need(max(runs["layout"]) < layouts, f"{where}.runs.layout",
         f"names a layout beyond the {layouts} of layout_pads")


SUMMARY_CHECKS = fields.checks(fields.SUMMARY)


def _check_summary(summary, builds, where):
    need(isinstance(summary, list), where, "not a list")
    for number, row in enumerate(summary):
        at = f"{where}[{number}]"
        need(isinstance(row, dict), at, "not an object")
        check_fields(row, at, SUMMARY_CHECKS)
        need(row["build"] in builds, f"{at}.build", f"{row['build']!r} is not among the builds")
        for low, high in (("ci_low", "ci_high"), ("within_low", "within_high")):
            need((row.get(low) is None) == (row.get(high) is None)
                 and (row.get(low) is None or row[low] <= row[high]),
                 f"{at}.{low}", f"not the lower end of an interval with {high}")
        need(row["ci_low"] is None or row["ratio"] is not None, f"{at}.ratio",
             "missing beside an interval")


def _check_instructions(instructions, where):
    need(isinstance(instructions, dict), where, "not an object")
    for key, entry in instructions.items():
        at = f"{where}.{key}"
        need(isinstance(entry, dict), at, "not an object")
        check_fields(entry, at, {"repetitions": (
            values.whole_up_to(values.MOST_RUNS, 1), f"a whole number from 1 to {values.MOST_RUNS}",
            False), "skipped": (values.text, "a text", False)})
        counts = entry.get("counts")
        if counts is None:
            continue
        need(isinstance(counts, dict), f"{at}.counts", "not an object")
        for workload in workloads.NAMES:
            events = counts.get(workload)
            need(isinstance(events, dict) and values.whole(events.get("Ir"), 1)
                 and all(values.whole(v) for v in events.values()),
                 f"{at}.counts.{workload}", "not whole event counts with Ir above 0")
        _check_functions(entry.get("functions"), f"{at}.functions")
        code = entry.get("code", {})
        need(isinstance(code, dict) and all(map(values.texts, code.values())),
             f"{at}.code", "not an object of lists of texts")
        missing = entry.get("code_missing", {})
        need(isinstance(missing, dict) and all(map(values.text, missing.values())),
             f"{at}.code_missing", "not an object of texts")


def _event_counts(events):
    return isinstance(events, dict) and values.whole(events.get("Ir")) \
        and all(values.whole(v) for v in events.values())


def _check_functions(functions, at):
    """Per workload, its functions' own and inclusive counts (absent in older
    files, and where a run could not tell the workloads apart)."""
    if functions is None:
        return
    need(isinstance(functions, dict) and set(functions) == set(workloads.NAMES), at,
         "not an object of the workloads")
    for workload, rows in functions.items():
        need(isinstance(rows, list), f"{at}.{workload}", "not a list")
        for i, row in enumerate(rows):
            need(isinstance(row, dict) and values.text(row.get("name"))
                 and values.text(row.get("object")) and _event_counts(row.get("own"))
                 and _event_counts(row.get("inclusive")), f"{at}.{workload}[{i}]",
                 "not a function's name, object and whole own and inclusive counts")


FINGERPRINT_FIELDS = {
    "cpu_model": (values.optional(values.text), "a text or null", True),
    "cores": (values.optional(lambda v: values.whole(v, 1)), "a whole number or null", True),
    "kernel": (values.optional(values.text), "a text or null", True),
    "c_library": (values.optional(values.text), "a text or null", True),
}


def _bias(value):
    return isinstance(value, dict) and values.text(value.get("workload")) \
        and values.optional(values.number)(value.get("mean_log_ratio"))


def _flag(value):
    return isinstance(value, bool)


# A calibration's one-line summary as data (figures/calibration.py summary).
CALIBRATION_SUMMARY = {
    "calibrated": _flag, "date": values.optional(values.text), "z_rms_worst": values.number,
    "worst": lambda v: isinstance(v, list) and len(v) == 2 and all(map(values.text, v)),
    "z_rms_target": values.number, "z_rms_met": _flag, "holds_median": values.number,
    "holds_target": values.number, "holds_met": _flag, "control": _flag,
    "alarms": values.optional(values.whole), "control_cells": values.whole,
    "allowed": values.optional(values.whole),
    "bias": lambda v: isinstance(v, list) and all(map(_bias, v)),
    "not_computable": values.whole, "held_out": values.whole,
}


# The standard check's figures in a summary (absent in older ones).
STANDARD_CHECK = {
    "passed": _flag, "pooled_h": values.optional(values.number),
    "pooled_p": values.optional(values.number),
    "worst": values.optional(lambda v: isinstance(v, list) and len(v) == 2
                             and all(map(values.text, v))),
    "worst_h": values.optional(values.number), "aa_h": values.optional(values.number),
    "withheld": lambda v: values.number(v) and 0 <= v <= 1, "fails": values.texts,
    "sessions": values.whole,
}


def calibration_summary(value):
    """Whether a saved value is a calibration's summary, whole."""
    check = value.get("check") if isinstance(value, dict) else None
    return isinstance(value, dict) and all(
        name in value and test(value[name]) for name, test in CALIBRATION_SUMMARY.items()) \
        and (check is None or isinstance(check, dict) and all(
            name in check and test(check[name]) for name, test in STANDARD_CHECK.items()))


COVERAGE_CODES = {"why", "path", "side", "differences", "error", "elsewhere", "needed"}


def coverage_codes(value):
    """Whether a saved value says why no profile covered a session, in the
    codes it is worded from and no others."""
    return isinstance(value, dict) and set(value) <= COVERAGE_CODES \
        and values.text(value.get("why")) and all(
            values.optional(values.text)(value.get(k)) for k in ("path", "side", "error")) \
        and isinstance(value.get("differences"), list) \
        and all(map(values.text, value["differences"])) \
        and isinstance(value.get("elsewhere", False), bool) \
        and values.optional(values.whole_up_to(values.MOST_RUNS))(value.get("needed"))


def store_memory(value):
    """Whether a saved value says what the store held of a session's machine."""
    return isinstance(value, dict) and values.optional(values.text)(value.get("store")) \
        and values.whole_up_to(values.MOST_RUNS)(value.get("sessions")) \
        and values.optional(values.whole_up_to(values.MOST_RUNS))(value.get("needed"))


CALIBRATION_FIELDS = {
    "profile": (values.optional(values.text), "a file name or null", True),
    "date": (values.optional(values.text), "a text or null", False),
    "calibrated": (lambda v: isinstance(v, bool), "true or false", True),
    # Older files: the line the report printed of it. Now the words are made
    # from its summary or coverage, and a text is kept only of a profile
    # saved before summaries.
    "text": (values.optional(values.text), "a text or null", False),
    "summary": (values.optional(calibration_summary), "a calibration's summary or null", False),
    "coverage": (values.optional(coverage_codes), "null or why no profile covered it", False),
    "slower_than_floor": (lambda v: isinstance(v, dict) and all(
        k in workloads.NAMES and values.number(x) for k, x in v.items()),
        "an object of a number per workload", False),
    "states": (lambda v: isinstance(v, dict) and all(
        k in workloads.NAMES and values.positive_number(x) for k, x in v.items()),
        "an object of a positive number per workload", False),
    "state_ranges": (lambda v: isinstance(v, dict) and all(
        k in workloads.NAMES and (x is None or state_range(x)) for k, x in v.items()),
        "an object of a range or null per workload", False),
    "covered": (lambda v: isinstance(v, list) and all(k in workloads.NAMES for k in v),
                "a list of workloads", False),
    # What the results store held of the machine: where, how many sessions,
    # and how many more it needed before its spread widened the intervals.
    "store": (values.optional(store_memory), "null or what the store held of the machine",
              False),
}


def state_range(value):
    """Whether a saved value is a range of states: [low, high], both positive."""
    return (isinstance(value, list) and len(value) == 2
            and all(map(values.RATIO, value)) and value[0] <= value[1])


def check_fingerprint(fingerprint, where, fix=REMAKE):
    """A fingerprint's machine part: the fields a machine is known by."""
    need(isinstance(fingerprint, dict), where, "not an object", fix)
    for name, (check, what, required) in FINGERPRINT_FIELDS.items():
        need(name in fingerprint or not required, f"{where}.{name}", "missing", fix)
        need(check(fingerprint.get(name)), f"{where}.{name}",
             f"{fingerprint.get(name)!r} is not {what}", fix)


def _check_machine(doc, path):
    machine = doc.get("machine", {})
    need(isinstance(machine, dict), f"{path}: machine", "not an object")
    check_fields(machine, f"{path}: machine", {"load_average": (
        lambda v: isinstance(v, list) and v and all(map(values.number, v)),
        "a list of numbers", False)})
    # Files saved before the fingerprint was recorded are read without it.
    if "fingerprint" in machine:
        check_fingerprint(machine["fingerprint"], f"{path}: machine.fingerprint")
    if "calibration" in doc:
        calibration = doc["calibration"]
        need(isinstance(calibration, dict), f"{path}: calibration", "not an object")
        check_fields(calibration, f"{path}: calibration", CALIBRATION_FIELDS)
        need(any(calibration.get(name) is not None
                 for name in ("summary", "coverage", "text", "store")),
             f"{path}: calibration", "no summary, coverage, text or store to say what it is")


MOST_BLOCKS = values.MOST_BLOCKS

# The numbers of a session's settings and state that figures and reports
# read; the rest are texts printed as they are.
SETTINGS_CHECKS = {
    "blocks": (lambda v: values.whole(v, 1) and v <= MOST_BLOCKS,
               f"a whole number from 1 to {MOST_BLOCKS}", False),
    "rounds": (values.whole_up_to(values.MOST_RUNS), fields.RUNS, False),
    # Which estimator made the times (texts/estimators.py), by id or, in older
    # files, by its sentence.
    "estimator_id": (values.optional(values.text), "a text or null", False),
    "estimator": (values.optional(values.text), "a text or null", False),
    **{name: (scalar, SCALAR, False) for name in (
        "pinning", "cpu", "warmup", "layouts", "align_bytes", "rounds_planned", "max_seconds",
        "argv0_padding", "stopped_because", "interrupted", "seconds")},
    **{name: (lambda v: isinstance(v, dict), "an object", False)
       for name in ("dropped", "failed_runs")},
    "seed": (values.optional(lambda v: isinstance(v, int) and not isinstance(v, bool)),
             "a whole number or null", False),
}
STATE_CHECKS = {
    "slow_factor": (values.RATIO, fields.RATIO, False),
    "fast_state_factor": (values.RATIO, fields.RATIO, False),
    "slow_share": (lambda v: values.number(v) and 0 <= v <= 1, "a share from 0 to 1", False),
    "other_programs": (values.text, "a text", False),
    "slow_blocks": (lambda v: values.whole(v) and v <= MOST_BLOCKS,
                    f"a whole number up to {MOST_BLOCKS}", False),
}


def validate(doc, path="file"):
    """Raises ResultsError naming the file, the first field that the comparison
    cannot use, and what to do."""
    need(isinstance(doc, dict), path, f"holds a JSON {type(doc).__name__}, not an object")
    kind = doc.get("kind", KIND)
    need(kind == KIND, path, f"a file of the kind {kind!r}, not a saved session",
         "name a file that run --json saved")
    need("schema_version" in doc or not isinstance(doc.get("z_rms"), list), path,
         "calibration figures (calibrate --json), not a saved session",
         "name a file that run --json saved")
    version = doc.get("schema_version")
    need(version in READABLE_VERSIONS, f"{path}: schema_version",
         f"{version!r}; this reads {' and '.join(map(str, READABLE_VERSIONS))}",
         "compare it with the version of compare.py that saved it")
    builds = doc.get("builds")
    need(isinstance(builds, dict) and builds, f"{path}: builds", "missing or empty")
    for key, build in builds.items():
        _check_build(build, f"{path}: builds.{key}")
    reference = doc.get("reference")
    need(isinstance(reference, str) and reference in builds, f"{path}: reference",
         f"{reference!r} is not among the builds")
    _check_summary(doc.get("summary", []), builds, f"{path}: summary")
    _check_instructions(doc.get("instructions", {}), f"{path}: instructions")
    for name in ("settings", "state", "skipped"):
        need(isinstance(doc.get(name, {}), dict), f"{path}: {name}", "not an object")
    check_fields(doc.get("settings", {}), f"{path}: settings",
                 dict(SETTINGS_CHECKS, environment=(environment, ENVIRONMENT, False)))
    check_fields(doc.get("state", {}), f"{path}: state", STATE_CHECKS)
    need(all(map(values.text, doc.get("skipped", {}).values())), f"{path}: skipped",
         "not an object of a text per build")
    _check_machine(doc, path)
    for name in ("date", "commit"):
        need(values.optional(values.text)(doc.get(name)), f"{path}: {name}", "not a text")
    return doc
