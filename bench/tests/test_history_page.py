"""The pages' axes and the history page's order and dates, without a
browser: round ticks labelled with the digits they need, each session's time
of day where its day holds several, the series that got slower first."""

import math
import re
import types
import unittest

from qlistcompare.figures import changepoints
from qlistcompare.figures import history as figures
from qlistcompare.texts import axis, history_page


def assert_round(case, labels):
    """`labels` (a chart's tick texts) fall at one round step (1, 2 or 5
    times a power of ten), each with only the decimals the step needs."""
    case.assertGreaterEqual(len(labels), 2, labels)
    values = [float(text) for text in labels]
    steps = {round(b - a, 9) for a, b in zip(values, values[1:])}
    case.assertEqual(len(steps), 1, labels)
    [step] = steps
    mantissa = step / 10 ** math.floor(math.log10(step))
    case.assertTrue(any(math.isclose(mantissa, m) for m in (1, 2, 5)), labels)
    places = max(0, -math.floor(math.log10(step) + 1e-9))
    for text, value in zip(labels, values):
        case.assertEqual(text, f"{value:.{places}f}", labels)
        case.assertTrue(math.isclose(value / step, round(value / step), abs_tol=1e-6), labels)


class Ticks(unittest.TestCase):
    def test_ticks_fall_at_round_values_with_the_digits_they_need(self):
        for low, high, first in [(0.956, 1.05, ["0.96", "0.98", "1.00", "1.02", "1.04"]),
                                 (0.95, 1.0, ["0.95", "0.96", "0.97", "0.98", "0.99", "1.00"]),
                                 (0.999, 1.0002, None), (0.5, 2.3, ["0.5", "1.0", "1.5", "2.0"]),
                                 (0.3, 9.0, None), (1.0, 1.0, None), (0.9371, 0.9412, None)]:
            with self.subTest(low=low, high=high):
                labels = [text for _, text in axis.round_ticks(low, high)]
                assert_round(self, labels)
                if first:
                    self.assertEqual(labels, first)
                if high > low:
                    self.assertTrue(all(low - 1e-9 <= v <= high + 1e-9
                                        for v, _ in axis.round_ticks(low, high)))

    def test_labels_along_the_top_take_another_row_or_none_but_never_overlap(self):
        marks = [(100, "×1.040"), (110, "machine moved ×1.010"), (120, "×0.990"),
                 (745, "×1.100")]
        found = axis.placed(marks, 64, 748, (14, 27))
        self.assertEqual([f and f[1] for f in found], [14, 27, None, 14])
        # At the right end the label stands left of its rule.
        self.assertEqual(found[3][2], "end")


def point(date, ratio=1.0):
    return figures.Point("s" + date, date, "c" * 40, ratio, ratio * 0.99, ratio * 1.01, None)


class Times(unittest.TestCase):
    def test_a_day_of_several_sessions_shows_each_ones_time_in_utc(self):
        for dates, shown in [
                (["2027-01-01T09:30:00+0100", "2027-01-01T20:00:00+0000",
                  "2027-01-02T05:00:00+0000"],
                 ["2027-01-01 08:30 UTC", "2027-01-01 20:00 UTC", "2027-01-02"]),
                # Its own offset puts it on the 2nd; in UTC it is the 1st's.
                (["2027-01-02T00:30:00+0100", "2027-01-01T10:00:00+0000"],
                 ["2027-01-01 23:30 UTC", "2027-01-01 10:00 UTC"]),
                (["2027-01-01T00:00:01+0000", "2027-01-01T00:00:02+0000"],
                 ["2027-01-01 00:00:01 UTC", "2027-01-01 00:00:02 UTC"]),
                (["someday\x1b[2J", "2027-01-03T00:00:00+0000"],
                 ["someday\\x1b[2J", "2027-01-03"])]:
            with self.subTest(dates=dates):
                self.assertEqual(history_page.session_times([point(d) for d in dates]), shown)


def series_with(workload, size, moved=False):
    points = [point(f"2027-01-{i + 1:02d}T00:00:00+0000", 1.0 if i < 5 else size)
              for i in range(10)]
    change = changepoints.ChangePoint(5, size, size * 0.99, size * 1.01, 0.01, 5, 5)
    if moved:
        change = types.SimpleNamespace(**{**vars(change), "machine_moved": True})
    return figures.Series("m", workload, "b", "r", points, [change] if size != 1 else [])


class Order(unittest.TestCase):
    def test_the_series_that_got_slower_come_first_the_largest_first(self):
        series = [series_with("flat", 1.0), series_with("faster", 0.96),
                  series_with("slower", 1.02), series_with("slowest", 1.05),
                  series_with("moved", 1.10, moved=True)]
        text = history_page.page(series, "b", "r")
        shown = re.findall(r'<h2 class="series[^"]*"><span class="key">([^<]*)<', text)
        self.assertEqual(shown, ["slowest", "slower", "flat", "faster", "moved"])
        self.assertEqual(text.count('<g class="change moved"'), 1)
        self.assertIn("machine moved ×1.100", text)


if __name__ == "__main__":
    unittest.main()
