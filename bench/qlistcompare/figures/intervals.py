"""The interval arithmetic that every session and every diff use, and the
policy of which of a profile's cells applies to a build: a t interval's
standard error and degrees of freedom, its widening by how far a ratio moves
between sessions, the floor of a session's own noise, the interval of a
change between two sessions; and the cells of the A/A control and of a
build the profile lacks. Pure: figures and profiles come in as data.

These are the team's standard definitions: each row's standard error is the
one its t interval was made from, z is taken on log ratios. Every figure
that reads a row's interval as a standard error does so through
`standard_error`."""

import math

from scipy import stats as scipy_stats

from ..model import axes
from . import samples, stats

# The name the A/A control's cells go by, in calibrations and profiles.
CONTROL = "A/A"


def degrees_of_freedom(row):
    """Of a row's t interval: its own where a profile's term set them (`df`),
    else its blocks less one (blocks absent or 0, in files saved before rows
    carried them: samples.OLD_BLOCKS)."""
    if row.get("df"):
        return row["df"]
    return max(int(row.get("blocks") or samples.OLD_BLOCKS) - 1, 1)


def t_quantile(df):
    return float(scipy_stats.t.ppf(0.5 + stats.CONFIDENCE / 2, df))


def usable(row):
    """Whether a row has a ratio and an interval to read."""
    return all(isinstance(row.get(k), (int, float)) and not isinstance(row.get(k), bool)
               and row[k] > 0 for k in ("ratio", "ci_low", "ci_high"))


def within(row):
    """The row as its session alone measured it: where a profile widened its
    interval by the machine's between-session variance, the interval before."""
    if row.get("within_low") is None:
        return row
    return dict(row, ci_low=row["within_low"], ci_high=row["within_high"], df=None)


def widened(ratio, low, high, blocks, between, block_var=None):
    """(low, high, df): a t interval of ln(ratio) whose variance is that of
    [low, high] over `blocks` - 1 degrees of freedom (at least `block_var` /
    blocks, see `floored`) plus the profile's part `between` (`between_part`);
    the sum's by Welch-Satterthwaite, as a diff takes them."""
    t = t_quantile(max(blocks - 1, 1))
    own = floored(((math.log(high) - math.log(low)) / (2 * t)) ** 2, blocks, block_var)
    low, high, _, df = interval_of_change(math.log(ratio), [(own, max(blocks - 1, 1)), between])
    return low, high, df


def between_part(profile, kind, workload, name="ratio_tau2", times=1):
    """(times the profile's between-session variance `name` of a build and
    workload, its degrees of freedom), an `interval_of_change` part; None
    without one."""
    variance, _ = cell_variance(profile, kind, workload, name)
    if variance is None:
        return None
    return times * variance, variance_df(profile, kind, workload, name)


def variance_df(profile, kind, workload, name):
    """The degrees of freedom of the between-session variance that
    `cell_variance` takes: its cell's own (`ratio_df`, where the profile
    learnt it as a difference of estimates), else the profile's sessions
    less one."""
    found = used_cell(profile, kind, workload, name)
    own = found.get("ratio_df") if name == "ratio_tau2" else None
    if isinstance(own, (int, float)) and not isinstance(own, bool) and 0 < own < math.inf:
        return float(own)
    return tau2_df(profile)


def tau2_df(profile):
    """The degrees of freedom of a profile's between-session variances: its
    sessions less one."""
    return max(int(profile.get("sessions") or 2) - 1, 1)


def floored(variance, blocks, block_var):
    """A session's own variance of a ln ratio over `blocks` blocks, at least
    what the machine's usual noise per block (`block_var`, None for none)
    gives over as many. A t interval over ten or twenty blocks of noise that
    jumps between states comes out far narrower than the noise now and then;
    such an interval is luck, and between sessions it did not hold."""
    if not block_var:
        return variance
    return max(variance, block_var / max(int(blocks or samples.OLD_BLOCKS), 1))


def standard_error(row):
    """The standard error of ln(ratio) that the row's t interval was made from:
    (ln high - ln low) / (2 t), t over its degrees of freedom."""
    return max((math.log(row["ci_high"]) - math.log(row["ci_low"]))
               / (2 * t_quantile(degrees_of_freedom(row))), 1e-12)


