"""The store's one error, and the text of a database's error made fit for
it: one line, with no password in it."""


class StoreError(Exception):
    """A store that cannot be opened, read or written, in one line that
    never holds a password."""


def one_line(text):
    return "; ".join(line.strip() for line in str(text).splitlines() if line.strip())


def scrubbed(text, secrets):
    for secret in secrets:
        text = text.replace(secret, "***")
    return text
