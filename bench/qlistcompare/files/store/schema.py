"""The store's schema: its version read without writing, and the numbered
migrations a writer runs, under the backend's lock, to make it current."""

from .errors import StoreError

SCHEMA_VERSION = 2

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
    # The steps a team chose to keep: a nightly drift starts again after one.
    2: (
        "CREATE TABLE accepted (machine TEXT NOT NULL, build TEXT NOT NULL, "
        "accepted_commit TEXT NOT NULL, accepted_at TEXT NOT NULL, "
        "PRIMARY KEY (machine, build, accepted_commit))",
    ),
}


def version(store):
    """The store's schema version, read in no transaction: None for a
    database without the table; StoreError for one whose table holds
    anything but version numbers (a damaged store)."""
    if "store_version" not in store.backend.tables():
        return None
    found = [value for (value,) in store.read("SELECT version FROM store_version")]
    bad = [v for v in found if not isinstance(v, int) or isinstance(v, bool)]
    if bad:
        raise StoreError(f"{store.where}: damaged: its table store_version holds "
                         f"{ascii(bad[0])[:40]}, not a version number; the store is not used")
    return max(found, default=0)


def refused(store, found):
    """StoreError where a store of version `found` may not be used at all."""
    if found is None:
        others = store.backend.tables()
        if others and store.backend.refuses_others:
            return StoreError(f"{store.where}: a database of something else (tables "
                              f"{', '.join(sorted(others))}), not a results store; "
                              "name another file")
    elif found > SCHEMA_VERSION:
        return StoreError(f"{store.where}: a store of schema version {found}, made by a "
                          f"newer compare.py; this one reads up to {SCHEMA_VERSION}")
    return None


def made_current(store):
    """For a writer: the store taken to SCHEMA_VERSION by the migrations it
    lacks, in one transaction under the backend's migration lock. A store
    that is current already takes no lock: a writer waits for no migration
    it does not need."""
    found = version(store)
    problem = refused(store, found)
    if problem:
        raise problem
    if found == SCHEMA_VERSION:
        return

    def work():
        store.backend.lock_for_migration()
        found = version(store)
        problem = refused(store, found)
        if problem:
            raise problem
        if found is None:
            store.execute("CREATE TABLE store_version (version INTEGER NOT NULL)")
            found = 0
        for step in range(found + 1, SCHEMA_VERSION + 1):
            for statement in MIGRATIONS[step]:
                store.execute(statement)
            store.execute("INSERT INTO store_version (version) VALUES (?)", (step,))

    store.transaction(work)


def readable(store):
    """For a reader: whether the store holds the tables to read (False for
    one not made yet: it holds no session); StoreError for one it may not
    read. A reader never migrates: that is a writer's."""
    found = version(store)
    problem = refused(store, found)
    if problem:
        raise problem
    if found is None:
        return False
    if found < SCHEMA_VERSION:
        raise StoreError(f"{store.where}: a store of schema version {found}; a command that "
                         "saves to it (store import, run) brings it to this compare.py's "
                         f"version {SCHEMA_VERSION}")
    return True
