"""The results store: every saved session kept whole, with an index of its
rows that a history is read from without opening the documents. An SQLite
file of the user's own by default; a PostgreSQL database (python3-psycopg)
where several machines write to one history. One schema for both, made and
moved on by numbered migrations; every write one transaction; SQL only with
bound parameters; a URL's password never in a message."""

import hashlib
import json
import os
import stat
import time
import urllib.parse

from ..processes import paths
from . import fingerprints, jsonfile, outputs, profiles, results, validation

# The variable that names the store where --store does not.
VARIABLE = "QLISTBENCH_STORE"
SCHEMA_VERSION = 1
# What the store's index calls a session it was not told the command of.
IMPORTED = "session"
# How long a writer waits for another's transaction (SQLite), and for a
# server to answer (PostgreSQL), in seconds.
BUSY_SECONDS = 60
CONNECT_SECONDS = 10
# One migration at a time on a PostgreSQL server: the key of its advisory lock.
MIGRATION_LOCK = 0x716c6973
MASK = "***"

# Migration N takes a store of version N - 1 to N. Types both databases read
# alike: TEXT, INTEGER, DOUBLE PRECISION (PostgreSQL's REAL is single).
MIGRATIONS = {
    1: (
        "CREATE TABLE sessions (hash TEXT PRIMARY KEY, date TEXT, kind TEXT NOT NULL, "
        "machine TEXT, source_commit TEXT, reference TEXT NOT NULL, stored TEXT NOT NULL, "
        "document TEXT NOT NULL)",
        "CREATE INDEX sessions_by_date ON sessions (date, hash)",
        "CREATE TABLE machines (machine TEXT PRIMARY KEY, fingerprint TEXT NOT NULL)",
        "CREATE TABLE session_rows (session TEXT NOT NULL REFERENCES sessions (hash), "
        "position INTEGER NOT NULL, build TEXT NOT NULL, build_commit TEXT, qt_commit TEXT, "
        "reference TEXT NOT NULL, reference_commit TEXT, workload TEXT NOT NULL, "
        "ratio DOUBLE PRECISION, ci_low DOUBLE PRECISION, ci_high DOUBLE PRECISION, "
        "verdict TEXT, state DOUBLE PRECISION, PRIMARY KEY (session, position))",
        "CREATE INDEX session_rows_by_build ON session_rows (build, workload)",
    ),
}

ROW_COLUMNS = ("build", "build_commit", "qt_commit", "reference", "reference_commit",
               "workload", "ratio", "ci_low", "ci_high", "verdict", "state")
ROW_KEYS = ("session", "date", "machine", "kind") + ROW_COLUMNS


class StoreError(Exception):
    """A store that cannot be opened, read or written, in one line that
    never holds a password."""


def default_path():
    return os.path.join(profiles.data_home(), "qlistcompare", "results.sqlite")


def is_postgresql(url):
    return url.startswith(("postgresql://", "postgres://"))


def secrets_of(url):
    """The passwords a URL holds (in its user part or its query), in every
    spelling a message might quote them."""
    authority = url.partition("://")[2].partition("/")[0].partition("?")[0]
    found = [authority.rpartition("@")[0].partition(":")[2]] if "@" in authority else []
    query = url.partition("?")[2]
    found += [value for name, value in urllib.parse.parse_qsl(query) if name == "password"]
    found += [part.partition("=")[2] for part in query.split("&")
              if part.partition("=")[0] == "password"]
    found += [urllib.parse.unquote(s) for s in found]
    found += [urllib.parse.quote(s, safe="") for s in found]
    return sorted({s for s in found if s}, key=len, reverse=True)


def masked(text):
    """A URL (or a text quoting one) as messages show it: the password of
    each PostgreSQL URL in it, if any, as ***."""
    secrets = [s for word in text.split() if is_postgresql(word) for s in secrets_of(word)]
    return scrubbed(text, secrets)


def scrubbed(text, secrets):
    for secret in secrets:
        text = text.replace(secret, MASK)
    return text


def one_line(text):
    return "; ".join(line.strip() for line in str(text).splitlines() if line.strip())


def canonical(doc):
    """The document's canonical JSON text (sorted keys, ASCII, no spaces), as
    its saved file reads back: the same session hashes alike from memory and
    from its file."""
    found = json.loads(results.text_of(doc))
    return json.dumps(found, sort_keys=True, separators=(",", ":"), allow_nan=False)


