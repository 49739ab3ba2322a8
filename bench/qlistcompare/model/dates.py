"""A saved date as the instant it names: sessions saved under different UTC
offsets are ordered by when they ran, not by their text."""

import datetime

FORMATS = ("%Y-%m-%dT%H:%M:%S%z", "%Y-%m-%dT%H:%M:%S.%f%z")


def instant(text):
    """The POSIX time of a saved date (its own offset applied; one without
    an offset read as UTC), or None where it names no instant."""
    if not isinstance(text, str):
        return None
    for form in FORMATS:
        try:
            found = datetime.datetime.strptime(text, form)
            break
        except ValueError:
            continue
    else:
        try:
            found = datetime.datetime.fromisoformat(text)
        except ValueError:
            return None
    if found.tzinfo is None:
        found = found.replace(tzinfo=datetime.timezone.utc)
    return found.timestamp()


def order(date, *ties):
    """A sort key: by instant, the undated (or unreadable) last, then by
    `ties` (the session's hash) so that the order is always the same."""
    found = instant(date)
    return (found is None, found or 0.0, str(date or ""), *map(str, ties))
