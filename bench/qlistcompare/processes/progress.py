"""The progress line of a long step on standard error, and every line said
there: one writer at a time, so that lines from parallel builds never run
into each other nor into the progress line."""

import sys
import threading
import time

# Held while anything is written to standard error's lines; re-entrant, as a
# line said may redraw the progress line under it.
_LOCK = threading.RLock()
# The progress line that stands in place on a terminal, or None.
_standing = None


def write_line(stream, text):
    """`text` and its newline, in one write under the lock. A progress line
    in place on `stream` is cleared first and drawn again below the line.
    OSError or ValueError where the stream is closed or broken."""
    with _LOCK:
        standing = _standing if _standing is not None and _standing.stream is stream else None
        if standing is None:
            stream.write(text + "\n")
        else:
            stream.write("\r\x1b[K" + text + "\n" + standing.drawn)
        stream.flush()


class Progress:
    """One line on standard error, in place, on a terminal: what runs, how far
    the session is and about how long it has left. Elsewhere (a pipe, a log)
    and when `silent`, nothing but the notes; nothing at all where standard
    error is closed or breaks (the runs go on)."""

    def __init__(self, stream=None, every=0.2, silent=False):
        self.stream = None if silent else (stream or sys.stderr)
        try:
            self.tty = self.stream is not None and self.stream.isatty()
        except (OSError, ValueError):
            self.tty = False
        self.every = every
        self.start = time.monotonic()
        self.last = float("-inf")
        self.drawn = ""

    def write(self, text):
        if self.stream is None:
            return
        try:
            with _LOCK:
                self.stream.write(text)
                self.stream.flush()
        except (OSError, ValueError):
            # A closed or broken stream costs the line, never the session.
            self.stream = None

    def show(self, text, force=False, done=None, most=None):
        """The progress line of `text`; with `done` of `most` steps, their
        share and the time left at the pace so far."""
        global _standing
        now = time.monotonic()
        if not self.tty or (not force and now - self.last < self.every):
            return
        self.last = now
        elapsed = now - self.start
        line = f"compare: {text}, {elapsed:.0f} s"
        if done and most:
            left = elapsed * (most - done) / done
            line += f", {100 * done / most:.0f} %, about {clock(left)} left"
        with _LOCK:
            self.drawn = "\r" + line + "\x1b[K"
            _standing = self
            self.write(self.drawn)

    def note(self, text):
        """A message of its own line, the progress line kept below it."""
        if self.stream is None:
            return
        try:
            write_line(self.stream, "compare: " + text)
        except (OSError, ValueError):
            self.stream = None

    def done(self):
        global _standing
        with _LOCK:
            if _standing is self:
                _standing = None
                self.write("\n")


def clock(seconds):
    """A duration as a person reads it: 45 s, 3 min 20 s, 1 h 5 min."""
    seconds = max(0, round(seconds))
    if seconds < 60:
        return f"{seconds} s"
    minutes, seconds = divmod(seconds, 60)
    if minutes < 60:
        return f"{minutes} min {seconds:02d} s"
    hours, minutes = divmod(minutes, 60)
    return f"{hours} h {minutes:02d} min"
