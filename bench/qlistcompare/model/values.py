"""What a value read from a file may be: the checks that a saved session, a
profile and their rows' fields are made of."""

import math


def number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) \
        and math.isfinite(value)


def positive_number(value):
    return number(value) and value > 0


def at_least_zero(value):
    return number(value) and value >= 0


def whole(value, low=0):
    return isinstance(value, int) and not isinstance(value, bool) and value >= low


def optional(check):
    return lambda value: value is None or check(value)


def text(value):
    return isinstance(value, str)


def texts(value):
    return isinstance(value, list) and all(map(text, value))


def warning(value):
    """A row's saved warning: its name and figures (figures/warning_table.py),
    or in older files its text."""
    return text(value) or (isinstance(value, dict) and text(value.get("name")) and all(
        figure is None or number(figure) for key, figure in value.items() if key != "name"))


def warnings(value):
    return isinstance(value, list) and all(map(warning, value))


def within(check, low, high):
    """`check`, and from `low` to `high`: the range a figure must lie in for
    the arithmetic made of it (logs, exponentials, squares) to stay finite."""
    return lambda value: check(value) and low <= value <= high


# Sessions cut their rounds into at most this many blocks: a file that says
# more would have the figures allocate and walk that many.
MOST_BLOCKS = 1000
# Far beyond any session's, far below what numpy's integers overflow at.
MOST_RUNS = 10 ** 9
# The longest time in seconds a figure may be: a workload takes microseconds.
LONGEST = 1e4
# A ratio of two builds' times, an end of its interval: a change of a million
# times either way is beyond any build's, and its log stays small.
RATIO = within(positive_number, 1e-6, 1e6)
# A standard deviation of a log, and a variance of one: e**10 either way.
LOG_SD = within(at_least_zero, 0, 10)
LOG_VARIANCE = within(at_least_zero, 0, 100)
SHARE = within(number, 0, 1)
# Degrees of freedom: blocks less one, or Welch-Satterthwaite's sum of them.
DEGREES = within(positive_number, 1e-3, 1e9)


def whole_up_to(high, low=0):
    return lambda value: whole(value, low) and value <= high
