"""The JSON Schemas of the files the tool saves: a session (`run --json`), a
diff (`diff --json`) and a machine's profile (`calibrate`). Each row's fields
come from the field table (model/fields.py), each profile cell's from the
profile's own table, so that a schema says what the reading code checks:
the JSON type, whether null is taken, whether a row must have it, and what
a value must be, units included. Ranges are in the descriptions; the
reading code holds them."""

from ..model import fields, values, workloads
from . import diffs, profiles, validation

DIALECT = "https://json-schema.org/draft/2020-12/schema"
TYPES = {float: "number", int: "integer", str: "string", list: "array"}
# What a profile cell's figure is in, where its description does not say
# (a row's field says its own).
CELL_UNITS = {"floor": "seconds", "quiet": "seconds"}


def takes_null(check):
    try:
        return bool(check(None))
    except (TypeError, ValueError, AttributeError):
        return False


def typed(json_type, nullable):
    return {"type": [json_type, "null"] if nullable else json_type}


def field_schema(field):
    found = typed(TYPES[field.type], takes_null(field.check))
    found["description"] = field.what + (f" ({field.unit})" if field.unit else "")
    if field.name == "workload":
        found["enum"] = list(workloads.NAMES)
    if field.type is list:
        found["items"] = ITEMS[field.check]
    return found


# The items of a list, by the check of its field.
ITEMS = {
    values.texts: {"type": "string"},
    values.warnings: {"anyOf": [
        {"type": "string", "description": "older files: the warning's text"},
        {"type": "object", "required": ["name"],
         "description": "the warning's name and the figures its text is worded from",
         "properties": {"name": {"type": "string"}},
         "additionalProperties": {"type": ["number", "null"]}}]},
}


def row_schema(table):
    return {"type": "object",
            "properties": {f.name: field_schema(f) for f in table},
            "required": [f.name for f in table if f.required]}


def session_schema():
    """Of a session as `run --json` saves it, of every version this reads."""
    return {
        "$schema": DIALECT,
        "title": "qlistcompare session",
        "description": "One timed session: its builds' runs (means in seconds, one per run "
                       "and workload), their summary rows, and how the session ran. Times in "
                       "seconds; the CSV and Markdown exports show microseconds.",
        "type": "object",
        "required": ["schema_version", "reference", "builds"],
        "properties": {
            "kind": {"const": validation.KIND},
            "schema_version": {"enum": list(validation.READABLE_VERSIONS)},
            "date": typed("string", True),
            "commit": typed("string", True),
            "reference": {"type": "string", "description": "the key of the build the ratios "
                                                           "are taken against"},
            "machine": {"type": "object"},
            "settings": {"type": "object"},
            "state": {"type": "object"},
            "builds": {"type": "object", "minProperties": 1, "additionalProperties": {
                "type": "object",
                "properties": {
                    "label": {"type": "string"},
                    "means": {"type": "object", "description": "per workload, each run's "
                              "mean time of one repetition (seconds)",
                              "additionalProperties": {"type": "array",
                                                       "items": {"type": "number"}}},
                    "layout_pads": {"type": "array", "items": {"type": "integer"}},
                    "placements_per_block": typed("integer", True),
                }}},
            "summary": {"type": "array", "items": row_schema(fields.SUMMARY)},
            "instructions": {"type": "object"},
            "skipped": {"type": "object", "additionalProperties": {"type": "string"}},
            "calibration": {"type": "object"},
        },
    }


def diff_schema():
    """Of a diff as `diff --json` saves it."""
    side = {"type": "object", "required": ["path", "reference"],
            "properties": {"path": {"type": "string"}, "date": typed("string", True),
                           "commit": typed("string", True), "reference": {"type": "string"}}}
    return {
        "$schema": DIALECT,
        "title": "qlistcompare diff",
        "description": "Two saved sessions compared, AFTER over BEFORE: per workload and "
                       "build, the change of its ratio to the reference or of its time, with "
                       "its interval and verdict. Times in seconds.",
        "type": "object",
        "required": ["kind", "schema_version", "before", "after", "rows"],
        "properties": {
            "kind": {"const": diffs.KIND},
            "schema_version": {"const": diffs.SCHEMA_VERSION},
            "before": side, "after": side,
            "calibrated": {"type": "boolean"},
            "labels": {"type": "object", "additionalProperties": {"type": "string"}},
            "rows": {"type": "array", "items": row_schema(fields.DIFF)},
            "only_before": {"type": "array", "items": {"type": "string"}},
            "only_after": {"type": "array", "items": {"type": "string"}},
        },
    }


# A profile cell's fields: their JSON types (the checks say the rest).
CELL_TYPES = {"ratio_tau2": ("number", True), "ratio_df": ("number", True),
              "log_tau2": ("number", True),
              "block_var": ("number", True), "floor": ("number", False),
              "sessions": ("integer", False), "quiet": ("number", True),
              "states": ("array", True)}


def cell_schema():
    properties = {}
    for name, (check, what, _) in profiles.CELL_FIELDS.items():
        json_type, nullable = CELL_TYPES[name]
        unit = CELL_UNITS.get(name)
        properties[name] = dict(typed(json_type, nullable),
                                description=what + (f" ({unit})" if unit else ""))
    properties["states"]["items"] = {"type": "number"}
    return {"type": "object", "properties": properties,
            "required": [n for n, (_, _, required) in profiles.CELL_FIELDS.items() if required]}


def profile_schema():
    """Of a machine's profile as `calibrate` writes it."""
    return {
        "$schema": DIALECT,
        "title": "qlistcompare calibration profile",
        "description": "What calibrate learnt of a machine: per build (the A/A control as "
                       "\"A/A\") and workload, how far its ratio and its time moved between "
                       "sessions, its usual and quiet times (seconds), and for the "
                       "reference the range of states its sessions ran in.",
        "type": "object",
        "required": ["kind", "schema_version", "date", "sessions", "calibrated", "text",
                     "fingerprint", "builds"],
        "properties": {
            "kind": {"const": profiles.KIND},
            "schema_version": {"const": profiles.SCHEMA_VERSION},
            "date": {"type": "string"},
            "sessions": {"type": "integer", "minimum": 1},
            "calibrated": {"type": "boolean"},
            "text": {"type": "string"},
            "summary": {"type": "object"},
            "reference": {"type": "string"},
            "files": {"type": "array", "items": {"type": "string"}},
            "fingerprint": {"type": "object", "required": ["machine"]},
            "builds": {"type": "object", "additionalProperties": {
                "type": "object", "propertyNames": {"enum": list(workloads.NAMES)},
                "additionalProperties": cell_schema()}},
        },
    }


# The schemas as docs/schema holds them: file name -> schema.
SCHEMAS = {"session.schema.json": session_schema, "diff.schema.json": diff_schema,
           "profile.schema.json": profile_schema}
