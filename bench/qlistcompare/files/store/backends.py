"""The two databases a store is kept in, each opened for reading or for
writing. A reader never writes and never waits long: SQLite's file opened
read-only, PostgreSQL's session read-only. A writer's every wait is bounded
and said where it begins."""

import os
import stat
import time
import urllib.parse

from ...processes import paths
from .. import outputs
from . import conninfo
from .errors import StoreError, one_line, scrubbed

# How long a writer waits for another's transaction (SQLite) or lock
# (PostgreSQL), and for a PostgreSQL migration another client runs; how long
# before such a wait is said; how long a PostgreSQL reader waits for a lock;
# how long a server has to answer; all in seconds.
BUSY_SECONDS = 60
MIGRATION_SECONDS = 60
QUIET_SECONDS = 0.5
READ_SECONDS = 10
CONNECT_SECONDS = 10
# One migration at a time on a PostgreSQL server: the key of its advisory lock.
MIGRATION_LOCK = 0x716c6973


def sqlite_refused(path):
    """Why the SQLite file at `path` may not be used, or None: it and its
    folder must be this user's and writable by no one else (group included),
    reached through no other user's link; otherwise another user could
    rewrite the history or swap the file."""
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


def read_only_place(folder):
    """Whether nothing can be written beside the file: a read-only file
    system, or a folder closed to this user. SQLite then reads the file as
    unchanging, since no -wal or -shm file can be made next to it."""
    try:
        if os.statvfs(folder).f_flag & os.ST_RDONLY:
            return True
    except OSError:
        return False
    return not os.access(folder, os.W_OK)


class SQLite:
    """The store's SQLite file: WAL, so that readers never wait; a writer's
    transaction BEGIN IMMEDIATE, waiting a bounded time for another's."""

    placeholder = "?"
    refuses_others = True

    def __init__(self, path, write, notice, make_folder=False):
        import sqlite3

        self.sqlite3 = sqlite3
        self.errors = (sqlite3.Error,)
        self.where, self.secrets, self.notice = paths.shown(path), [], notice
        self.path = path
        if make_folder and write:
            try:
                os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
            except OSError as error:
                raise StoreError(f"{self.where}: {error.strerror or error}") from None
        refused = sqlite_refused(path) if write or os.path.isdir(os.path.dirname(path)) \
            else None
        if refused:
            raise StoreError(f"{self.where}: {refused}; the store is not used")
        self.connection = None
        try:
            self.connection = self.writer(path) if write else self.reader(path)
        except (OSError, sqlite3.Error, StoreError) as error:
            if self.connection is not None:
                self.connection.close()
            if isinstance(error, StoreError):
                raise
            why = (error.strerror or error) if isinstance(error, OSError) else one_line(error)
            raise StoreError(f"{self.where}: {why}") from None

    def writer(self, path):
        # Private from the start: the documents hold the environment of builds.
        os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW, 0o600))
        self.connection = self.sqlite3.connect(path, timeout=QUIET_SECONDS,
                                               isolation_level=None)
        self.patiently("PRAGMA journal_mode=WAL")
        self.connection.execute("PRAGMA foreign_keys=ON")
        return self.connection

    def reader(self, path):
        if not os.path.lexists(path):
            # No store made yet: one that holds nothing, and no file made for it.
            return self.sqlite3.connect(":memory:", isolation_level=None)
        uri = "file:" + urllib.parse.quote(path) + "?mode=ro"
        if read_only_place(os.path.dirname(path)):
            uri += "&immutable=1"
        return self.sqlite3.connect(uri, uri=True, timeout=QUIET_SECONDS, isolation_level=None)

    def tables(self):
        return {name for (name,) in self.connection.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table'")}

    def begin(self):
        """BEGIN IMMEDIATE: the file's write lock."""
        self.patiently("BEGIN IMMEDIATE")

    def patiently(self, statement):
        """`statement`, which takes the file's lock: where another writer
        holds it, that said and waited for up to BUSY_SECONDS."""
        try:
            self.connection.execute(statement)
            return
        except self.sqlite3.OperationalError as error:
            if error.sqlite_errorcode != self.sqlite3.SQLITE_BUSY:
                raise
        self.notice(f"{self.where}: another writer holds the store; waiting up to "
                    f"{BUSY_SECONDS} s")
        self.connection.execute(f"PRAGMA busy_timeout = {BUSY_SECONDS * 1000}")
        try:
            self.connection.execute(statement)
        except self.sqlite3.OperationalError as error:
            if error.sqlite_errorcode != self.sqlite3.SQLITE_BUSY:
                raise
            raise StoreError(f"{self.where}: another writer held the store for over "
                             f"{BUSY_SECONDS} s; not written") from None
        finally:
            self.connection.execute(f"PRAGMA busy_timeout = {int(QUIET_SECONDS * 1000)}")

    def lock_for_migration(self):
        """BEGIN IMMEDIATE holds the file's write lock already."""


class PostgreSQL:
    """A PostgreSQL database through psycopg 3, each write a transaction;
    two sessions of the same content racing are told apart by the primary key."""

    placeholder = "%s"
    refuses_others = False

    def __init__(self, url, write, notice):
        # The URL is read as libpq reads it before anything is said of it.
        self.where = conninfo.shown(url)
        self.secrets, self.notice = conninfo.secrets(url), notice
        import psycopg

        self.errors = (psycopg.Error,)
        try:
            self.connection = psycopg.connect(url, autocommit=True,
                                              connect_timeout=CONNECT_SECONDS,
                                              application_name="qlistcompare")
            # No wait for another client's lock lasts past this: a reader's
            # only wait is for a migration's, and it waits the least.
            wait = BUSY_SECONDS if write else READ_SECONDS
            self.connection.execute(f"SET lock_timeout = '{wait}s'")
            if not write:
                self.connection.execute("SET default_transaction_read_only = on")
        except psycopg.Error as error:
            raise StoreError(f"{self.where}: {scrubbed(one_line(error), self.secrets)}") from None

    def tables(self):
        return {name for (name,) in self.connection.execute(
            "SELECT table_name FROM information_schema.tables "
            "WHERE table_schema = current_schema()").fetchall()}

    def begin(self):
        self.connection.execute("BEGIN")

    def lock_for_migration(self):
        """The migration's advisory lock, tried until MIGRATION_SECONDS have
        passed: another client migrating is waited for, and that said."""
        deadline, said = time.monotonic() + MIGRATION_SECONDS, False
        while not self.connection.execute("SELECT pg_try_advisory_xact_lock(%s)",
                                          (MIGRATION_LOCK,)).fetchone()[0]:
            if time.monotonic() > deadline:
                raise StoreError(f"{self.where}: another client has held the store's migration "
                                 f"lock (advisory lock {MIGRATION_LOCK}) for over "
                                 f"{MIGRATION_SECONDS} s; not waited for longer")
            if not said:
                self.notice(f"{self.where}: another client is migrating the store; waiting up "
                            f"to {MIGRATION_SECONDS} s")
                said = True
            time.sleep(0.2)
