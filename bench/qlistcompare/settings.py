"""What the user asked for, typed: the one object the command line hands down.
No module below the command line reads the parsed options themselves."""

from dataclasses import dataclass, field

from .model import defaults


@dataclass(frozen=True)
class Settings:
    command: str  # a command's name (commands.COMMANDS)
    # Which builds: the keys asked for (None: every build this machine can
    # make), the one the ratios are taken against, {axis name: values} of
    # the axes each is compared along (model/axes.py; an axis missing or
    # None: each build's own) Qt prefixes to build against.
    builds: tuple = None
    reference: str = defaults.REFERENCE
    reference_given: bool = False  # --reference named it (else --revs may choose it)
    along: dict = field(default_factory=dict)
    qt: tuple = ()
    # Qt built from source: --qt-source trees, and --qt-patch files applied in
    # order to a copy of each, compared beside it unpatched.
    qt_sources: tuple = ()
    qt_patches: tuple = ()
    # How the builds are made and timed.
    build_root: str = None
    jobs: int = defaults.JOBS
    align: int = defaults.ALIGN_BYTES
    # Of each build in each block, drawn afresh every session.
    placements_per_block: int = defaults.PLACEMENTS_PER_BLOCK
    cpu: object = None  # a CPU, "none" (not pinned) or None (the idlest)
    warmup: int = defaults.WARMUP
    rounds: int = defaults.ROUNDS
    max_seconds: float = defaults.MAX_SECONDS
    seed: int = None
    timeout: float = defaults.TIMEOUT
    callgrind: bool = True
    wait: bool = True  # for another comparison's lock on the build root
    # What a run or a calibration adds and writes.
    control: bool = False  # time an A/A copy of the reference too
    json: str = None
    force: bool = False  # --json may replace a file of another kind
    charts: tuple = ()
    profile: str = None  # the profile read (run, diff) or written (calibrate)
    # Where each session is kept besides its file: a store's URL or path (None:
    # $QLISTBENCH_STORE, else the user's own), or nowhere (no_store).
    store: str = None
    no_store: bool = False
    store_action: str = None  # store: import, export or list
    sessions: int = defaults.SESSIONS
    keep: str = None  # the calibration sessions' folder
    saved: tuple = None  # calibrate --from: sessions saved before
    files: tuple = None  # diff: BEFORE and AFTER; explain: its files or builds
    workload: str = None  # explain: that workload alone
    top: int = defaults.TOP_FUNCTIONS  # explain: the functions each table names
    verbose: bool = False  # the details below the tables too
    terse: bool = False  # no progress lines, only refusals and failures
    per_row: bool = False  # each row's own verdict, not the table's judged together
    # In a CI job (run, diff): the verdict that makes the exit status 3
    # ("slower", "faster", "changed" or None) and the change that matters (a
    # share).
    fail_on: str = None
    threshold: float = None
    # bisect: GOOD and BAD as given, the git checkout of qtbase whose commits
    # are bisected (None: this tree's), the saved bisection to go on with,
    # and the error all the decisions together may make.
    revisions: tuple = None
    qt_history: str = None
    resume: str = None
    error_rate: float = defaults.BISECT_ERROR_RATE
    # history (its store is `store` above): the machine whose series it is
    # (a fingerprint's short hash; None: this one), every machine's side by
    # side, and exit 3 where the newest session made a change point appear.
    machine: str = None
    machines: bool = False
    fail_on_new_change: bool = False
    # nightly: the commit timed beside HEAD in place of the previous night's,
    # the nights the drift chains, and the commit whose step is accepted.
    base: str = None
    window: int = 7
    accept: str = None
    # The exports asked for (exports.FORMATS): {format's name: a file or "-"
    # for standard output}.
    exports: dict = field(default_factory=dict)
