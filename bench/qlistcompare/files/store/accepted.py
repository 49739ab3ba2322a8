"""The steps a team accepted: per machine and build, the commits whose step
the nightly drift starts again after."""

import time


def accept(store, machine, build, commit):
    """Records that the step at `commit` is kept; False where it was already."""
    def work():
        return store.execute(
            "INSERT INTO accepted (machine, build, accepted_commit, accepted_at) "
            "VALUES (?, ?, ?, ?) ON CONFLICT (machine, build, accepted_commit) DO NOTHING",
            (machine, build, commit, time.strftime("%Y-%m-%dT%H:%M:%S%z"))).rowcount

    return bool(store.transaction(work))


def accepted(store, machine, build):
    """The commits accepted on `machine` for `build`."""
    if not store.held:
        return set()
    return {commit for (commit,) in store.read(
        "SELECT accepted_commit FROM accepted WHERE machine = ? AND build = ?",
        (machine, build))}
