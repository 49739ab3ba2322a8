"""The nights' links, read from the store, chained along the nights: the
previous night's commit, each night's in-session ratio over it, and the drift
of the last nights as the product of their links."""

import math
from dataclasses import dataclass

NIGHTLY = "nightly"
# The intervals the store keeps are 95 % ones; their half width in logs is Z sigmas.
Z = 1.959963984540054


def base_key(build):
    """A build's key without the revision it was built at."""
    return build.split("@", 1)[0]


def nightly_rows(rows, machine, build):
    """The rows of this machine's nightly sessions of `build` (any revision),
    in the order they ran: another machine's or another build's are no link."""
    return [r for r in rows if r["kind"] == NIGHTLY and r["machine"] == machine
            and base_key(r["build"]) == build]


def previous_commit(rows, machine, build):
    """The commit the newest nightly session of `build` on `machine` timed
    as its night's, or None the first night."""
    found = nightly_rows(rows, machine, build)
    return found[-1]["build_commit"] if found else None


@dataclass(frozen=True)
class Link:
    commit: str  # the night's commit
    before: str  # the previous night's
    ratio: float
    log_variance: float


def link_of(row, between=0.0):
    """A row's link: its ratio and the variance of its log, read from its
    interval, plus `between`: how far such a ratio moves between sessions
    on this machine (the store's spread), which a session's own interval
    does not hold."""
    low, high, ratio = row["ci_low"], row["ci_high"], row["ratio"]
    if not (ratio and low and high and 0 < low <= ratio <= high):
        return None
    sigma = (math.log(high) - math.log(low)) / (2 * Z)
    return Link(row["build_commit"], row["reference_commit"], ratio, sigma * sigma + between)


def links(rows, workload, between=0.0):
    """One workload's links, night after night; a night without a ratio
    breaks the chain where it lies (None)."""
    return [link_of(r, between) for r in rows if r["workload"] == workload]


@dataclass(frozen=True)
class Drift:
    nights: int
    ratio: float
    low: float
    high: float
    since: str  # the commit the drift is measured from

    def beyond(self, threshold):
        """Whether its whole interval lies above 1 + threshold."""
        return self.nights > 0 and self.low > 1 + threshold


def drift(chained, window, accepted=()):
    """The product of the last `window` links, back to the newest accepted
    commit or to a link that does not end where the next one starts (a night
    timed beside a --base); their log variances add, the links being
    independent sessions. None where a link in the window has no ratio."""
    tail = []
    for link in reversed(list(chained)[-window:] if window else []):
        if link is None:
            return None
        if link.commit in accepted or (tail and tail[-1].before != link.commit):
            break
        tail.append(link)
    tail.reverse()
    logs = sum(math.log(link.ratio) for link in tail)
    spread = Z * math.sqrt(sum(link.log_variance for link in tail))
    since = tail[0].before if tail else None
    return Drift(len(tail), math.exp(logs), math.exp(logs - spread), math.exp(logs + spread),
                 since)


def newly_beyond(chained, window, accepted, threshold):
    """Whether tonight's drift is past the threshold and last night's was
    not: a drift fails one night, not every night until it is accepted."""
    tonight = drift(chained, window, accepted)
    if tonight is None or not tonight.beyond(threshold):
        return False
    before = drift(chained[:-1], window, accepted)
    return before is None or not before.beyond(threshold)
