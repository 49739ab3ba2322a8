"""What two saved files say produced their figures, side by side: the commit,
the alignment, the environment and each common build's compiler, flags, Qt
and toolchain; the fields in which they differ, as data
(texts/diff_report.py words them)."""

# Of a session: (field, its name in a report, where it is read).
SESSION_FIELDS = (
    ("commit", "commit", lambda doc: doc.get("commit")),
    ("align", "--align", lambda doc: (doc.get("settings") or {}).get("align_bytes")),
    ("environment", "environment", lambda doc: (doc.get("settings") or {}).get("environment")),
)


def _compiler(build):
    found = [str(build[k]) for k in ("compiler_id", "compiler_version") if build.get(k)]
    return " ".join(found) or None


def _toolchain(build):
    """The file and whose tree it is from; "" where the build takes none, None
    where its file does not say."""
    if "toolchain" not in build:
        return None
    toolchain = build["toolchain"]
    return f"{toolchain['file']} ({toolchain['tree']})" if toolchain else ""


def _qt_source(build):
    """A Qt built from source: its source, version, tree and each patch's hash."""
    qt = build.get("qt_source")
    if not qt:
        return None
    text = f"{qt.get('source')}{'@' + qt['revision'] if qt.get('revision') else ''} " \
        f"Qt {qt.get('version')} {qt.get('tree')}"
    for patch in qt.get("patches") or []:
        text += f" + {patch.get('name')} sha256:{str(patch.get('sha256'))[:16]}"
    return text


# Of each build both files hold.
BUILD_FIELDS = (
    ("compiler", "compiler", _compiler),
    ("flags", "flags", lambda b: b.get("flags")),
    ("qt_version", "Qt", lambda b: b.get("qt_version")),
    ("build_type", "build type", lambda b: b.get("build_type")),
    ("lto", "LTO", lambda b: b.get("lto")),
    ("align_code", "code alignment", lambda b: b.get("align_code")),
    ("align_bytes", "alignment", lambda b: b.get("align_bytes")),
    ("toolchain", "toolchain", _toolchain),
    ("qt_source", "Qt source", _qt_source),
    ("commit", "source commit", lambda b: (b.get("axes") or {}).get("commit")),
    ("environment", "environment", lambda b: b.get("environment")),
    ("qt_dir", "Qt found", lambda b: b.get("qt_dir")),
    ("tree", "source files", lambda b: b.get("tree")),
)

# Fields only files of this version record: where neither file has one, the
# diff says nothing of provenance, as it did before they were recorded.
NEW_BUILD_FIELDS = ("environment", "toolchain", "qt_dir", "tree")


def recorded(doc):
    """Whether a saved file records its environment, as files of this version do."""
    return "environment" in (doc.get("settings") or {}) or any(
        isinstance(b, dict) and any(k in b for k in NEW_BUILD_FIELDS)
        for b in doc["builds"].values())


def records_sources(before, after):
    """Whether both files record the Qt found and the source files each build
    was compiled from."""
    return all(isinstance(b, dict) and "tree" in b for doc in (before, after)
               for b in doc["builds"].values())


def differences(before, after):
    """[(None for the session or a build's key, field, report name, before's
    value, after's value)] of every field that differs; a value is None where
    its file does not record it. A build's alignment and environment are named
    only where the session's do not already say it."""
    found = []
    session = {}
    for field, name, read in SESSION_FIELDS:
        old, new = read(before), read(after)
        session[field] = (old, new)
        if old != new:
            found.append((None, field, name, old, new))
    for key in [k for k in after["builds"] if k in before["builds"]]:
        old_build, new_build = before["builds"][key], after["builds"][key]
        for field, name, read in BUILD_FIELDS:
            old, new = read(old_build), read(new_build)
            if old == new or said(field, old, new, session):
                continue
            found.append((key, field, name, old, new))
    return found


def said(field, old, new, session):
    """Whether the session's difference already names a build's."""
    if field == "align_bytes":
        return session["align"][0] != session["align"][1]
    if field == "environment":
        return (old, new) == session["environment"]
    return False


def environment_changes(old, new):
    """[(variable, before's value or None where unset, after's)] of two recorded
    environments that differ."""
    old, new = old or {}, new or {}
    return [(name, old.get(name), new.get(name)) for name in sorted(set(old) | set(new))
            if old.get(name) != new.get(name)]