def content_hash(text):
    return hashlib.sha256(text.encode("ascii")).hexdigest()


def open_store(url=None):
    """The store at `url`: None means $QLISTBENCH_STORE if set, else the
    default SQLite file (made on first use); postgresql:// or postgres://
    a PostgreSQL database; sqlite:PATH or a plain path an SQLite file.
    StoreError when it cannot be opened or is not one this version reads."""
    url = url or os.environ.get(VARIABLE) or None
    if url is None:
        return Store(SQLite(default_path(), make_folder=True))
    if is_postgresql(url):
        return Store(PostgreSQL(url))
    path = url[len("sqlite:"):] if url.startswith("sqlite:") else url
    if not path:
        raise StoreError("sqlite: names no file")
    return Store(SQLite(os.path.abspath(os.path.expanduser(path))))


def sqlite_refused(path):
    """Why the SQLite file at `path` may not be used, or None: it and its
    folder must be this user's and writable by no one else, reached through
    no other user's link; otherwise another user could rewrite the history
    or swap the file."""
    folder = os.path.dirname(path)
    foreign = outputs.foreign_link(path)
    if foreign:
        return f"{foreign} is a link of another user's, which is not followed"
    if not os.path.isdir(folder):
        return f"no folder {folder}"
    if not paths.owned_alone(os.path.realpath(folder), stat.S_ISDIR, 0o022):
        return f"its folder {folder} is not a folder of this user's that no one else may write in"
    if os.path.lexists(path) and not paths.owned_alone(path, stat.S_ISREG, 0o022):
        return "not a file of this user's that no one else may write (a link is not followed)"
    return None


class SQLite:
    """The store's SQLite file: WAL, so that readers never wait, and every
    write a BEGIN IMMEDIATE transaction that waits for another's."""

    placeholder = "?"
    begin = "BEGIN IMMEDIATE"

    def __init__(self, path, make_folder=False):
        import sqlite3

        self.errors = (sqlite3.Error,)
        self.where = paths.shown(path)
        self.secrets = []
        if make_folder:
            try:
                os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
            except OSError as error:
                raise StoreError(f"{self.where}: {error.strerror or error}") from None
        refused = sqlite_refused(path)
        if refused:
            raise StoreError(f"{self.where}: {refused}; the store is not used")
        try:
            # Private from the start: the documents hold the environment of builds.
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW, 0o600))
            self.connection = sqlite3.connect(path, timeout=BUSY_SECONDS, isolation_level=None)
            self.connection.execute("PRAGMA journal_mode=WAL")
            self.connection.execute("PRAGMA foreign_keys=ON")
        except OSError as error:
            raise StoreError(f"{self.where}: {error.strerror or error}") from None
        except sqlite3.Error as error:
            raise StoreError(f"{self.where}: {error}") from None

    def tables(self):
        return {name for (name,) in self.connection.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table'")}

    def lock_for_migration(self):
        """BEGIN IMMEDIATE holds the file's write lock already."""


class PostgreSQL:
    """A PostgreSQL database through psycopg 3, each write a transaction;
    two sessions of the same content racing are told apart by the primary key."""

    placeholder = "%s"
    begin = "BEGIN"

    def __init__(self, url):
        self.secrets = secrets_of(url)
        self.where = masked(url)
        try:
            import psycopg
        except ImportError:
            raise StoreError(f"{self.where}: PostgreSQL is reached through psycopg 3, which is "
                             "not installed (Debian: python3-psycopg)") from None
        self.errors = (psycopg.Error,)
        try:
            self.connection = psycopg.connect(url, autocommit=True,
                                              connect_timeout=CONNECT_SECONDS,
                                              application_name="qlistcompare")
        except psycopg.Error as error:
            raise StoreError(f"{self.where}: {scrubbed(one_line(error), self.secrets)}") from None

    def tables(self):
        return {name for (name,) in self.connection.execute(
            "SELECT table_name FROM information_schema.tables "
            "WHERE table_schema = current_schema()").fetchall()}

    def lock_for_migration(self):
        self.connection.execute(f"SELECT pg_advisory_xact_lock({MIGRATION_LOCK})")


def build_commit(doc, key):
    """The full commit of the code a build is of: its revision's where it was
    built at one, else the session's own (the mark of uncommitted changes left
    in the document); None when neither is known."""
    axes = (doc["builds"].get(key) or {}).get("axes") or {}
    found = axes.get("commit") if isinstance(axes.get("commit"), str) else None
    if not found and isinstance(doc.get("commit"), str):
        found = doc["commit"].split(" ", 1)[0]
    return found or None


def qt_commit(doc, key):
    """For a build against Qt from a git checkout, that revision's commit."""
    source = (doc["builds"].get(key) or {}).get("qt_source")
    found = source.get("commit") if isinstance(source, dict) else None
    return found if isinstance(found, str) and found else None


def number(value):
    return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) \
        else None


