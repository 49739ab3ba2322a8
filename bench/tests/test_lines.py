"""Lines said on standard error from several threads at once (parallel
builds), and beside a progress line in place on a terminal: each a whole
line of its own."""

import io
import threading
import time
import unittest
from unittest import mock

from qlistcompare import console
from qlistcompare.processes import progress


class SlowStream(io.StringIO):
    """A stream that gives other threads their turn inside every write, as a
    terminal that blocks does."""

    def write(self, text):
        time.sleep(0.0005)
        return super().write(text)


class SlowTerminal(SlowStream):
    def isatty(self):
        return True


def screen(text):
    """The lines a terminal shows of `text`: a carriage return goes back to
    the line's start, ESC [K clears what follows."""
    lines = []
    for chunk in text.split("\n"):
        line, column = "", 0
        for piece in chunk.replace("\x1b[K", "\0").split("\r"):
            column = 0
            for char in piece:
                if char == "\0":
                    line = line[:column]
                else:
                    line = line[:column] + char + line[column + 1:]
                    column += 1
        lines.append(line)
    return lines


def say_from_threads(count=6, lines=15):
    threads = [threading.Thread(target=lambda n=n: [console.say(f"build {n} line {m}")
                                                    for m in range(lines)])
               for n in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return {f"compare: build {n} line {m}" for n in range(count) for m in range(lines)}


class Lines(unittest.TestCase):
    def test_lines_said_from_parallel_threads_stay_whole(self):
        stream = SlowStream()
        with mock.patch("sys.stderr", stream):
            want = say_from_threads()
        got = stream.getvalue().split("\n")
        self.assertEqual(got[-1], "")
        self.assertEqual(sorted(got[:-1]), sorted(want))

    def test_a_line_said_under_a_progress_line_leaves_it_whole_below(self):
        stream = SlowTerminal()
        with mock.patch("sys.stderr", stream):
            shown = progress.Progress()
            shown.show("built 1 of 3", force=True)
            want = say_from_threads(count=3, lines=5)
            shown.note("a run failed")
            shown.show("built 2 of 3", force=True)
            console.say("after")
            shown.done()
            console.say("done")
        lines = screen(stream.getvalue())
        self.assertEqual(sorted(lines[:-5]), sorted(want))
        self.assertEqual(lines[-5:-3], ["compare: a run failed", "compare: after"])
        self.assertRegex(lines[-3], r"^compare: built 2 of 3, \d+ s$")
        self.assertEqual(lines[-2:], ["compare: done", ""])


if __name__ == "__main__":
    unittest.main()
