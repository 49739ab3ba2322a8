"""The results store: every saved session kept whole, with an index of its
rows that a history is read from without opening the documents. An SQLite
file of the user's own by default; a PostgreSQL database (python3-psycopg)
where several machines write to one history. One schema for both, made and
moved on by numbered migrations; every write one transaction; SQL only with
bound parameters; a URL's password never in a message. A store is opened
for reading or for writing: a reader never writes and never waits long."""

import json
import os
import sys
import time

from .. import profiles, validation
from . import backends, reads, schema
from .backends import BUSY_SECONDS, sqlite_refused  # noqa: F401
from .conninfo import MASK, is_postgresql  # noqa: F401
from .errors import StoreError, one_line, scrubbed
from .index import ROW_COLUMNS, canonical, content_hash, index_rows, machine_of  # noqa: F401
from .schema import MIGRATIONS, SCHEMA_VERSION  # noqa: F401

# The variable that names the store where --store does not.
VARIABLE = "QLISTBENCH_STORE"
# What the store's index calls a session it was not told the command of.
IMPORTED = "session"
ROW_KEYS = ("session", "date", "machine", "kind") + ROW_COLUMNS


def default_path():
    return os.path.join(profiles.data_home(), "qlistcompare", "results.sqlite")


def chosen(url=None):
    """The store `url` names: --store's value wins, then $QLISTBENCH_STORE,
    then the default file."""
    return url or os.environ.get(VARIABLE) or None


def sqlite_file(url=None):
    """The SQLite file the store `url` (as open_store takes it) is, made
    absolute; None for a PostgreSQL store."""
    url = chosen(url)
    if url is None:
        return default_path()
    if is_postgresql(url):
        return None
    path = url[len("sqlite:"):] if url.startswith("sqlite:") else url
    return os.path.abspath(os.path.expanduser(path)) if path else None


def masked(url):
    """A store's URL as messages show it: a PostgreSQL one rebuilt from what
    libpq reads of it, its password as ***; a path as it is."""
    if not is_postgresql(url):
        return url
    from . import conninfo

    try:
        return conninfo.shown(url)
    except StoreError:
        return "a PostgreSQL URL (not shown)"


def readable_url(url):
    """StoreError, quoting none of it, for a PostgreSQL URL libpq cannot
    read or would read otherwise than meant; nothing where psycopg, which
    reads it, is missing: opening the store says so."""
    from . import conninfo

    try:
        import psycopg  # noqa: F401
    except ImportError:
        return
    conninfo.parameters(url)


def secrets_of(url=None):
    """The spellings of the password the store `url` names, to keep out of
    a message; [] where it holds none."""
    from . import conninfo

    url = chosen(url)
    return conninfo.secrets(url) if is_postgresql(url) else []


def stderr(text):
    print(text, file=sys.stderr, flush=True)


def open_store(url=None, write=True, notice=stderr):
    """The store at `url`: None means $QLISTBENCH_STORE if set, else the
    default SQLite file (made on a writer's first use); postgresql:// or
    postgres:// a PostgreSQL database; sqlite:PATH or a plain path an SQLite
    file. `write`: whether anything is to be written; a reader's store is
    never changed, migrated or waited on. `notice` is told of a wait.
    StoreError when it cannot be opened or is not one this version reads."""
    url = chosen(url)
    if url is not None and is_postgresql(url):
        return Store(backends.PostgreSQL(url, write, notice), write)
    path = sqlite_file(url)
    if not path:
        raise StoreError("sqlite: names no file")
    return Store(backends.SQLite(path, write, notice, make_folder=url is None), write)


