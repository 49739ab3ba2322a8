"""The Windows program, watched from Linux while it runs under Wine.

    program_under_wine.py LAUNCHER... PROGRAM

LAUNCHER is the command that runs a Windows program (the build's Wine wrapper);
a native program needs none. The program must write exactly its report lines,
one per workload of the comparison's list (bench/qlistcompare/model/workloads.py),
each ending in exactly "\\r\\n", with positive means, nothing on standard
error, then keep waiting until it is signalled, and end on SIGTERM. Exits 0 when
it does, 1 with the reasons when it does not.
"""

import os
import re
import selectors
import signal
import subprocess
import sys
import time

# The labels come from the comparison's own list of workloads, so a program that
# the comparison would misread fails here. No bytecode is left in bench/.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "bench"))
from qlistcompare.model import workloads  # noqa: E402

# A fresh Wine prefix is created on the first start, which takes several seconds.
LINES_TIMEOUT = 300.0
STILL_RUNNING_AFTER = 1.0
STOP_TIMEOUT = 30.0

NUMBER = rb"[0-9]+(\.[0-9]*[1-9])?(e[-+][0-9]{2,3})?"
LABELS = [workloads.LABELS[name].encode() for name in workloads.NAMES]
LINES = re.compile(b"".join(re.escape(label) + b"(" + NUMBER + b")\r\n" for label in LABELS))


class Watched:
    """A started program whose two outputs are read as they arrive."""

    def __init__(self, command):
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.out = b""
        self.err = b""
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.process.stdout, selectors.EVENT_READ, "out")
        self.selector.register(self.process.stderr, selectors.EVENT_READ, "err")

    def read_for(self, seconds, until=lambda watched: False):
        """Reads whatever arrives for `seconds`, or until `until` holds."""
        deadline = time.monotonic() + seconds
        while not until(self) and self.selector.get_map():
            left = deadline - time.monotonic()
            if left <= 0:
                return
            for key, _ in self.selector.select(left):
                data = os.read(key.fileobj.fileno(), 65536)
                if not data:
                    self.selector.unregister(key.fileobj)
                elif key.data == "out":
                    self.out += data
                else:
                    self.err += data

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


def process_name(pid):
    """The last path element of the process's first argument: Wine gives the
    program's own path there, in either form of separator."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
            first = cmdline.read().split(b"\0", 1)[0].decode(errors="replace")
    except OSError:
        return ""
    return re.split(r"[/\\]", first)[-1]


def check(command):
    """The faults found in one run of the program, in the order they show."""
    watched = Watched(command)
    try:
        watched.read_for(LINES_TIMEOUT, lambda w: w.out.count(b"\r\n") >= len(LABELS)
                         or w.process.poll() is not None)
        lines = watched.out
        if not LINES.fullmatch(lines):
            found = (len(LABELS), lines, watched.process.poll(), watched.err)
            return ["not exactly the %d report lines ending in CR LF: %r (status %s, "
                    "standard error %r)" % found]
        faults = ["mean is not positive: %r" % line for line in lines.split(b"\r\n")[:len(LABELS)]
                  if float(line.rsplit(b" ", 1)[1]) <= 0]

        watched.read_for(STILL_RUNNING_AFTER)
        if watched.process.poll() is not None:
            return faults + ["ended by itself with status %d" % watched.process.returncode]
        if watched.out != lines:
            faults.append("wrote after its last line: %r" % watched.out[len(lines):])

        # The launcher execs into the program's own process, so the signal goes to
        # the program itself; a launcher that left it running would show here.
        name = os.path.basename(command[-1])
        running = process_name(watched.process.pid)
        if running != name:
            faults.append("process %d is %r, not %s" % (watched.process.pid, running, name))
        watched.process.send_signal(signal.SIGTERM)
        watched.read_for(STOP_TIMEOUT, lambda w: w.process.poll() is not None)
        try:
            # Its pipes close a moment before it can be reaped.
            watched.process.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            faults.append("still running %g s after SIGTERM" % STOP_TIMEOUT)
        if watched.err:
            faults.append("wrote to standard error: %r" % watched.err)
        return faults
    finally:
        watched.stop()


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    faults = check(argv[1:])
    for fault in faults:
        print("FAIL:", fault)
    if not faults:
        print("%d exact lines, positive means, waits, ends on SIGTERM, standard error empty"
              % len(LABELS))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