def index_rows(doc):
    """The index's rows of a session: one per summary row but the
    reference's own, in the document's order."""
    reference = doc["reference"]
    states = (doc.get("calibration") or {}).get("states") or {}
    found = []
    for position, row in enumerate(doc.get("summary") or []):
        if row["build"] == reference:
            continue
        state = number(row.get("above_quiet"))
        if state is None and isinstance(states, dict):
            state = number(states.get(row["workload"]))
        found.append({"build": row["build"], "build_commit": build_commit(doc, row["build"]),
                      "qt_commit": qt_commit(doc, row["build"]), "reference": reference,
                      "reference_commit": build_commit(doc, reference),
                      "workload": row["workload"], "ratio": number(row.get("ratio")),
                      "ci_low": number(row.get("ci_low")), "ci_high": number(row.get("ci_high")),
                      "verdict": row.get("verdict"), "state": state, "position": position})
    return found


def machine_of(doc):
    """(the machine's short hash, its fingerprint), or (None, None)."""
    part = (doc.get("machine") or {}).get("fingerprint")
    return (fingerprints.machine_id(part), part) if isinstance(part, dict) else (None, None)


class Store:
    """An open store; usable as a context manager, closed at its end."""

    def __init__(self, backend):
        self.backend = backend
        self.where = backend.where
        self.connection = backend.connection
        try:
            self.migrate()
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def close(self):
        try:
            self.connection.close()
        except self.backend.errors:
            pass

    def failed(self, error):
        """StoreError of a database's error, in one line, without a password."""
        return StoreError(f"{self.where}: {scrubbed(one_line(error), self.backend.secrets)}")

    def sql(self, text):
        return text.replace("?", self.backend.placeholder)

    def execute(self, text, parameters=()):
        return self.connection.execute(self.sql(text), parameters)

    def transaction(self, work):
        """`work()` in one transaction: all of it kept, or none."""
        try:
            self.connection.execute(self.backend.begin)
            try:
                found = work()
            except BaseException:
                self.connection.execute("ROLLBACK")
                raise
            self.connection.execute("COMMIT")
            return found
        except self.backend.errors as error:
            raise self.failed(error) from None

    def version(self):
        if "store_version" not in self.backend.tables():
            return None
        (found,) = self.execute("SELECT MAX(version) FROM store_version").fetchone()
        return found or 0

    def migrate(self):
        """The store taken to SCHEMA_VERSION by the migrations it lacks, in
        one transaction; StoreError for a store of a newer version, or a
        database that holds tables of something else."""
        def work():
            self.backend.lock_for_migration()
            found = self.version()
            if found is None:
                others = self.backend.tables()
                if others and isinstance(self.backend, SQLite):
                    raise StoreError(f"{self.where}: a database of something else (tables "
                                     f"{', '.join(sorted(others))}), not a results store; "
                                     "name another file")
                self.execute("CREATE TABLE store_version (version INTEGER NOT NULL)")
                found = 0
            if found > SCHEMA_VERSION:
                raise StoreError(f"{self.where}: a store of schema version {found}, made by a "
                                 f"newer compare.py; this one reads up to {SCHEMA_VERSION}")
            for step in range(found + 1, SCHEMA_VERSION + 1):
                for statement in MIGRATIONS[step]:
                    self.execute(statement)
                self.execute("INSERT INTO store_version (version) VALUES (?)", (step,))

        self.transaction(work)

    def add(self, doc, kind=None):
        """Keeps one saved session whole and its index rows, in one
        transaction; False when the store holds it already (same content).
        `kind`: the command that made it (None: an imported file).
        StoreError for a document that is not a session, or a failed write."""
        try:
            validation.validate(doc, "the session")
            text = canonical(doc)
        except (validation.ResultsError, ValueError, TypeError) as error:
            raise StoreError(f"not kept in {self.where}: {error}") from None
        digest = content_hash(text)
        doc = json.loads(text)
        machine, fingerprint = machine_of(doc)
        rows = index_rows(doc)

        def work():
            added = self.execute(
                "INSERT INTO sessions (hash, date, kind, machine, source_commit, reference, "
                "stored, document) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (hash) DO NOTHING",
                (digest, doc.get("date"), kind or IMPORTED, machine, doc.get("commit"),
                 doc["reference"], time.strftime("%Y-%m-%dT%H:%M:%S%z"), text)).rowcount
            if not added:
                return False
            if machine:
                self.execute("INSERT INTO machines (machine, fingerprint) VALUES (?, ?) "
                             "ON CONFLICT (machine) DO NOTHING",
                             (machine, json.dumps(fingerprint, sort_keys=True)))
            columns = ("session", "position") + ROW_COLUMNS
            cursor = self.connection.cursor()
            cursor.executemany(self.sql(
                f"INSERT INTO session_rows ({', '.join(columns)}) VALUES "
                f"({', '.join('?' for _ in columns)})"),
                [(digest, row["position"], *(row[c] for c in ROW_COLUMNS)) for row in rows])
            return True

        return self.transaction(work)

    def rows(self, machine=None, build=None, reference=None, workload=None):
        """The index's rows, each a dict of ROW_KEYS, by date then session:
        of one machine, build, reference or workload where given."""
        wanted = {"s.machine": machine, "r.build": build, "r.reference": reference,
                  "r.workload": workload}
        where = [f"{column} = ?" for column, value in wanted.items() if value is not None]
        query = ("SELECT s.hash, s.date, s.machine, s.kind, "
                 + ", ".join(f"r.{c}" for c in ROW_COLUMNS)
                 + " FROM session_rows r JOIN sessions s ON s.hash = r.session"
                 + (" WHERE " + " AND ".join(where) if where else "")
                 + " ORDER BY s.date, s.hash, r.position")
        try:
            found = self.execute(query, [v for v in wanted.values() if v is not None]).fetchall()
        except self.backend.errors as error:
            raise self.failed(error) from None
        return [dict(zip(ROW_KEYS, row)) for row in found]

    def sessions(self):
        """One dict per stored session (hash, date, kind, machine, reference,
        commit), by date then hash: read from the index alone."""
        try:
            found = self.execute("SELECT hash, date, kind, machine, reference, source_commit "
                                 "FROM sessions ORDER BY date, hash").fetchall()
        except self.backend.errors as error:
            raise self.failed(error) from None
        return [dict(zip(("session", "date", "kind", "machine", "reference", "commit"), row))
                for row in found]

    def documents(self, hashes=None):
        """(hash, document) of each stored session (or of those `hashes`), by
        date then hash; each read back as a saved file is, and checked against
        its hash: StoreError at the first that fails."""
        wanted = [s["session"] for s in self.sessions()] if hashes is None else list(hashes)
        for digest in wanted:
            try:
                found = self.execute("SELECT document FROM sessions WHERE hash = ?",
                                     (digest,)).fetchone()
            except self.backend.errors as error:
                raise self.failed(error) from None
            if found is None:
                raise StoreError(f"{self.where}: holds no session {digest}")
            yield digest, self.read_back(digest, found[0])

    def read_back(self, digest, text):
        where = f"{self.where}: session {str(digest)[:12]}"
        if not isinstance(text, str) or len(text) > jsonfile.MAX_BYTES:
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

    def machines(self):
        """{short hash: fingerprint} of the machines the sessions ran on."""
        try:
            found = self.execute("SELECT machine, fingerprint FROM machines").fetchall()
        except self.backend.errors as error:
            raise self.failed(error) from None
        out = {}
        for machine, text in found:
            try:
                fingerprint = json.loads(text)
                validation.check_fingerprint(fingerprint, f"{self.where}: machine {machine}")
            except (ValueError, RecursionError) as error:
                raise StoreError(f"{self.where}: machine {machine}: {error}") from None
            out[machine] = fingerprint
        return out