def own_error(row, block_var):
    """A row's standard error as a session on a machine with the profile
    takes it: floored (`floored`) by the machine's usual noise per block."""
    return math.sqrt(floored(standard_error(row) ** 2, row.get("blocks"), block_var))


def control_keys(doc):
    """The keys of the A/A control: the reference's copy, by the key that
    `control_copy` gives it or the mark of its saved build. (Not any key that
    starts with the reference's: qt6-x86_64-clang16 is no copy of qt6-x86_64.)"""
    reference = doc["reference"]
    builds = doc.get("builds") or {}
    keys = {row["build"] for row in doc["summary"]} | set(builds)
    return {k for k in keys if k == reference + axes.COPY_SUFFIX
            or (builds.get(k) or {}).get("copy_of") == reference}


def kind_of(key, doc, controls=None):
    """The name a build's cells go by: its key, or CONTROL for the control."""
    controls = control_keys(doc) if controls is None else controls
    return CONTROL if key in controls else key


def interval_of_change(difference, parts):
    """A t interval of a difference of logs whose variance is the sum of
    `parts`, each (variance, its degrees of freedom), with the degrees of
    freedom of the sum by Welch-Satterthwaite: (low, high, p value, df), the
    ends as ratios. A variance of 0 gives a point."""
    total = sum(variance for variance, _ in parts)
    if total == 0:
        ratio = math.exp(difference)
        return ratio, ratio, 1.0 if difference == 0 else 0.0, math.inf
    # As shares of the total, which neither overflow nor vanish when squared.
    df = 1 / sum((variance / total) ** 2 / df for variance, df in parts if variance > 0)
    scale = math.sqrt(total)
    half = t_quantile(df) * scale
    p = float(2 * scipy_stats.t.sf(abs(difference) / scale, df))
    return math.exp(difference - half), math.exp(difference + half), p, df


def profiled_as(profile, kind):
    """The build whose cells stand for `kind`: its own; for a build of another
    revision (KEY@REV) that the profile lacks, its build's at this revision,
    and the A/A control's for the reference's, since two revisions of one
    build differ by the change alone, as the reference and its copy differ by
    nothing; else `kind`."""
    if kind in profile["builds"]:
        return kind
    base, at, _ = kind.partition("@")
    if at and base == profile.get("reference") and CONTROL in profile["builds"]:
        return CONTROL
    return base if at and base in profile["builds"] else kind


def cell_variance(profile, kind, workload, name):
    """(the profile's `name` variance for a build and workload, whether it is
    the build's own, or its revision's: `profiled_as`): a build the profile
    lacks takes the largest of its workload, so that its interval is not made
    narrower than any calibrated build's; (None, False) when the workload has
    none."""
    found = used_cell(profile, kind, workload, name)
    own = (profile["builds"].get(profiled_as(profile, kind)) or {}).get(workload)
    return found.get(name), found is own and found.get(name) is not None


def used_cell(profile, kind, workload, name):
    """The cell whose `name` stands for a build and workload: its own (or its
    revision's), else the one of its workload with the largest; {} for none."""
    own = (profile["builds"].get(profiled_as(profile, kind)) or {}).get(workload) or {}
    if own.get(name) is not None:
        return own
    others = [cells[workload] for cells in profile["builds"].values()
              if (cells.get(workload) or {}).get(name) is not None]
    return max(others, key=lambda c: c[name]) if others else {}


def block_var(profile, kind, workload):
    """The machine's usual noise of one block of a build's ln ratio, which a
    session's own variance is floored by (`floored`), as `cell_variance`
    gives it; None for a profile without one."""
    return cell_variance(profile, kind, workload, "block_var")[0]


def between_files(profile, kind, workload, ratio):
    """((variance, df) of a change's log from the machine between two
    sessions, how the profile covers the build: "build", "largest" or None),
    for a change by ratio or by time."""
    name = "ratio_tau2" if ratio else "log_tau2"
    part = between_part(profile, kind, workload, name, times=2)
    if part is None:
        return None, None
    return part, "build" if cell_variance(profile, kind, workload, name)[1] else "largest"
