"""SIGINT, SIGTERM, SIGHUP and SIGQUIT as one exception, so that every phase of
a comparison can stop cleanly: end what it started, report and save what it has."""

import contextlib
import signal

HANDLED = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)
# What Python itself sets up for SIGINT, or the kernel's default: anything else
# was chosen by whoever started the tool.
UNCHOSEN = (signal.SIG_DFL, signal.default_int_handler)


class Interrupted(Exception):
    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum
        self.name = signal.Signals(signum).name

    @property
    def status(self):
        return status(self.name)


_state = {"deferred": 0, "pending": None, "raised": False}


def _handler(signum, frame):
    if _state["raised"]:
        return  # the first one is being handled: let the clean-up finish
    if _state["deferred"]:
        _state["pending"] = signum
        return
    _state["raised"] = True
    raise Interrupted(signum)


def taken_over():
    """The handled signals whose disposition nobody chose: one ignored when the
    tool started (nohup, a background job of a script) stays ignored, for the tool
    and the programs it starts, and a handler someone installed stays theirs."""
    return [s for s in HANDLED if signal.getsignal(s) in UNCHOSEN]


@contextlib.contextmanager
def raised_as_exception():
    """Within: the first of the signals raises Interrupted; later ones are ignored."""
    previous = {s: signal.signal(s, _handler) for s in taken_over()}
    _state.update(deferred=0, pending=None, raised=False)
    try:
        yield
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)


@contextlib.contextmanager
def deferred():
    """A stretch that a signal must not cut in two (starting a process and noting
    it, stopping one): the signal takes effect at its end."""
    _state["deferred"] += 1
    try:
        yield
    finally:
        _state["deferred"] -= 1
        pending = _state["pending"]
        if not _state["deferred"] and pending is not None and not _state["raised"]:
            _state["pending"] = None
            _state["raised"] = True
            raise Interrupted(pending)


def status(name):
    """The shell's status for a process ended by the signal of that name."""
    return 128 + int(signal.Signals[name])
