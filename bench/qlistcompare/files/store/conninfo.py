"""A PostgreSQL URL read as libpq reads it, and shown from what it read:
the password (in the user part or the query) as ***, never a piece of the
text it was typed in. A URL libpq would read in a way its writer did not
mean (a `/` or `@` left unencoded in a password) is refused unshown."""

import urllib.parse

from .errors import StoreError

MASK = "***"
SCHEMES = ("postgresql://", "postgres://")
# Where the URL's text is not shown, what to do about it.
ENCODE = ("write a password's @ / ? # % : and spaces percent-encoded (%40 %2F %3F %23 %25 "
          "%3A %20), or keep it in ~/.pgpass")
# The parameters that hold a secret: the server's password, the client key's.
SECRET = ("password", "sslpassword")


def is_postgresql(url):
    return isinstance(url, str) and url.startswith(SCHEMES)


def unread(why):
    return StoreError(f"a PostgreSQL URL {why} (not shown: it may hold a password); {ENCODE}")


def parameters(url):
    """{libpq keyword: value} of the URL, decoded, as libpq itself parses
    it; StoreError, quoting none of the URL, where it cannot or where what
    it read holds an `@` outside the user part (the rest of a password)."""
    try:
        from psycopg import conninfo
    except ImportError:
        raise unread("cannot be read without psycopg 3 (Debian: python3-psycopg)") from None
    try:
        found = conninfo.conninfo_to_dict(url)
    except Exception:
        # libpq's own message quotes the URL whole.
        raise unread("that libpq cannot read") from None
    stray = [k for k in ("host", "port", "dbname") if "@" in str(found.get(k, ""))]
    if stray:
        raise unread(f"whose {stray[0]}, as libpq reads it, holds an @")
    port = str(found.get("port", ""))
    if port and not all(p.isdigit() for p in port.split(",") if p):
        raise unread("whose port, as libpq reads it, is not a number")
    return found


def shown(url):
    """The URL as messages show it, rebuilt from its parameters."""
    found = dict(parameters(url))
    user, host = found.pop("user", ""), found.pop("host", "")
    port, dbname = found.pop("port", ""), found.pop("dbname", "")
    password = found.pop("password", None)
    if "/" in host or "," in host:
        # A socket's folder (or hosts to try) reads plainer in the query.
        found = {"host": host, **found}
        host = ""
    who = quoted(user) + (":" + MASK if password is not None else "")
    text = "postgresql://" + (who + "@" if who else "") + quoted(host)
    text += (":" + quoted(port) if port and host else "") + "/" + quoted(dbname)
    if port and not host:
        found["port"] = port
    query = "&".join(f"{quoted(k)}={MASK if k in SECRET else quoted(v)}"
                     for k, v in found.items())
    return text + ("?" + query if query else "")


def quoted(text):
    return urllib.parse.quote(str(text), safe="/,.-_~")


def secrets(url):
    """Each spelling of the URL's secrets (SECRET) a message could quote: as
    libpq reads them and percent-encoded; [] where it holds none."""
    try:
        found = parameters(url)
    except StoreError:
        return []
    spellings = set()
    for secret in (found.get(k) for k in SECRET):
        if secret:
            spellings |= {secret, urllib.parse.quote(secret, safe=""),
                          urllib.parse.quote(secret), urllib.parse.quote_plus(secret)}
    return sorted(spellings, key=len, reverse=True)
