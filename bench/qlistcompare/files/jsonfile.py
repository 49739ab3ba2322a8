"""Reading a JSON file that another run, another version or another user may
have left: every way it can fail to be JSON is one error naming the file."""

import json


class NotJSON(ValueError):
    """A file that is not JSON text, naming the file and why."""


def read(path, what="a file of this tool's"):
    """The JSON value in the file at `path`; OSError when it cannot be read,
    NotJSON when it is not JSON (`what` says what it should have been)."""
    with open(path, encoding="utf-8") as f:
        try:
            return json.load(f)
        except json.JSONDecodeError as error:
            raise NotJSON(f"{path}: not JSON ({error})") from None
        except UnicodeDecodeError as error:
            raise NotJSON(f"{path}: not UTF-8 text ({error.reason} at byte "
                          f"{error.start})") from None
        except RecursionError:
            raise NotJSON(f"{path}: nested too deeply to be {what}") from None
