"""What the results store remembers of a machine: its kept sessions against a
reference, made into the spread of their ratios between sessions
(figures/spread.py), which `run` and `diff` widen by without being asked.

Reading never makes a store: where the default file is not there yet, the
store remembers nothing. A store that cannot be read costs the widening,
never the session: the caller says the one line and goes on."""

import os
from dataclasses import dataclass

from .figures import spread
from .files import fingerprints, profiles, store


@dataclass
class Memory:
    """The store's spread of a machine as a profile Coverage (None until it
    knows one), how many of its sessions it holds against the reference,
    how many more it needs, and the line of a store that failed."""

    coverage: profiles.Coverage = None
    sessions: int = 0
    needed: int = None
    error: str = None
    where: str = None

    def codes(self):
        """What a saved file keeps of it."""
        return {"store": self.where, "sessions": self.sessions, "needed": self.needed}


def codes_of(profile):
    """What a saved file keeps of a store's spread that widened it (a Memory's
    codes), from the profile alone; None for any other profile, or none."""
    if not profile or profile.get("source") != "store":
        return None
    return {"store": profile.get("store"), "sessions": profile["sessions"], "needed": None}


def exists(url):
    """Whether there is a store at `url` to read (a PostgreSQL one always may be)."""
    chosen = store.chosen(url)
    if chosen is not None and store.is_postgresql(chosen):
        return True
    path = store.sqlite_file(url)
    return bool(path) and os.path.isfile(path)


def recall(fingerprint, reference, kinds, url=None, exclude=()):
    """The Memory of the machine of `fingerprint` for sessions against
    `reference` whose other builds go by the cell `kinds`; the sessions of
    the content hashes `exclude` left out (those being compared)."""
    if fingerprint is None or not exists(url):
        return Memory(needed=spread.LEAST_SESSIONS)
    try:
        with store.open_store(url, write=False) as kept:
            where = kept.where
            machine = fingerprints.machine_id(fingerprint)
            hashes = [s["session"] for s in kept.sessions()
                      if s["machine"] == machine and s["reference"] == reference
                      and s["session"] not in exclude][-spread.LATEST:]
            docs = [doc for _, doc in kept.documents(hashes)
                    if fingerprints.same_machine(fingerprint, (doc.get("machine") or {})
                                                 .get("fingerprint") or {})]
    except store.StoreError as error:
        # Not "needs more sessions": the store may hold them.
        return Memory(error=str(error))
    found = spread.profile(docs, reference, fingerprint, where) if docs else None
    if found is None or not spread.known(found):
        return Memory(sessions=len(docs), needed=spread.sessions_needed(found, kinds),
                      where=where)
    return Memory(profiles.Coverage(where, profile=found), len(docs), where=where)


def content_hash(doc):
    """The hash the store keeps a document under."""
    return store.content_hash(store.canonical(doc))


def chosen(profile_path, no_store, url, fingerprint, reference, kinds, exclude=(), say=None):
    """(the Coverage a session's or a diff's intervals are widened by, the
    store's Memory or None): a profile named is taken as it is; else the
    store's spread where it knows one, else the machine's profile file
    where there is one. With `no_store` the store is not read either; a
    store that cannot be read is told to `say`, in one line."""
    def profile_file(path):
        here = {"session": {"machine": {"fingerprint": fingerprint}}}
        return profiles.coverage(here, path, strict=False)

    if profile_path:
        return profile_file(profile_path), None
    memory = (Memory(needed=spread.LEAST_SESSIONS) if no_store
              else recall(fingerprint, reference, kinds, url, exclude))
    if memory.error and say:
        say(f"the machine's spread between sessions is not known: {memory.error}")
    if memory.coverage:
        return memory.coverage, memory
    return without(profile_file(None), memory), memory


def without(coverage, memory):
    """`coverage`, which found no profile, saying what the store still needs."""
    if coverage.why == profiles.NO_PROFILE and memory.coverage is None and memory.needed:
        coverage.needed = memory.needed
    return coverage
