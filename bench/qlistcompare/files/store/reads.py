"""What is read from the store, checked before use: another writer, or an
editor of the file, may have put anything in any column. A value of the
wrong type is a damaged store, refused in one line; the documents are
checked against their hashes as a saved file is checked."""

import json
import re

from ...model import dates
from .. import jsonfile, validation
from .errors import StoreError
from .index import content_hash

TEXT, OPTIONAL_TEXT, OPTIONAL_NUMBER = "text", "text or nothing", "a number or nothing"
# A session's name: a sha256 in hex, as a file name is made of it.
HASH = "a content hash"
SESSION_COLUMNS = (("session", HASH), ("date", OPTIONAL_TEXT), ("kind", TEXT),
                   ("machine", OPTIONAL_TEXT), ("reference", TEXT), ("commit", OPTIONAL_TEXT))
ROW_TYPES = {"build": TEXT, "build_commit": OPTIONAL_TEXT, "qt_commit": OPTIONAL_TEXT,
             "reference": TEXT, "reference_commit": OPTIONAL_TEXT, "workload": TEXT,
             "ratio": OPTIONAL_NUMBER, "ci_low": OPTIONAL_NUMBER, "ci_high": OPTIONAL_NUMBER,
             "verdict": OPTIONAL_TEXT, "state": OPTIONAL_NUMBER}
# A row of the index as rows() reads it: its session's columns, then its own.
ROW_READ = (("session", HASH), ("date", OPTIONAL_TEXT), ("machine", OPTIONAL_TEXT),
            ("kind", TEXT), ("position", OPTIONAL_NUMBER)) + tuple(ROW_TYPES.items())


def fits(value, kind):
    if kind == HASH:
        return isinstance(value, str) and re.fullmatch(r"[0-9a-f]{64}", value) is not None
    if value is None:
        return kind != TEXT
    if kind == OPTIONAL_NUMBER:
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    return isinstance(value, str)


def typed(where, names, values):
    """{name: value} of one row read, each of its (name, kind); StoreError
    naming the first that is not of its kind. Numbers as floats."""
    out = {}
    for (name, kind), value in zip(names, values):
        if not fits(value, kind):
            raise StoreError(f"{where}: damaged: {name} holds {ascii(value)[:40]}, not {kind}; "
                             "the store is not used")
        out[name] = float(value) if kind == OPTIONAL_NUMBER and value is not None else value
    return out


def by_instant(found):
    """Rows (each with its date and session) in the order their sessions
    ran: by the instant each date names, whatever its UTC offset."""
    return sorted(found, key=lambda r: dates.order(r["date"], r["session"],
                                                   r.get("position", 0)))


def document(where, digest, text):
    """A stored document read back as a saved file is, checked against the
    hash that names it."""
    where = f"{where}: session {str(digest)[:12]}"
    if not isinstance(text, str) or not text.isascii() or len(text) > jsonfile.MAX_BYTES:
        raise StoreError(f"{where}: not a document this store keeps")
    if content_hash(text) != digest:
        raise StoreError(f"{where}: its document is not the one its hash names; the store "
                         "was changed outside this tool")
    try:
        doc = json.loads(text)
        if jsonfile.depth(doc) > jsonfile.MAX_DEPTH:
            raise validation.ResultsError(f"{where}: nested too deeply to be a session")
        return validation.validate(doc, where)
    except (ValueError, RecursionError) as error:
        raise StoreError(str(error) if str(error).startswith(where)
                         else f"{where}: {error}") from None


def fingerprint(where, machine, text):
    where = f"{where}: machine {ascii(machine)[:20]}"
    try:
        if not isinstance(machine, str) or not isinstance(text, str):
            raise ValueError("damaged: not text")
        found = json.loads(text)
        validation.check_fingerprint(found, where)
    except (ValueError, RecursionError) as error:
        raise StoreError(str(error) if str(error).startswith(where)
                         else f"{where}: {error}") from None
    return found
