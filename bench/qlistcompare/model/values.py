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
