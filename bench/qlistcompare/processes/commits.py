"""The form a commit read from a saved file or a store must have before it
reaches a process or a suggested command: hex digits alone. Anything else
(`--output=/some/file`, `HEAD~1`, a space) is not a commit this tool wrote,
and is passed to nothing."""

import re

# An abbreviated or full object name, SHA-1 or SHA-256.
COMMIT = re.compile(r"[0-9a-f]{4,64}")


def is_commit(text):
    """Whether `text` is a commit's hex name."""
    return isinstance(text, str) and COMMIT.fullmatch(text) is not None


def commit_range(before, after):
    """git's arguments naming the commits after `before` up to `after`, the
    range after --end-of-options; None unless both are commits' hex names."""
    if not (is_commit(before) and is_commit(after)):
        return None
    return ["--end-of-options", f"{before}..{after}"]