class Store:
    """An open store; usable as a context manager, closed at its end."""

    def __init__(self, backend, write=True):
        self.backend = backend
        self.where = backend.where
        self.connection = backend.connection
        self.write = write
        try:
            self.held = self.guarded(self.opened)
        except BaseException:
            self.close()
            raise

    def opened(self):
        if self.write:
            schema.made_current(self)
            return True
        return schema.readable(self)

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

    def guarded(self, work):
        try:
            return work()
        except self.backend.errors as error:
            raise self.failed(error) from None

    def sql(self, text):
        return text.replace("?", self.backend.placeholder)

    def execute(self, text, parameters=()):
        return self.connection.execute(self.sql(text), parameters)

    def read(self, text, parameters=()):
        """All rows a query gives; a database's error as StoreError."""
        return self.guarded(lambda: self.execute(text, parameters).fetchall())

    def transaction(self, work):
        """`work()` in one transaction: all of it kept, or none."""
        def whole():
            self.backend.begin()
            try:
                found = work()
            except BaseException:
                self.connection.execute("ROLLBACK")
                raise
            self.connection.execute("COMMIT")
            return found

        return self.guarded(whole)

    def version(self):
        return schema.version(self)

    def add(self, doc, kind=None):
        """Keeps one saved session whole and its index rows, in one
        transaction; False when the store holds it already (same content).
        `kind`: the command that made it (None: an imported file).
        StoreError for a document that is not a session, or a failed write."""
        if not self.write:
            raise StoreError(f"{self.where}: opened for reading; not written")
        try:
            validation.validate(doc, "the session")
            text = canonical(doc)
        except (validation.ResultsError, ValueError, TypeError) as error:
            raise StoreError(f"not kept in {self.where}: {error}") from None
        digest = content_hash(text)
        doc = json.loads(text)
        return self.transaction(lambda: self.inserted(digest, text, doc, kind or IMPORTED))

    def inserted(self, digest, text, doc, kind):
        machine, fingerprint = machine_of(doc)
        added = self.execute(
            "INSERT INTO sessions (hash, date, kind, machine, source_commit, reference, "
            "stored, document) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (hash) DO NOTHING",
            (digest, doc.get("date"), kind, machine, doc.get("commit"), doc["reference"],
             time.strftime("%Y-%m-%dT%H:%M:%S%z"), text)).rowcount
        if not added:
            return False
        if machine:
            self.execute("INSERT INTO machines (machine, fingerprint) VALUES (?, ?) "
                         "ON CONFLICT (machine) DO NOTHING",
                         (machine, json.dumps(fingerprint, sort_keys=True)))
        columns = ("session", "position") + ROW_COLUMNS
        statement = (f"INSERT INTO session_rows ({', '.join(columns)}) VALUES "
                     f"({', '.join('?' for _ in columns)})")
        # A row at a time: psycopg's batch of them, failing, leaves a warning of its own.
        for row in index_rows(doc):
            self.execute(statement, (digest, row["position"], *(row[c] for c in ROW_COLUMNS)))
        return True

    def rows(self, machine=None, build=None, reference=None, workload=None):
        """The index's rows, each a dict of ROW_KEYS, in the order their
        sessions ran (reads.by_instant): of one machine, build, reference or
        workload where given."""
        if not self.held:
            return []
        wanted = {"s.machine": machine, "r.build": build, "r.reference": reference,
                  "r.workload": workload}
        where = [f"{column} = ?" for column, value in wanted.items() if value is not None]
        query = ("SELECT s.hash, s.date, s.machine, s.kind, r.position, "
                 + ", ".join(f"r.{c}" for c in ROW_COLUMNS)
                 + " FROM session_rows r JOIN sessions s ON s.hash = r.session"
                 + (" WHERE " + " AND ".join(where) if where else ""))
        found = self.read(query, [v for v in wanted.values() if v is not None])
        typed = reads.by_instant(reads.typed(self.where, reads.ROW_READ, row) for row in found)
        return [{k: row[k] for k in ROW_KEYS} for row in typed]

    def sessions(self):
        """One dict per stored session (hash, date, kind, machine, reference,
        commit), in the order they ran: read from the index alone."""
        if not self.held:
            return []
        found = self.read("SELECT hash, date, kind, machine, reference, source_commit "
                          "FROM sessions")
        return reads.by_instant(reads.typed(self.where, reads.SESSION_COLUMNS, row)
                                for row in found)

    def documents(self, hashes=None):
        """(hash, document) of each stored session (or of those `hashes`), in
        the order they ran; each read back as a saved file is, and checked
        against its hash: StoreError at the first that fails."""
        wanted = [s["session"] for s in self.sessions()] if hashes is None else list(hashes)
        for digest in wanted:
            found = self.read("SELECT document FROM sessions WHERE hash = ?", (digest,)) \
                if self.held else []
            if not found:
                raise StoreError(f"{self.where}: holds no session {digest}")
            yield digest, reads.document(self.where, digest, found[0][0])

    def machines(self):
        """{short hash: fingerprint} of the machines the sessions ran on."""
        if not self.held:
            return {}
        return {machine: reads.fingerprint(self.where, machine, text)
                for machine, text in self.read("SELECT machine, fingerprint FROM machines")}
